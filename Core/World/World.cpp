/*
 * Defines the world's shared objects and values, and the thin player object that passes drawing on
 * to ShipRenderer and the ship functions. The scene pointers may be null, so code that uses them
 * has to check. QRXPlayers keeps no state of its own: its snapshots go into the global
 * PlayerHistory, which outlives it.
 */
#include "Core/World/World.h"

#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/QRXMath.h"
#include "Core/StartupTables.h"
#include "Flow/SessionFlow.h"

#include <algorithm>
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

// Resetting an empty pointer does nothing, so this may run twice or after a scene failed to load.
// The explosions, blast, bench icons, players and cockpit are left in place.
void ReleaseWorldObjects()
{
    Satellite.reset();
    CubeScene.reset();
    Skybox.reset();
    Mirrors.reset();
    Tunnel.reset();
    Road.reset();
    Junction.reset();
}

bool ShipsRestarted = false;
std::uint8_t LocalShipType = 0;
double IntroTime = 0.0;

PlayerDrawItem IntroShipItem(double introTime, std::uint8_t shipType)
{
    using namespace QRX::Math;
    // The clamp holds the height at its end value after 5 s, while the turn below goes on with the
    // unclamped time.
    const float height = Tween(std::clamp(static_cast<float>(introTime), 0.0f, 5.0f), 0.0f, 5.0f, 10.0f, 0.0f,
                               EaseOutElastic);
    // The ship turns about its own axis and is then moved into place; type 4 stands at z = -183.5.
    const Matrix world = MatrixRotationY(static_cast<float>(0.4 * introTime)) *
                         MatrixTranslation(0.0f, height, -(2.0f * static_cast<float>(shipType) + 175.5f));
    return {shipType, world, MirrorShipScale * world, false};
}

RecordingBlock CurrentFrameRecord;
std::deque<RecordingBlock> FrameHistory;


QRXPlayers::QRXPlayers(QRX::GfxDevice* device, QRX::GfxContext*)
{
    // Without a device the object still exists, with no ship resources loaded.
    if (!device) return;
    try
    {
        ShipRenderer.CreateDeviceDependentResources(*device);
    }
    catch (const std::exception& e)
    {
        // A missing mesh or texture leaves the ships undrawn, not the program unstarted.
        LogLine("E: Ships unavailable: {}", e.what());
    }
}

QRXPlayers::~QRXPlayers()
{
    ShipRenderer.ReleaseDevice();
}

void QRXPlayers::UpdateInstances(QRX::GfxContext* context)
{
    if (context) UpdatePlayerInstances(*context);
}

void QRXPlayers::RenderPlayers(QRX::GfxContext* context, const QRX::Math::Matrix& view,
                               const QRX::Math::Matrix& projection, const Toolkit::CommonStates& states, bool mirror)
{
    if (context) RenderPlayerShips(*context, view, projection, states, mirror);
}

void QRXPlayers::RecordSnapshot(int firedId, double time)
{
    ::RecordSnapshot(firedId, time);
}

void QRXPlayers::PushSnapshot(const StateSnapshot& snapshot)
{
    PlayerHistory.push_back(snapshot);
    // One snapshot is added per call, so dropping one is enough to hold the limit.
    if (PlayerHistory.size() > PlayerHistoryLimit) PlayerHistory.pop_front();
}

void QRXPlayers::ClearSnapshots()
{
    PlayerHistory.clear();
}


void CollectGameHardwareInfo(QRXGPUBench& application)
{
    LogLine("I: Analyzing hardware");
    // Without a session there is nowhere to store the facts, so only the log line is written.
    if (!Session) return;
    auto& facts = Session->hardwareMap;
    facts.clear();
    facts["AXDXDevice"] = application.Resources().GetAdapterText();
    facts["AXDXGPUDesc"] = AdapterName;
    facts["AXDXResH"] = std::to_string(application.m_outputWidth);
    facts["AXDXResV"] = std::to_string(application.m_outputHeight);
    facts["AXDXRefR"] = std::to_string(application.m_refreshRate);
    // The cockpit may not exist yet, and then the count is reported as 0.
    facts["AXMouseMoves"] = std::to_string(Cockpit ? Cockpit->mouseTotal : 0);
    facts["AXSystemMouseEvents"] = std::to_string(application.m_rawInputCount);
}

