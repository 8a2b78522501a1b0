// The records the Aimtrix world shares between flight, players, shots, replays,
// recordings and drawing:
//
//   CockpitState   the 168-byte flight state of a ship, copied byte for byte into
//                  recordings, spawn blobs and shadow status messages;
//   ShipModel      one of the five ship types: tuning, guns, hull triangles;
//   PlayerInfo     one player (0 local, 1-255 remote, below -1 roboships);
//   Shot           the one live shot of a shooter;
//   RouteKeyframe  one timed step of an auto-pilot route;
//   RecordingBlock one block of the local recording.
//
// Plain data; the operations live beside them (Ships.h, Players.h, Shots.h,
// Cockpit.h, Recording.h). Main thread only, like the world.
#pragma once

#include "Core/Assets.h"
#include "Core/World/GameSerial.h"
#include "Platform/Math.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

// ---- Cockpit state --------------------------------------------------------------

inline constexpr std::size_t CockpitStateSize = 168;

// Little-endian, laid out exactly as exchanged; padding stays zero.
struct CockpitState
{
    std::uint64_t packedOrientation = 0;
    QRX::Math::Float3 position;
    std::uint8_t started = 0;
    std::uint8_t padding0[3]{};
    float frameUnits = 0.0f;       // e of the previous flight step
    float power = 0.0f;
    float thrustFactor = 0.0f;     // BF
    std::int32_t lastRing = 0;
    float ringDistance = 0.0f;     // smallest squared distance to the ring being passed
    float slideUpDown = 0.0f;
    float slideLeftRight = 0.0f;
    float slideForwardBack = 0.0f;
    float forwardVelocity = 0.0f;
    float rollRate = 0.0f;
    float bounceVelocity = 0.0f;
    float speed = 0.0f;            // as the HUD shows it
    float thrustPercent = 0.0f;    // BF clamped to -1..1, times 100
    float acceleration = 0.0f;
    float brakeVelocity = 0.0f;
    float brakeTime = 0.0f;
    float brakeSound = 0.0f;
    float engineLevel = 0.0f;
    float engineRev = 0.0f;
    float lastCollisionSound = 0.0f;
    std::int16_t yawInput = 0;
    std::int16_t pitchInput = 0;
    QRX::Math::Float3 bounceDirection;
    std::uint8_t braking = 0;
    std::uint8_t padding1[7]{};
    double boostTime = 0.0;
    std::int32_t boosting = 0;
    float lastOutOfPowerSound = 0.0f;
    float shotTimer = 0.0f;
    float gunCooldowns[4]{};
    float clock = 0.0f;            // seconds since reset

    std::array<std::uint8_t, CockpitStateSize> Bytes() const;
    // Fewer than 168 bytes leave the state untouched and return false.
    bool Assign(std::span<const std::uint8_t> bytes);
};
static_assert(sizeof(CockpitState) == CockpitStateSize);
static_assert(offsetof(CockpitState, started) == 20);
static_assert(offsetof(CockpitState, frameUnits) == 24);
static_assert(offsetof(CockpitState, lastRing) == 36);
static_assert(offsetof(CockpitState, yawInput) == 104);
static_assert(offsetof(CockpitState, bounceDirection) == 108);
static_assert(offsetof(CockpitState, braking) == 120);
static_assert(offsetof(CockpitState, boostTime) == 128);
static_assert(offsetof(CockpitState, boosting) == 136);
static_assert(offsetof(CockpitState, gunCooldowns) == 148);
static_assert(offsetof(CockpitState, clock) == 164);

// ---- Ship models ----------------------------------------------------------------

namespace QRX
{
// Trunkship, Jetship, Destroyer, Battleship, Gunship.
inline constexpr std::uint8_t ShipTypeCount = 5;
} // namespace QRX

struct Gun
{
    QRX::Math::Float4 offset; // model space, w 0
    float roll = 0.0f;        // added to the beam's roll about its own axis
};

struct ShipModel
{
    std::uint8_t type = 0;
    std::string name;
    std::vector<QRX::Math::Float3> vertices;
    std::vector<std::uint16_t> indices;
    std::vector<MeshTriangle> triangles;
    // The hull's axis-aligned bounds in model space (centre, half extents).
    QRX::Math::Float3 boundsCentre;
    QRX::Math::Float3 boundsExtents;
    std::vector<Gun> guns;
    float viewDepthOffset = 0.0f;
    float viewHeightOffset = 0.0f;
    QRX::Math::Matrix modelScale = QRX::Math::MatrixIdentity();
    std::int32_t gunCount = 0;
    float speed = 0.0f;
    std::int32_t laserSound = 0;
    QRX::Math::Float4 laserColor;
    float laserWidth = 0.0f;

    // Ray test against this ship posed at (orientation, position): the posed hull's
    // bounding box first (distance := where the ray enters it, 0 on a miss), then
    // the hull's triangles in model space.
    bool RayHit(QRX::Math::Quaternion orientation, QRX::Math::Float3 position, QRX::Math::Float3 origin,
                QRX::Math::Float3 direction, float& distance) const;
};

// ---- Players --------------------------------------------------------------------

struct PlayerInfo
{
    const ShipModel* ship = nullptr; // never null once made by AddPlayer
    float killValue = 0.0f;
    std::string name;
    QRX::Math::Quaternion orientation;
    QRX::Math::Float3 position;
    bool active = false;
    bool isRobot = false;
};

// The pose of a received position sample.
struct PoseSample
{
    QRX::Math::Quaternion orientation;
    QRX::Math::Float3 position;
    bool fire = false;
};

// The motion of a remote player between its position samples; one tick is 1/30 s.
struct RemoteMotion
{
    QRX::Math::Float3 basePosition;
    QRX::Math::Float3 lastPosition;
    QRX::Math::Quaternion latestOrientation;
    QRX::Math::Quaternion previousOrientation;
    QRX::Math::Float3 velocity; // per tick
    double sampleTime = 0.0;
    double baseTime = 0.0;
    double clockOffset = 0.0;
    std::uint16_t sequence = 0;
    std::uint16_t reliableSequence = 0;
    std::uint16_t previousReliableSequence = 0;
    QRX::Math::Quaternion outOrientation;
    QRX::Math::Float3 outPosition;
    double lastExtrapolation = 0.0;
};

// ---- Shots ----------------------------------------------------------------------

struct Shot
{
    const ShipModel* ship = nullptr;
    double life = 0.0;     // seconds left, 2.0 at firing
    double progress = 0.0; // beam progress, 1 after 0.2 s
    bool isLocal = false;
    std::vector<QRX::Math::Matrix> beams; // one per gun: rotation (+z to target) and muzzle
};

// ---- Routes ---------------------------------------------------------------------

struct RouteKeyframe
{
    double duration = 0.0;
    QRX::Math::Float3 translation; // added to the position over the step
    QRX::Math::Float4 orbit;       // axis x, y, z and angle w about the world origin
    QRX::Math::Float4 turn;        // axis x, y, z and angle w of the ship's own turn
};

// ---- Recordings -----------------------------------------------------------------

// One block of the local recording: the cockpit's state at its start (never filled
// while byte 20, the started byte, is 0) and the input blocks flown in it.
struct RecordingBlock
{
    std::array<std::uint8_t, CockpitStateSize> cockpitState{};
    std::vector<InputBlock> inputs;

    bool StateInitialised() const { return cockpitState[20] != 0; }
};
