#include "Core/World/World.h"

#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Flow/SessionFlow.h"

std::unique_ptr<QRXExplosionSet> ExplosionSet;
std::unique_ptr<QRXBlast> Blast;
std::unique_ptr<QRXModelBenchIcons> ModelBenchIcons;
std::unique_ptr<QRXSatellite> Satellite;
std::unique_ptr<QRXCubeScene> CubeScene;
std::unique_ptr<QRXSkybox> Skybox;
std::unique_ptr<QRXMirrors> Mirrors;
std::unique_ptr<QRXPlayers> Players;
std::unique_ptr<QRXTunnel> Tunnel;
std::unique_ptr<QRXRoad> Road;
std::unique_ptr<QRXJunction> Junction;
std::unique_ptr<QRXCockpit> Cockpit;

bool ShipsSceneActive = false;
bool ShipsRestarted = false;
std::uint8_t LocalShipType = 0;
bool ExplosionsEnabled = false;

std::map<int, std::vector<RouteKeyframe>> RouteTable{{0, {}}};
RecordingBlock CurrentFrameRecord;
std::deque<RecordingBlock> FrameHistory;

namespace QRX
{
QRXCommonStates::QRXCommonStates(GfxDevice* /*device*/) {}

std::unique_ptr<QRXCommonStates> MakeCommonStates(GfxDevice* device)
{
    return std::make_unique<QRXCommonStates>(device);
}
} // namespace QRX

QRXScreen::QRXScreen(std::uint32_t colourFormat, std::uint32_t colourViewFormat, std::uint32_t depthFormat,
                     std::uint32_t samples)
    : m_colourFormat(colourFormat), m_colourViewFormat(colourViewFormat), m_depthFormat(depthFormat),
      m_samples(samples)
{
}

void QRXScreen::SetDevice(QRX::GfxDevice* device)
{
    m_device = device;
}

void QRXScreen::CreateWindowSizeDependentResources(std::uint32_t width, std::uint32_t height)
{
    m_width = width;
    m_height = height;
}

void QRXScreen::ReleaseDevice()
{
    m_device = nullptr;
}

QRXExplosionSet::QRXExplosionSet(QRX::DeviceResources* resources)
{
    // Explosions need the compute stages of feature level 11_0.
    ExplosionsEnabled = resources != nullptr && resources->GetDeviceFeatureLevel() >= 0xb000;
}

void QRXExplosionSet::Reset()
{
    activeCount = 0;
}

QRXBlast::QRXBlast(QRX::GfxDevice*, QRX::GfxContext*) {}
QRXModelBenchIcons::QRXModelBenchIcons(QRX::GfxDevice*) {}
QRXSatellite::QRXSatellite(QRX::GfxDevice*) {}
QRXCubeScene::QRXCubeScene(QRX::GfxDevice*) {}
void QRXCubeScene::Randomize() {}
QRXSkybox::QRXSkybox(QRX::GfxDevice*) {}
QRXMirrors::QRXMirrors(QRX::GfxDevice*, QRX::GfxContext*) {}

void QRXMirrors::CreateWindowSizeDependentResources(QRX::GfxDevice*, std::uint32_t w, std::uint32_t h)
{
    width = w;
    height = h;
}

std::unique_ptr<QRXMirrors> MakeMirrors(QRX::GfxDevice* device, QRX::GfxContext* context)
{
    return std::make_unique<QRXMirrors>(device, context);
}

QRXPlayers::QRXPlayers(QRX::GfxDevice*, QRX::GfxContext*) {}

void QRXPlayers::RecordSnapshot(int /*playerIndex*/, double /*time*/)
{
    ++snapshotCount;
}

QRXTunnel::QRXTunnel(QRX::GfxDevice*) {}
QRXRoad::QRXRoad(QRX::GfxDevice*) {}
QRXJunction::QRXJunction(QRX::GfxDevice*) {}

QRXCockpit::QRXCockpit() = default;

void QRXCockpit::CreateDeviceDependentResources(QRX::GfxDevice*, QRX::GfxContext*) {}

void QRXCockpit::SetAutoPilotRoute(int key)
{
    autoPilotRoute = RouteTable.at(key);
    startTime = 0.0;
}

void QRXCockpit::Reset()
{
    throttle = 0.0f;
}

void AddPlayer(int /*id*/) {}

void InitializePhysics() {}

void ContinueOffline(QRXGPUBench& /*application*/)
{
    LogLine("I: Continue offline: network unstable");
}

void UpdateGame(QRXGPUBench& application, double dt, double elapsed)
{
    if (Session)
    {
        Session->mouseCaptured = application.m_mouseCaptured;
        Session->sessionTime += dt;
        switch (Session->mode)
        {
        case EngineRun:
            Session->UpdateStatus(dt);
            break;
        case CubesGame:
            Session->UpdateCubes(dt);
            break;
        case ShipsGame:
            Session->UpdateShips(dt);
            break;
        case StressTest:
            Session->UpdateStress();
            break;
        case Lobby:
            if (Session->lobbyState == LobbyState::Tutorial)
                Session->UpdateLobby(Session->sessionTime - Session->stateStart);
            break;
        }
        application.RunCommands(std::move(Session->commandQueue));
        Session->commandQueue.clear();
    }
    RecordFrameHistory(0, elapsed);
}
