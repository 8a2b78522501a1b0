// The physics of the world: one zero-gravity Bullet world closed by six walls 1050
// units from the origin, ten sets of 343 debris boxes (one per blast slot) and one
// kinematic box body per active player, which the debris bounces off.
//
//     InitializePhysics();                               // once, at start-up
//     SyncPlayerBodies(poses);                           // every frame: id -> pose
//     auto [velocity, valid] = LaunchBoxSet(slot, at, id); // a blast throws a set
//     StepPhysics(dt);                                   // then the boxes move
//     RetireBoxSet(slot);                                // the blast is over
//
// Debris boxes never collide with each other; they hit the walls and the player
// bodies, with no friction and full restitution, and slow down only by damping.
// Bodies are Bullet's; everything is freed at the end of the process. A player past
// the 101st gets no body (logged once); a pose that is not finite keeps the body's
// last target (logged). Main thread only.
#pragma once

#include "Platform/Math.h"

#include <array>
#include <cstddef>
#include <map>
#include <utility>

class btRigidBody;

inline constexpr int BoxSetCount = 10;
inline constexpr int BoxesPerSet = 343;
inline constexpr int PlayerBodyCapacity = 101;
inline constexpr float ArenaWallDistance = 1050.0f;

// One debris box: its lattice point, its drawing scale and its random throw.
struct BoxRecord
{
    QRX::Math::Quaternion localRotation{0, 0, 0, 1};
    QRX::Math::Float3 localPosition;
    QRX::Math::Float4 scale;       // (sx, sy, sz, 1)
    QRX::Math::Matrix scaleMatrix; // diag(sx, sy, sz, 1)
    QRX::Math::Float3 r;           // normal draws, mean 0, deviation 17
};

struct BoxSet
{
    bool active = false;
    std::array<BoxRecord, BoxesPerSet> records{};
    std::array<btRigidBody*, BoxesPerSet> bodies{};
};

// The ten sets (bodies null until InitializePhysics).
extern std::array<BoxSet, BoxSetCount> BoxSets;

// Makes the world, its walls and the box sets once; a second call only logs its time.
void InitializePhysics();

struct BoxLaunch
{
    QRX::Math::Float4 velocity; // the player body's velocity; 0 without one
    bool valid = false;
};
// Places set `slot` at `position`, brings it into the world and throws its boxes
// with the velocity of player `playerId`'s body plus each box's own throw.
BoxLaunch LaunchBoxSet(int slot, QRX::Math::Float4 position, int playerId);
void PlaceBoxSet(int slot, QRX::Math::Float4 position);
// Takes the set out of the world.
void RetireBoxSet(int slot);

// Pose of each active player: orientation quaternion and position.
using PlayerPoses = std::map<int, std::pair<QRX::Math::Quaternion, QRX::Math::Float4>>;
// Moves the bodies of the listed players to their poses, frees the bodies of the
// players no longer listed and makes bodies for new ones (AddPlayerBodies).
void SyncPlayerBodies(PlayerPoses players);
void AddPlayerBodies(const PlayerPoses& players);
bool HasPlayerBody(int playerId);
std::size_t PlayerBodyCount();

// One step of `seconds` (nothing for 0 or less).
void StepPhysics(double seconds);

// Reading the bodies for drawing and tests: centre, rotation, linear velocity.
QRX::Math::Float3 BodyPosition(const btRigidBody* body);
QRX::Math::Quaternion BodyRotation(const btRigidBody* body);
QRX::Math::Float3 BodyVelocity(const btRigidBody* body);
const btRigidBody* PlayerBody(int playerId);
void SetBodyVelocity(btRigidBody* body, QRX::Math::Float3 velocity);
