// The session object of Tarvoset: which mode the program is in, the state of each
// mode's flow, the status lines to draw this frame and the queue of AppCommand codes
// for the application's dispatcher.
//
//     Session = std::make_unique<SessionFlow>(NetClient->IoContext(), app);
//     ... UpdateGame (once a frame) runs the current mode's update and then hands
//     the queued commands to QRXGPUBench::RunCommands ...
//
// The session never calls the application to change modes: it queues commands.
// The per-mode updates are empty so far; the session flow fills them in.
//
// Main thread only.
#pragma once

#include "Core/FrametimeStats.h"
#include "Network/SSLHttps.h"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum SessionMode : std::int32_t
{
    EngineRun = 0,
    CubesGame = 1,
    ShipsGame = 2,
    StressTest = 3,
    Lobby = 4,
};

enum class SessionState : std::int32_t
{
    Start = 0,
    WaitForServer = 1,
    CheckVersion = 2,
    Updating = 3,
    ServerUpgrading = 4,
    AutoUpgradeFailed = 5,
    Welcome = 6,
    RunningPrebench = 7,
    ShowPrebenchRes = 8,
    SelectBenchmarks = 9,
    Captcha = 10,
    Launch = 11,
    CPU = 12,
    RAM = 13,
    SSD = 14,
    GPU = 15,
    AwaitSelectiveResults = 16,
    ShowSelectiveResults = 17,
    BenchmarksFailed = 18,
};

enum class CubesState : std::int32_t
{
    Start = 0,
    CubesWaitClick = 1,
    Spawning = 2,
    Spawned = 3,
    StartPlayingIn3 = 4,
    Playing = 5,
    Despawning = 6,
    Despawned = 7,
    ExplodingCubes = 8,
    RunwayDanube = 9,
    ShipsDisconnected = 10,
};

enum class ShipsState : std::int32_t
{
    Start = 0,
    Spawning = 1,
    Spawned = 2,
    StartPlayingIn3 = 3,
    Playing = 4,
    Despawning = 5,
    Despawned = 6,
    LevelIntro = 7,
};

enum class StressState : std::int32_t
{
    Start = 0,
    CPU = 1,
    GPU = 2,
};

enum class LobbyState : std::int32_t
{
    Start = 0,
    Tutorial = 1,
};

// One text to draw in the current frame.
struct StatusLine
{
    std::int32_t kind = 0;
    std::string text;
    float value = 0.0f;
};

class SessionFlow
{
public:
    SessionFlow(boost::asio::io_context& io, ISSLClientHandler* replyHandler);
    ~SessionFlow();
    SessionFlow(const SessionFlow&) = delete;
    SessionFlow& operator=(const SessionFlow&) = delete;

    // The per-mode updates, run by the game update once a frame.
    void UpdateStatus(double dt);
    void UpdateCubes(double dt);
    void UpdateShips(double dt);
    void UpdateStress();
    void UpdateLobby(double secondsInState);

    bool IsPlaying() const;
    bool IsShootingActive() const;
    bool IsShipsOrCaptchaPlaying(bool withCaptcha) const;

    // Stamps a new flow state: changed flag, start time, then the value.
    void SetState(SessionState next);

    SessionMode mode = EngineRun;
    SessionState state = SessionState::Start;
    CubesState cubesState = CubesState::Start;
    ShipsState shipsState = ShipsState::Start;
    StressState stressState = StressState::Start;
    LobbyState lobbyState = LobbyState::Start;
    std::int32_t netState = 0;
    ISSLClientHandler* replyHandler;
    boost::asio::io_context& io;
    bool mouseCaptured = false;
    std::vector<std::int32_t> commandQueue;
    std::vector<StatusLine> statusLines;
    CFrametimeStats frameStats{1000};
    double sessionTime = 0.0;
    double stateStart = 0.0;
    bool stateChanged = false;
};

// The one session object, made and destroyed by the application object.
extern std::unique_ptr<SessionFlow> Session;
