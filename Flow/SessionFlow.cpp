#include "Flow/SessionFlow.h"

std::unique_ptr<SessionFlow> Session;

SessionFlow::SessionFlow(boost::asio::io_context& ioContext, ISSLClientHandler* handler)
    : replyHandler(handler), io(ioContext)
{
    frameStats.Reset();
}

SessionFlow::~SessionFlow() = default;

void SessionFlow::UpdateStatus(double /*dt*/) {}
void SessionFlow::UpdateCubes(double /*dt*/) {}
void SessionFlow::UpdateShips(double /*dt*/) {}
void SessionFlow::UpdateStress() {}
void SessionFlow::UpdateLobby(double /*secondsInState*/) {}

bool SessionFlow::IsPlaying() const
{
    return (mode == CubesGame && cubesState == CubesState::Playing) ||
           (mode == ShipsGame && shipsState == ShipsState::Playing);
}

bool SessionFlow::IsShootingActive() const
{
    return mode == Lobby || IsPlaying() || (mode == EngineRun && state == SessionState::Captcha);
}

bool SessionFlow::IsShipsOrCaptchaPlaying(bool withCaptcha) const
{
    return (mode == ShipsGame && shipsState == ShipsState::Playing) ||
           (withCaptcha && mode == EngineRun && state == SessionState::Captcha);
}

void SessionFlow::SetState(SessionState next)
{
    stateChanged = true;
    stateStart = sessionTime;
    state = next;
}
