// The local player's ship: its pose, the flight model driven by one frame's input,
// the target lock, the tunnel and wall collision with the power rings, the
// auto-pilot routes and input, and the spawn points. The same class is the
// invisible second cockpit of every shadow replay, so a flight step depends only on
// the cockpit, the input, the ship model and the frame time.
//
//     QRXCockpit c;                                  // reset, at (0, 0, -187.5)
//     InputState in; in.block = block; in.ExpandFlags();
//     bool fired = c.FlightStep(in.block.frameTime, in, ShipModelFor(2));
//
// Time is measured in frame units of 1/480 s (e = dt * 480) and every velocity is
// rescaled when the frame length changes, so the distance flown per second does
// not depend on the frame rate. The orientation is quantised through its 64-bit
// packed form at every change, so replaying the same blocks from the same state
// reaches the same pose bit for bit. A frame time that is not a positive finite
// number does nothing.
//
// Main thread only (the sounds and the process-wide route clock).
#pragma once

#include "Core/World/GameSerial.h"
#include "Core/World/WorldTypes.h"
#include "Platform/Math.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Gfx
{
class Device;
}
namespace QRX
{
using GfxDevice = Gfx::Device;
using GfxContext = Gfx::Device;
} // namespace QRX

// The frame's input: the block, then the flags ExpandFlags derives from it.
struct InputState
{
    InputBlock block;
    bool heldFlags[KeyActionCount]{};
    bool pressedFlags[MouseActionCount]{};
    bool releasedFlags[MouseActionCount]{};
    std::int16_t mouseDx = 0;
    std::int16_t mouseDy = 0;
    std::int8_t wheel = 0;

    // Copies the mouse values, clears every flag, then sets the flag of each listed
    // code; codes outside the tables are ignored.
    void ExpandFlags();
    // Lists, movement, wheel, frame time and every flag back to zero.
    void Clear();
};
using FrameInput = InputState;

// ---- Routes ---------------------------------------------------------------------

// Route number -> keyframes; 0 none, 1 and 2 show flights, 3 the stress phase's
// 60-second flight. Built once, never changed.
extern const std::map<int, std::vector<RouteKeyframe>> AutoPilotRoutes;
inline const std::map<int, std::vector<RouteKeyframe>>& RouteTable = AutoPilotRoutes;
inline constexpr int StressPhaseRoute = 3;
// Seconds into the route being flown; -1 while none is.
extern double AutoPilotTime;

// ---- Spawn points ---------------------------------------------------------------

struct SpawnPoint
{
    QRX::Math::Quaternion orientation;
    QRX::Math::Float3 position;
};
// 187.5 back from the arena centre along each of its 14 exits, facing in.
const std::vector<SpawnPoint>& SpawnPoints();

class QRXCockpit
{
public:
    // The cockpit's device objects (the HUD's line batch, tube and sphere) are
    // HudResources (Core/World/Hud.h), made beside it with the device's other world
    // objects: the flight rules here are shared with headless tools and draw nothing.
    QRXCockpit();

    // State zeroed, identity at (0, 0, -187.5), no lock, HUD message " ", flight
    // sounds silenced.
    void Reset();
    // Copies route `key` (0: none; a missing key throws std::out_of_range) and
    // restarts the route clock.
    void SetAutoPilotRoute(int key);
    // Before the flight step: advances a route (dt may grow to finish a keyframe),
    // or, with an engage flag and no route, fills `input` from the auto-pilot.
    void Update(double& dt, InputState& input, bool engageA, bool engageB, const ShipModel& ship);
    // One frame; true when a shot was fired.
    bool FlightStep(float dt, const InputState& input, const ShipModel& ship);
    // Places the ship on spawn point n; an unknown n is logged and changes nothing.
    bool SpawnAt(int n, double time);
    void SetPose(const PlayerPose& pose, bool flag);
    // Takes a 168-byte state: the state, its position and its orientation.
    void TakeState(std::span<const std::uint8_t> bytes);
    void ApplyRotation(QRX::Math::Quaternion delta);
    void RefreshViews();
    // The local ship's draw matrices for this frame (also the guns' LocalGunMatrix).
    void UpdateShipPose(double dt, const ShipModel& ship);

    void LockNextTarget();
    void LockTarget(int id, bool byButton);
    // Tunnel and wall contact, ring power and the ring push of one flight step.
    float TunnelCollision(float clock, bool& hit, QRX::Math::Float3& normal);

    std::array<std::uint8_t, CockpitStateSize> StateBytes() const { return state.Bytes(); }

    float pitchScale = 1.0f;
    std::int32_t mouseTotal = 0;
    float aspect = 16.0f / 9.0f;
    bool zoom = false; // aim held in the last flight step
    std::string hudMessage;
    std::int32_t lockedTarget = -1;
    std::set<std::int32_t> attackers;
    QRX::Math::Float3 position;
    QRX::Math::Matrix views[4]{};
    QRX::Math::Float3 forward{0, 0, 1};
    QRX::Math::Float3 right{1, 0, 0};
    QRX::Math::Float3 up{0, 1, 0};
    QRX::Math::Quaternion orientation = QRX::Math::QuaternionIdentity();
    std::uint64_t packedOrientation = 0;
    bool poseFlag = false;

    struct TunnelCache
    {
        std::int32_t index = -1;
        QRX::Math::Float3 position;
        QRX::Math::Quaternion orientation;
        QRX::Math::Float3 direction;
        float closeness = 0.0f;
    } tunnelCache;

    std::int32_t spawnIndex = -1;
    double startTime = 0.0; // application clock at the spawn
    bool spawned = false;
    double clock = 0.0;     // time since spawn, microseconds; kept by the frame loop
    CockpitState state;
    std::vector<RouteKeyframe> autoPilotRoute;

    // Drawing.
    QRX::Math::Matrix projections[3]{};
    QRX::Math::Matrix view{};
    QRX::Math::Matrix mirrorViews[3]{};
    QRX::Math::Float4 explosionColour{};
    QRX::Math::Matrix localShipWorld = QRX::Math::MatrixIdentity();
    float yawLag = 0.0f, pitchLag = 0.0f, accelerationLag = 0.0f;
};

// The auto-pilot's switch, its logged first activation and its target.
struct AutoPilotState;
// The auto-pilot has been engaged in this program run.
bool AutoPilotActivated();
