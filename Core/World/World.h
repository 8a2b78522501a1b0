// The 3D world as the application object sees it: the scene objects it builds on
// every device restore and frees in order, the cockpit, the recorded input of each
// frame, a few process-wide world values, and the per-frame game update.
//
//     // QRXGPUBench::CreateDeviceDependentResources, in this order:
//     ExplosionSet = std::make_unique<QRXExplosionSet>(deviceResources);
//     ...
//     Cockpit = std::make_unique<QRXCockpit>();
//     CockpitHud = std::make_unique<HudResources>(*device);   // the cockpit's drawing
//
// UpdateGame runs the session's update and the command dispatcher, and moves the
// players, the shots, the cockpit and the scenes.
//
// Main thread only.
#pragma once

#include "Core/Log.h"
#include "Core/World/BenchIcons.h"
#include "Core/World/Blast.h"
#include "Core/World/Cockpit.h"
#include "Core/World/Explosion.h"
#include "Core/World/Hud.h"
#include "Core/World/ShipRenderer.h"
#include "Core/World/GameSerial.h"
#include "Core/World/GameUpdate.h"
#include "Core/World/Physics.h"
#include "Core/World/Players.h"
#include "Core/World/QRXScreen.h"
#include "Core/World/Recording.h"
#include "Core/World/Roboships.h"
#include "Core/World/Scenes.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "Core/World/Tunnel.h"
#include "Core/World/WorldTypes.h"
#include "Platform/Math.h"
#include "Plumbing/DeviceResources.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

class QRXGPUBench;

// Draws the players' ships; the state history it records into lives in
// PlayerHistory (Core/World/Players.h), so a device restore keeps it.
class QRXPlayers
{
public:
    // Loads the ships (ShipRenderer); ships that cannot be loaded are logged and not
    // drawn.
    QRXPlayers(QRX::GfxDevice* device, QRX::GfxContext* context);
    ~QRXPlayers();
    QRXPlayers(const QRXPlayers&) = delete;
    QRXPlayers& operator=(const QRXPlayers&) = delete;
    void UpdateInstances(QRX::GfxContext* context);
    void RenderPlayers(QRX::GfxContext* context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                       const Toolkit::CommonStates& states, bool mirror);
    // Appends the current poses to the state history; `firedId` marks the shooter.
    void RecordSnapshot(int firedId, double time);
    void PushSnapshot(const StateSnapshot& snapshot);
    void ClearSnapshots();
};

// The world objects, rebuilt on every device restore, freed after the application.
extern std::unique_ptr<QRXExplosionSet> ExplosionSet;
extern std::unique_ptr<QRXBlast> Blast;
extern std::unique_ptr<QRXModelBenchIcons> ModelBenchIcons;
extern std::unique_ptr<QRXSatellite> Satellite;
extern std::unique_ptr<QRXCubeScene> CubeScene;
extern std::unique_ptr<QRXSkybox> Skybox;
extern std::unique_ptr<QRXMirrors> Mirrors;
extern std::unique_ptr<QRXPlayers> Players;
extern std::unique_ptr<QRXTunnel> Tunnel;
extern std::unique_ptr<QRXRoad> Road;
extern std::unique_ptr<QRXJunction> Junction;
extern std::unique_ptr<QRXCockpit> Cockpit;
// A scene object made for the device, or none when its data files are missing or
// broken (logged as an error): the program runs on without that scene.
template <typename Scene> std::unique_ptr<Scene> MakeWorldObject(QRX::GfxDevice* device)
{
    try
    {
        return std::make_unique<Scene>(device);
    }
    catch (const std::runtime_error& e)
    {
        LogLine("E: {}", e.what());
        return nullptr;
    }
}
// Frees the scene objects that hold ids of the device (before the device goes: a
// lost device, a closed window, the end).
void ReleaseWorldObjects();

// Process-wide world values that the application reads and writes.
extern bool ShipsRestarted;
extern std::uint8_t LocalShipType;
// Seconds since the ships game's level intro began; the intro restarts it when
// ShipsRestarted is set.
extern double IntroTime;

// The ship the level intro shows: turning about y by 0.4 rad a second, dropping from
// 10 to 0 with a springy overshoot during the first 5 s, (2 * type + 175.5) down the
// -z axis; ten times larger in the mirror matrix.
PlayerDrawItem IntroShipItem(double introTime, std::uint8_t shipType);

// The record of the frame being played (the local recording's block under
// construction); RecordFrameHistory closes it into the recording, which holds at
// most FrameHistoryLimit blocks, oldest dropped.
inline constexpr std::size_t FrameHistoryLimit = 3600;
extern RecordingBlock CurrentFrameRecord;
extern std::deque<RecordingBlock> FrameHistory;

// Fills the session's game hardware facts ("AXDXDevice", ... "AXSystemMouseEvents").
void CollectGameHardwareInfo(QRXGPUBench& application);

