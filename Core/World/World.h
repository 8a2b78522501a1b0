// The 3D world as the application object sees it: the scene objects it builds on
// every device restore and frees in order, the cockpit, the recorded input of each
// frame, a few process-wide world values, and the per-frame game update.
//
//     // QRXGPUBench::CreateDeviceDependentResources, in this order:
//     ExplosionSet = std::make_unique<QRXExplosionSet>(deviceResources);
//     ...
//     Cockpit = std::make_unique<QRXCockpit>();
//     Cockpit->CreateDeviceDependentResources(device, context);
//
// The objects hold no resources and draw nothing yet: each constructor takes what its
// drawing will need, so the world can fill them in without touching the application.
// UpdateGame runs the session's update and the command dispatcher; moving players,
// shots and the cockpit comes with the world.
//
// Main thread only.
#pragma once

#include "Core/World/BenchIcons.h"
#include "Core/World/Blast.h"
#include "Core/World/Cockpit.h"
#include "Core/World/Explosion.h"
#include "Core/World/Hud.h"
#include "Core/World/ShipRenderer.h"
#include "Core/World/GameSerial.h"
#include "Core/World/GameUpdate.h"
#include "Core/World/Players.h"
#include "Core/World/Recording.h"
#include "Core/World/Roboships.h"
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
#include <vector>

class QRXGPUBench;

namespace QRX
{
// The drawing states every pass shares.
class QRXCommonStates
{
public:
    explicit QRXCommonStates(GfxDevice* device);
};
std::unique_ptr<QRXCommonStates> MakeCommonStates(GfxDevice* device);
} // namespace QRX

// The multisampled scene target.
class QRXScreen
{
public:
    QRXScreen(std::uint32_t colourFormat, std::uint32_t colourViewFormat, std::uint32_t depthFormat,
              std::uint32_t samples);
    void SetDevice(QRX::GfxDevice* device);
    void CreateWindowSizeDependentResources(std::uint32_t width, std::uint32_t height);
    void ReleaseDevice();

    std::uint32_t ColourFormat() const { return m_colourFormat; }
    std::uint32_t Samples() const { return m_samples; }
    std::uint32_t Width() const { return m_width; }
    std::uint32_t Height() const { return m_height; }
    bool HasDevice() const { return m_device != nullptr; }

    // The multisampled colour and depth textures and the target over both (0 until
    // the device and the size are known). The colour has the back buffer's format,
    // so it resolves into it; the samples are as many as asked, or as the device has.
    Gfx::RenderTargetId Target() const { return m_target; }
    Gfx::TextureId ColourTexture() const { return m_colour; }
    Gfx::TextureId DepthTexture() const { return m_depth; }
    std::uint32_t SamplesUsed() const { return m_samplesUsed; }

private:
    void MakeTargets();
    void FreeTargets();

    std::uint32_t m_colourFormat;
    // Kept as the constructor was given them; not read yet.
    [[maybe_unused]] std::uint32_t m_colourViewFormat, m_depthFormat;
    std::uint32_t m_samples;
    QRX::GfxDevice* m_device = nullptr;
    std::uint32_t m_width = 0, m_height = 0;
    Gfx::RenderTargetId m_target{};
    Gfx::TextureId m_colour{}, m_depth{};
    std::uint32_t m_samplesUsed = 0;
};

// Formats of the scene target, with the values the graphics layer expects.
inline constexpr std::uint32_t FormatR8G8B8A8Typeless = 27;
inline constexpr std::uint32_t FormatR8G8B8A8UnormSrgb = 29;
inline constexpr std::uint32_t FormatD32Float = 40;

class QRXSatellite
{
public:
    explicit QRXSatellite(QRX::GfxDevice* device);
};

class QRXCubeScene
{
public:
    explicit QRXCubeScene(QRX::GfxDevice* device);
    void Randomize();
    // The colour class of the first target cube along the shot (1 red, 2 green,
    // 3 blue), 0 for none; no cubes are placed yet, so every shot misses.
    int HitTest(QRX::Math::Float3 origin, QRX::Math::Float3 direction) const;
    void Update(double dt);
};

class QRXSkybox
{
public:
    explicit QRXSkybox(QRX::GfxDevice* device);
};

class QRXMirrors
{
public:
    QRXMirrors(QRX::GfxDevice* device, QRX::GfxContext* context);
    void CreateWindowSizeDependentResources(QRX::GfxDevice* device, std::uint32_t width,
                                            std::uint32_t height);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::unique_ptr<QRXMirrors> MakeMirrors(QRX::GfxDevice* device, QRX::GfxContext* context);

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

class QRXTunnel
{
public:
    explicit QRXTunnel(QRX::GfxDevice* device);
};

class QRXRoad
{
public:
    explicit QRXRoad(QRX::GfxDevice* device);
};

class QRXJunction
{
public:
    explicit QRXJunction(QRX::GfxDevice* device);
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

// Process-wide world values that the application reads and writes.
extern bool ShipsSceneActive;
extern bool ShipsRestarted;
extern std::uint8_t LocalShipType;

// The record of the frame being played (the local recording's block under
// construction); RecordFrameHistory closes it into the recording, which holds at
// most FrameHistoryLimit blocks, oldest dropped.
inline constexpr std::size_t FrameHistoryLimit = 3600;
extern RecordingBlock CurrentFrameRecord;
extern std::deque<RecordingBlock> FrameHistory;

// Fills the session's game hardware facts ("AXDXDevice", ... "AXSystemMouseEvents").
void CollectGameHardwareInfo(QRXGPUBench& application);
// The physics foundation and scenes.
void InitializePhysics();

