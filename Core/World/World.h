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

class QRXExplosionSet
{
public:
    explicit QRXExplosionSet(QRX::DeviceResources* resources);
    void Reset();
    // Replaces the stress explosion by a new one of size 128, 256, 384 or 512 for
    // level 0-3 and counts it as started.
    void StartStressExplosion(QRX::DeviceResources* resources, int level);
    int activeCount = 0;
    int startedCount = 0;
    int stressExplosionSize = 0; // 0: none
};

class QRXBlast
{
public:
    QRXBlast(QRX::GfxDevice* device, QRX::GfxContext* context);
    bool active = false;
};

class QRXModelBenchIcons
{
public:
    explicit QRXModelBenchIcons(QRX::GfxDevice* device);
    int iconMode = 0;
    double iconModeTime = 0.0;
};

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

// The poses of the players at one moment, as recorded flights carry them.
struct PlayerSnapshot
{
    std::vector<std::uint8_t> bytes;
};

class QRXPlayers
{
public:
    QRXPlayers(QRX::GfxDevice* device, QRX::GfxContext* context);
    // Appends the current poses to the snapshot history.
    void RecordSnapshot(int playerIndex, double time);
    void PushSnapshot(const PlayerSnapshot& snapshot);
    void ClearSnapshots();
    std::size_t snapshotCount = 0;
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

// One key of an auto-pilot route.
struct RouteKeyframe
{
    double time = 0.0;
    QRX::Math::Float3 position;
    QRX::Math::Quaternion orientation;
};

// The auto-pilot routes by key; key 0 is no route, key 3 the route of the stress
// phase. A missing key throws std::out_of_range("invalid map<K, T> key").
extern std::map<int, std::vector<RouteKeyframe>> RouteTable;
inline constexpr int StressPhaseRoute = 3;
// Seconds into the current auto-pilot route.
extern double AutoPilotTime;

class QRXCockpit
{
public:
    QRXCockpit();
    void CreateDeviceDependentResources(QRX::GfxDevice* device, QRX::GfxContext* context);
    // Copies the route with that key (0: none) and restarts it.
    void SetAutoPilotRoute(int key);
    void Reset();

    float aspect = 1.0f;
    QRX::Math::Matrix projections[3]{};
    QRX::Math::Matrix view{};
    QRX::Math::Matrix mirrorViews[3]{};
    bool zoom = false;
    std::vector<RouteKeyframe> autoPilotRoute;
    float throttle = 0.0f;
    double clock = 0.0;
    double startTime = 0.0;
    QRX::Math::Float4 explosionColour{};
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
extern bool ExplosionsEnabled;

// One frame of a player's input.
struct InputBlock
{
    std::vector<std::uint8_t> held;
    std::vector<std::uint8_t> pressed;
    std::vector<std::uint8_t> released;
    std::int16_t mouseDx = 0;
    std::int16_t mouseDy = 0;
    std::int8_t wheel = 0;
    double time = 0.0;
};

// The application's input of the current frame: the block, then the action flags and
// a second copy of the mouse motion and wheel.
struct FrameInput
{
    InputBlock block;
    bool heldFlags[11]{};
    bool pressedFlags[6]{};
    bool releasedFlags[6]{};
    std::int16_t mouseDx = 0;
    std::int16_t mouseDy = 0;
    std::int8_t wheel = 0;
};

// One recorded frame: the cockpit's state and the frame's input blocks.
struct RecordingBlock
{
    std::vector<std::uint8_t> cockpitState;
    std::vector<InputBlock> inputs;
};

// The record of the frame being played; RecordFrameHistory moves its inputs into the
// history. The history holds at most FrameHistoryLimit frames, oldest dropped.
inline constexpr std::size_t FrameHistoryLimit = 3600;
extern RecordingBlock CurrentFrameRecord;
extern std::deque<RecordingBlock> FrameHistory;

// The ship models, indexed by QRX::ShipType.
struct ShipModelRecord
{
    std::uint8_t type = 0;
};
extern const std::array<ShipModelRecord, 5> ShipModel;

// A player of the game. The local player has id 0; ids of -3 and below are robot
// ships and placeholders of remote players.
struct PlayerRecord
{
    int id = 0;
    const ShipModelRecord* shipModel = nullptr;
};
extern std::map<int, PlayerRecord> PlayerMap;

// Makes or resets the record of a player.
void AddPlayer(int id);
// The record of a player; a missing id logs "E: Unable to find pid:<id>" and gives a
// placeholder.
PlayerRecord& FindPlayer(int id);
// Removes the robot ships and remote placeholders (ids of -3 and below).
void RemoveRobotPlayers();

// The robot ships of the captcha and the ships game.
struct RoboshipRecord
{
    int id = 0;
};
extern std::vector<RoboshipRecord> Roboships;
// How many robot ships the game keeps alive.
extern int RoboshipKeepCount;
// Removes the robot players and ships, then clears the keep count or sets it to `keep`.
void ResetRoboships(bool clear, int keep = 0);
void ClearRoboships();

// One live shot.
struct ShotRecord
{
    int playerId = 0;
    double time = 0.0;
};
extern std::vector<ShotRecord> ShotTable;

// A recorded flight: the cockpit state at its start, one block per recorded frame
// (the players' poses and that frame's input), and the id of the player whom a
// playback follows.
inline constexpr std::size_t CockpitStateSize = 168;
struct RecordedFrame
{
    PlayerSnapshot snapshot;
    std::vector<InputBlock> inputs;
};
struct Recording
{
    std::vector<std::uint8_t> cockpitState = std::vector<std::uint8_t>(CockpitStateSize, 0);
    std::deque<RecordedFrame> frames;
    std::int32_t playerId = 0;
};
// Fills an empty recording from its decompressed bytes.
void ReadRecording(Recording& recording, std::span<const std::uint8_t> bytes);

// Fills the session's game hardware facts ("AXDXDevice", ... "AXSystemMouseEvents").
void CollectGameHardwareInfo(QRXGPUBench& application);
// The physics foundation and scenes.
void InitializePhysics();

// Leaves the game server ("Continue offline: network unstable") and goes on without it.
void ContinueOffline(QRXGPUBench& application);

// The per-frame game update: the session's per-mode update, then its queued commands
// through the application's dispatcher.
void UpdateGame(QRXGPUBench& application, double dt, double elapsed);
