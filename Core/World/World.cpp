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
bool ExplosionsEnabled = false;

RecordingBlock CurrentFrameRecord;
std::deque<RecordingBlock> FrameHistory;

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

QRXPlayers::QRXPlayers(QRX::GfxDevice*, QRX::GfxContext*) {}

void QRXPlayers::RecordSnapshot(int firedId, double time)
{
    ::RecordSnapshot(firedId, time);
}

void QRXPlayers::PushSnapshot(const StateSnapshot& snapshot)
{
    PlayerHistory.push_back(snapshot);
    if (PlayerHistory.size() > PlayerHistoryLimit) PlayerHistory.pop_front();
}

void QRXPlayers::ClearSnapshots()
{
    PlayerHistory.clear();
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
    facts["AXMouseMoves"] = std::to_string(Cockpit ? Cockpit->mouseTotal : 0);
    facts["AXSystemMouseEvents"] = std::to_string(application.m_rawInputCount);
}

