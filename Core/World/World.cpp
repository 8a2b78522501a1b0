#include "Core/World/World.h"

#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/StartupTables.h"
#include "Flow/SessionFlow.h"

#include <stdexcept>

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

// The stress phase's route is flown with its keyframes once the world provides them.
std::map<int, std::vector<RouteKeyframe>> RouteTable{{0, {}}, {StressPhaseRoute, {}}};
double AutoPilotTime = 0.0;
const std::array<ShipModelRecord, 5> ShipModel{{{0}, {1}, {2}, {3}, {4}}};
std::map<int, PlayerRecord> PlayerMap;
std::vector<RoboshipRecord> Roboships;
int RoboshipKeepCount = 0;
std::vector<ShotRecord> ShotTable;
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

QRXExplosionSet::QRXExplosionSet(QRX::DeviceResources* resources)
{
    // Explosions need the compute stages of feature level 11_0.
    ExplosionsEnabled = resources != nullptr && resources->GetDeviceFeatureLevel() >= 0xb000;
}

void QRXExplosionSet::Reset()
{
    activeCount = 0;
    stressExplosionSize = 0;
}

void QRXExplosionSet::StartStressExplosion(QRX::DeviceResources* /*resources*/, int level)
{
    stressExplosionSize = 128 * (level + 1);
    ++startedCount;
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

void QRXPlayers::PushSnapshot(const PlayerSnapshot& /*snapshot*/)
{
    ++snapshotCount;
}

void QRXPlayers::ClearSnapshots()
{
    snapshotCount = 0;
}

QRXTunnel::QRXTunnel(QRX::GfxDevice*) {}
QRXRoad::QRXRoad(QRX::GfxDevice*) {}
QRXJunction::QRXJunction(QRX::GfxDevice*) {}

QRXCockpit::QRXCockpit() = default;

void QRXCockpit::CreateDeviceDependentResources(QRX::GfxDevice*, QRX::GfxContext*) {}

void QRXCockpit::SetAutoPilotRoute(int key)
{
    const auto route = RouteTable.find(key);
    if (route == RouteTable.end()) throw std::out_of_range("invalid map<K, T> key");
    autoPilotRoute = route->second;
    startTime = 0.0;
}

void QRXCockpit::Reset()
{
    throttle = 0.0f;
}

void AddPlayer(int id)
{
    PlayerMap[id] = PlayerRecord{id, nullptr};
}

PlayerRecord& FindPlayer(int id)
{
    const auto player = PlayerMap.find(id);
    if (player != PlayerMap.end()) return player->second;
    LogLine("E: Unable to find pid:{}", id);
    static PlayerRecord placeholder;
    placeholder = PlayerRecord{id, nullptr};
    return placeholder;
}

void RemoveRobotPlayers()
{
    std::erase_if(PlayerMap, [](const auto& entry) { return entry.first <= -3; });
}

void ResetRoboships(bool clear, int keep)
{
    RemoveRobotPlayers();
    Roboships.clear();
    RoboshipKeepCount = clear ? 0 : keep;
}

void ClearRoboships()
{
    Roboships.clear();
}

void ReadRecording(Recording& /*recording*/, std::span<const std::uint8_t> /*bytes*/)
{
    // The recording format is read with the game's serial form; until then a
    // recording reads as empty.
}

void CollectGameHardwareInfo(QRXGPUBench& application)
{
    LogLine("I: Analyzing hardware");
    if (!Session) return;
    auto& facts = Session->hardwareMap;
    facts.clear();
    facts["AXDXDevice"] = application.Resources().GetAdapterText();
    facts["AXDXGPUDesc"] = AdapterName;
    facts["AXDXResH"] = std::to_string(application.m_outputWidth);
    facts["AXDXResV"] = std::to_string(application.m_outputHeight);
    facts["AXDXRefR"] = std::to_string(application.m_refreshRate);
    // The cockpit's own mouse travel is counted with the flight; none is counted yet.
    const long mouseMoves = 0;
    facts["AXMouseMoves"] = std::to_string(mouseMoves);
    facts["AXSystemMouseEvents"] = std::to_string(application.m_rawInputCount);
}

void InitializePhysics() {}

void ContinueOffline(QRXGPUBench& /*application*/)
{
    LogLine("I: Continue offline: network unstable");
}

void UpdateGame(QRXGPUBench& application, double dt, double elapsed)
{
    if (Session) application.RunCommands(Session->RunFrame(dt, application.m_mouseCaptured));
    RecordFrameHistory(0, elapsed);
}
