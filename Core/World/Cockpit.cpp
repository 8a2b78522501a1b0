/*
 * Flies the player's ship and keeps its camera. FlightStep turns one frame of input into thrust,
 * bounces, turns, slides and shots, and UpdateShipPose derives the drawn ship's matrix from the
 * state it leaves. Update either moves the ship along a scripted route or, with the auto pilot
 * engaged, writes the input that FlightStep reads, so it has to come first in a frame. Orientation
 * changes go through ApplyRotation, which renews the axes and views from it. Velocities are kept
 * as distance per step, not per second, and are rescaled whenever the frame length changes.
 */
#include "Core/World/Cockpit.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/World/Players.h"
#include "Core/World/Roboships.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "Core/World/Tunnel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <numbers>
#include <optional>
#include <stdexcept>

using namespace QRX::Math;

// ---- Cockpit state bytes --------------------------------------------------------

std::array<std::uint8_t, CockpitStateSize> CockpitState::Bytes() const
{
    std::array<std::uint8_t, CockpitStateSize> bytes;
    // The bytes are the struct's memory as it stands, so changing the order or type of a field
    // changes the format that Assign reads.
    std::memcpy(bytes.data(), this, CockpitStateSize);
    return bytes;
}

bool CockpitState::Assign(std::span<const std::uint8_t> bytes)
{
    // Too short an input is refused before anything is written; bytes beyond the state's size are
    // ignored.
    if (bytes.size() < CockpitStateSize) return false;
    std::memcpy(static_cast<void*>(this), bytes.data(), CockpitStateSize);
    return true;
}

// ---- Input ----------------------------------------------------------------------

void InputState::ExpandFlags()
{
    mouseDx = block.mouseDx;
    mouseDy = block.mouseDy;
    wheel = block.wheel;
    // The lists name only the active codes, so every flag has to drop to false first or it would
    // stay set from the last frame.
    std::fill(std::begin(heldFlags), std::end(heldFlags), false);
    std::fill(std::begin(pressedFlags), std::end(pressedFlags), false);
    std::fill(std::begin(releasedFlags), std::end(releasedFlags), false);
    // Codes past the end of an array are skipped, since they would write outside it. Held codes
    // are key actions; pressed and released ones are mouse actions, with their own limit.
    for (const std::uint8_t code : block.held)
        if (code < KeyActionCount) heldFlags[code] = true;
    for (const std::uint8_t code : block.pressed)
        if (code < MouseActionCount) pressedFlags[code] = true;
    for (const std::uint8_t code : block.released)
        if (code < MouseActionCount) releasedFlags[code] = true;
}

void InputState::Clear()
{
    *this = InputState{};
}

// ---- Routes ---------------------------------------------------------------------

namespace
{
constexpr float TwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float Pi = std::numbers::pi_v<float>;

// Each step is a duration, a move, an orbit about the world origin and a turn on the spot, the
// last two as axis and angle for the whole step. Route 3 is route 1 with three more steps, 4.75 s
// + 55.25 s = 60 s.
std::map<int, std::vector<RouteKeyframe>> BuildAutoPilotRoutes()
{
    const auto step = [](double d, Float3 move, Float4 orbit, Float4 turn) { return RouteKeyframe{d, move, orbit, turn}; };
    const Float4 none{};
    std::vector<RouteKeyframe> route1{
        step(1.0, {0, 0, 93.75f}, none, {0, 0, 1, -TwoPi}),
        step(2.0, {}, {0, 1, 0, TwoPi}, {0, 1, 0, TwoPi}),
        step(1.0, {0, 0, -931.25f}, none, none),
        step(0.25, {}, none, none),
        step(0.5, {0, 0, 1025.0f}, none, {0, 0, 1, -TwoPi}),
    };
    std::vector<RouteKeyframe> route2{
        step(0.5, {0, 0, -240.0f}, none, none),          step(1.0, {}, {1, 0, 0, TwoPi}, {1, 0, 0, TwoPi}),
        step(0.5, {0, 0, -1300.0f}, none, {0, 0, 1, TwoPi}), step(1.0, {}, {0, 1, 0, -Pi}, {0, 1, 0, -Pi}),
        step(0.5, {0, 0, -240.0f}, none, none),          step(1.0, {}, {1, 0, 0, TwoPi}, {1, 0, 0, TwoPi}),
        step(0.5, {0, 0, -1300.0f}, none, {0, 0, 1, TwoPi}), step(0.5, {}, {0, 1, 0, -Pi}, {0, 1, 0, -Pi}),
    };
    std::vector<RouteKeyframe> route3 = route1;
    route3.push_back(step(0.25, {0, 0, 187.5f}, none, none));
    route3.push_back(step(25.0, {0, 0, 368.75f}, none, {0, 0, 1, Pi / 2}));
    route3.push_back(step(30.0, {0, 0, 368.75f}, none, {0, 0, 1, -Pi / 2}));
    // Route 0 has no steps, so the first Update after choosing it finds none to play and ends the
    // route.
    return {{0, {}}, {1, route1}, {2, route2}, {3, route3}};
}

// Guards the axis-angle values in Update, where an all-zero axis could not be normalised.
bool Nonzero(Float4 v)
{
    return v.x != 0.0f || v.y != 0.0f || v.z != 0.0f || v.w != 0.0f;
}

// Volume only, the way the flight sets most of its slots.
void SlotVolume(int slot, float volume)
{
    if (AudioOff) return;
    if (QRX::SoundInstance* instance = SoundSlots[static_cast<std::size_t>(slot)].get())
        instance->SetVolume(volume * MasterVolume);
}

// A shake or mouse amount as an int; corrupt states (huge or NaN values) stay in
// range instead of overflowing.
int SmallInt(float v)
{
    // Only NaN differs from itself. Both tests come before the cast, because converting a float
    // outside the range of int is undefined.
    if (!(v == v)) return 0;
    return static_cast<int>(std::clamp(v, -32767.0f, 32767.0f));
}

// The quarter of a microsecond in which the clock lies.
int ClockQuarter(float clock)
{
    // Digits this far down change irregularly from frame to frame, so the quarter serves as a
    // cheap random direction for shaking. A remainder of 0.6e-6 gives 2.
    const double frac = std::fmod(static_cast<double>(clock), 1e-6);
    for (int i = 1; i <= 3; ++i)
        if (frac < i * 0.25e-6) return i - 1;
    return 3;
}

// Writes just one of the two axes and leaves the other alone. FlightStep uses the same quarter for
// brake and bounce, so the later call replaces the earlier amount.
void Shake(int quarter, int amount, int& x, int& y)
{
    switch (quarter)
    {
    case 0:
        x = -amount;
        break;
    case 1:
        x = amount;
        break;
    case 2:
        y = -amount;
        break;
    default:
        y = amount;
        break;
    }
}

// Covers the fraction rate of the way to the target: 10 towards 0 at rate 0.2 gives 8. A rate
// above 1 would overshoot.
float Blend(float value, double target, double rate)
{
    return static_cast<float>(value + (target - value) * rate);
}

// There is one of these for the whole program, shared through TheAutoPilot. The follower is
// created in Update when the pilot is first engaged and is kept from then on.
struct AutoPilot
{
    bool activated = false;
    std::optional<RouteFollower> behaviour;
    float previousDistance = -1.0f;
    bool haveDistance = false;
};
AutoPilot& TheAutoPilot()
{
    static AutoPilot pilot;
    return pilot;
}
} // namespace

const std::map<int, std::vector<RouteKeyframe>> AutoPilotRoutes = BuildAutoPilotRoutes();
// Seconds into the scripted route, or -1 when none is playing.
double AutoPilotTime = -1.0;

bool AutoPilotActivated()
{
    return TheAutoPilot().activated;
}

const std::vector<SpawnPoint>& SpawnPoints()
{
    static const std::vector<SpawnPoint> points = [] {
        std::vector<SpawnPoint> list;
        for (const TunnelNode& node : TunnelNodes())
        {
            if (node.kind != 0) continue;
            for (const JunctionLink& link : LinkVectors(node))
            {
                // One point per link: it lies back from the node against the link's direction and
                // faces along it. A node at the origin with link (0, 0, 1) gives (0, 0, -187.5)
                // with no turn, the same place Reset uses.
                const Float3 d{link.x, link.y, link.z};
                // Packing and unpacking gives the rotation the same rounding that ApplyRotation
                // puts on a flown one.
                list.push_back({UnpackQuaternion(PackQuaternion(QuaternionFromTo({0, 0, 1}, d))),
                                XYZ(node.position) - d * 187.5f});
            }
        }
        return list;
    }();
    return points;
}

// ---- Cockpit --------------------------------------------------------------------

QRXCockpit::QRXCockpit()
{
    Reset();
}

void QRXCockpit::Reset()
{
    state = CockpitState{};
    orientation = QuaternionIdentity();
    position = {0.0f, 0.0f, -187.5f};
    lockedTarget = -1;
    attackers.clear();
    poseFlag = false;
    zoom = false;
    hudMessage = " ";
    if (!AudioOff)
        for (int slot : {0, 2, 3, 4, 5, 6, 7, 8, 9})
            SlotVolume(slot, 0.0f);
    // Comes after the position is set, since this also rebuilds the views from it.
    ApplyRotation(QuaternionIdentity());
}

void QRXCockpit::SetAutoPilotRoute(int key)
{
    const auto route = AutoPilotRoutes.find(key);
    // An unknown key throws before anything changes, so a route already playing carries on.
    if (route == AutoPilotRoutes.end()) throw std::out_of_range("invalid map<K, T> key");
    // A copy, because Update empties autoPilotRoute when the route ends.
    autoPilotRoute = route->second;
    AutoPilotTime = 0.0;
}

void QRXCockpit::ApplyRotation(Quaternion delta)
{
    // The delta comes after the present orientation, so its axes are world-space ones. Callers
    // with an absolute rotation set the orientation to identity first.
    orientation = QuaternionMultiply(orientation, delta);
    packedOrientation = PackQuaternion(orientation);
    // Reading the packed value back keeps the flown orientation equal to the one stored in the
    // state, so rounding cannot make the two drift apart.
    orientation = UnpackQuaternion(packedOrientation);
    forward = Vector3Rotate({0, 0, 1}, orientation);
    right = Vector3Rotate({1, 0, 0}, orientation);
    up = Vector3Rotate({0, 1, 0}, orientation);
    RefreshViews();
}

void QRXCockpit::RefreshViews()
{
    // Movement code changes the position freely and relies on this clamp to keep the ship inside
    // the arena.
    position = {std::clamp(position.x, -1048.0f, 1048.0f), std::clamp(position.y, -1048.0f, 1048.0f),
                std::clamp(position.z, -1048.0f, 1048.0f)};
    // Ahead, right, behind, left: the first is the main view and the other three become
    // mirrorViews in that order.
    const Float3 looks[4] = {forward, right, -forward, -right};
    for (int i = 0; i < 4; ++i)
        views[i] = MatrixLookAtLH(position, position + looks[i], up);
    view = views[0];
    for (int i = 0; i < 3; ++i)
        mirrorViews[i] = views[i + 1];
}

void QRXCockpit::SetPose(const PlayerPose& pose, bool flag)
{
    position = pose.position;
    orientation = QuaternionIdentity();
    ApplyRotation(pose.orientation);
    poseFlag = flag;
}

void QRXCockpit::TakeState(std::span<const std::uint8_t> bytes)
{
    // A refused state leaves the cockpit's pose as it was.
    if (!state.Assign(bytes)) return;
    position = state.position;
    orientation = QuaternionIdentity();
    // A state that never flew (or a damaged one) holds no packed rotation.
    const Quaternion q = UnpackQuaternion(state.packedOrientation);
    // One NaN or infinity makes the whole sum non-finite, so a single test covers all four parts.
    ApplyRotation(std::isfinite(q.x + q.y + q.z + q.w) ? q : QuaternionIdentity());
}

bool QRXCockpit::SpawnAt(int n, double time)
{
    const auto& points = SpawnPoints();
    // Checked before any field changes, so an unknown number leaves the present flight alone.
    if (n < 0 || static_cast<std::size_t>(n) >= points.size())
    {
        LogLine("W: Unknown spawn location:{} ignored", n);
        return false;
    }
    spawnIndex = n;
    startTime = time;
    spawned = true;
    clock = 0.0;
    // A fresh state has started at 0, which makes the next FlightStep set its frame length, power
    // and ring tracking anew.
    state = CockpitState{};
    position = points[static_cast<std::size_t>(n)].position;
    orientation = QuaternionIdentity();
    ApplyRotation(points[static_cast<std::size_t>(n)].orientation);
    poseFlag = false;
    return true;
}

void QRXCockpit::LockNextTarget()
{
    if (PlayerMap.empty()) return;
    // No lock counts as key 0. Stepping on to key 0 in turn means no lock, so with active players
    // 0, 2 and 5 the button goes 2, 5, none, 2.
    int start = lockedTarget == -1 ? 0 : lockedTarget;
    auto it = PlayerMap.find(start);
    if (it == PlayerMap.end())
    {
        // The locked id may have left the map, in which case the search starts from the first key.
        it = PlayerMap.begin();
        start = it->first;
    }
    int taken = start;
    for (auto walk = std::next(it);; ++walk)
    {
        if (walk == PlayerMap.end()) walk = PlayerMap.begin();
        // Coming back round to start ends the loop even when nobody else qualifies; negative ids
        // and inactive players are passed over.
        if (walk->first == start || (walk->first >= 0 && walk->second.active))
        {
            taken = walk->first;
            break;
        }
    }
    if (taken == 0)
    {
        lockedTarget = -1;
        hudMessage = "NO   LOCK";
        PlayWaveSound(22, 0.25f, 0.5f, 0.0f);
    }
    else
    {
        LockTarget(taken, true);
    }
}

void QRXCockpit::LockTarget(int id, bool byButton)
{
    // Locking the same target again does nothing, so neither the sound nor the message repeats.
    if (id == -1 || id == lockedTarget) return;
    lockedTarget = id;
    if (byButton)
        PlayWaveSound(18, 0.25f, 1.0f, 0.0f);
    else
        PlayWaveSound(22, 0.25f, 0.5f, 0.0f);
    hudMessage = fmt::format("NEW   LOCK   {}{}", id < 0 ? "R" : "P", std::abs(id));
}

float QRXCockpit::TunnelCollision(float now, bool& hit, Float3& normal)
{
    CockpitState& s = state;
    // The nearest ring is kept in n for the push and power gain further down, whether or not the
    // ship touched anything.
    const RingQuery n = ShipTunnelCollision(position, hit, normal);
    if (!hit)
    {
        if (ArenaWalls.empty()) BuildArenaWalls();
        for (const ArenaWall& wall : ArenaWalls)
        {
            // Signed distance to the wall along its normal: for normal (1, 0, 0) and w = 1000, a
            // ship at x = -999 is 1 away, which is a hit. If several walls are hit, the last one's
            // normal is used.
            const float distance = Dot(XYZ(wall.plane), position) + wall.plane.w;
            if (distance <= 2.0f)
            {
                hit = true;
                normal = XYZ(wall.plane);
            }
        }
    }
    if (hit)
    {
        // Costs grow with speed up to 100, so at 60 a hit takes 15 power. Flying backwards gives 0
        // and costs nothing.
        const float c = std::clamp(s.speed / 100.0f, 0.0f, 1.0f);
        if (now - s.lastCollisionSound > 0.5f) PlayWaveSound(3, 2.0f * c, 1.0f - c, 0.0f);
        // Renewed on every contact, sounded or not, so a long scrape is heard once and again only
        // after half a second clear.
        s.lastCollisionSound = now;
        const float loss = 25.0f * c;
        if (s.power > loss)
            s.power -= loss;
        else
        {
            s.power = 0.0f;
            if (now - s.lastOutOfPowerSound > 0.5f)
            {
                PlayWaveSound(12, 1.0f, 0.0f, 0.0f);
                s.lastOutOfPowerSound = now;
            }
        }
    }
    if (!s.started)
    {
        s.lastRing = -1;
        s.ringDistance = RingRadiusSquared;
    }
    // Cleared before the early return, so a ship far from any ring does not keep an old value.
    tunnelCache.closeness = 0.0f;
    if (n.ring < 0 || n.distanceSquared >= 35156.25f) return 0.0f;

    // The ring's axis is worked out again only when the nearest ring changes.
    if (n.ring != tunnelCache.index)
    {
        const TunnelRingInstance& ring = TunnelRings()[static_cast<std::size_t>(n.ring)];
        tunnelCache.index = n.ring;
        tunnelCache.position = XYZ(ring.position);
        tunnelCache.orientation = ring.orientation;
        tunnelCache.direction = Vector3Rotate({0, 0, 1}, ring.orientation);
    }
    const Float3 v = position - tunnelCache.position;
    const Float3 dir = tunnelCache.direction;
    // Taking away the part of v along the axis leaves the distance from it: v = (3, 4, 10) on a z
    // axis gives 5, and a closeness of 1 / 3.5.
    const float w = Length(v - dir * Dot(v, dir));
    float push = 0.0f;
    if (w < RingRadius)
    {
        tunnelCache.closeness = static_cast<float>(1.0 / (w * 0.5 + 1.0));
        // Either direction along the tunnel counts. The 16th power makes the push demand good aim:
        // a cosine of 0.9 leaves under a fifth of it.
        const float a = std::fabs(Dot(dir, forward));
        push = (RingRadius - w) / RingRadius * std::pow(a, 16.0f);
    }
    if (n.distanceSquared < RingRadiusSquared && n.ring != s.lastRing)
    {
        // The distance shrinks on approach and is stored each step; the first step on which it
        // grows means the ring has just been passed. That pays up to 5 power, and lastRing keeps
        // the same ring from paying twice in a row.
        if (n.distanceSquared > s.ringDistance)
        {
            s.power += tunnelCache.closeness * 5.0f;
            s.lastRing = n.ring;
            s.ringDistance = RingRadiusSquared;
        }
        else
        {
            s.ringDistance = n.distanceSquared;
        }
    }
    return push;
}

bool QRXCockpit::FlightStep(float dt, const InputState& in, const ShipModel& ship)
{
    // Written as a negation so that NaN is refused too; the step divides by the frame length
    // below.
    if (!(dt > 0.0f) || !std::isfinite(dt)) return false;
    CockpitState& s = state;
    // The frame in units of 1/480 s: a 60 Hz frame gives e = 8.
    const float e = dt * 480.0f;
    const float R = e * 0.002f;
    float a = 0.7f * R;
    const float m = ship.speed;

    // 1-4: clock, lock, agility, first step, frame-length rescale.
    s.clock += dt;
    if (in.pressedFlags[MouseLockNext]) LockNextTarget();
    zoom = in.heldFlags[KeyAim];
    const float k = (m - 10.2f) * 0.1f / 10.0f;
    // The first step has no earlier frame to scale from. Taking e itself makes r equal to 1 and
    // avoids dividing by zero.
    if (!s.started)
    {
        s.frameUnits = e;
        if (s.power == 0.0f) s.power = 10000.0f / m;
    }
    // Stored velocities are distances per step, so a frame twice as long doubles them and the
    // speed per second stays the same.
    const float r = e / s.frameUnits;
    s.frameUnits = e;
    s.slideUpDown *= r;
    s.forwardVelocity *= r;
    s.slideLeftRight *= r;
    s.slideForwardBack *= r;
    s.rollRate *= r;
    s.bounceVelocity *= r;

    // 5: axes.
    const bool* held = in.heldFlags;
    // With opposite keys held, right, down and back win.
    const int slr = held[SlideRight] ? 1 : held[SlideLeft] ? -1 : 0;
    const int sud = held[SlideDown] ? -1 : held[SlideUp] ? 1 : 0;
    const int sfb = held[SlideBack] ? -1 : held[SlideForward] ? 1 : 0;
    const int roll = held[RollRight] ? 1 : held[RollLeft] ? -1 : 0;
    int shakeX = 0, shakeY = 0;
    bool boostStart = in.pressedFlags[MouseBoost];
    float rollMultiplier = 1.0f;
    float boostExtra = 0.0f;
    // Last step's speed, kept because s.speed is overwritten below and the acceleration is their
    // difference.
    const float speed = s.speed;
    const float absSpeed = std::fabs(speed);
    const int quarter = ClockQuarter(s.clock);

    // 6-8: brake.
    if (in.pressedFlags[MouseBrake])
    {
        // The velocity at the press fixes the braking direction. Once the product with the current
        // velocity is no longer positive the ship has stopped or turned back, and the reverse
        // thrust ends.
        s.brakeVelocity = s.forwardVelocity;
        s.brakeTime = s.clock;
        s.braking = 1;
    }
    if (s.braking && held[KeyBrake])
    {
        if (s.brakeVelocity * s.forwardVelocity > 0.0001f)
        {
            const float t = s.clock - s.brakeTime + 1.15f;
            // Braking bites harder the longer it lasts: t starts at 1.15, giving a factor of about
            // 4.3 at low speed and twice that at speed 100.
            s.thrustFactor = std::exp(t * t) * 1.15f * (absSpeed / 100.0f + 1.0f) * std::copysign(1.0f, -s.brakeVelocity);
            const int b = SmallInt(std::roundf(absSpeed * 5.0f / 100.0f) + 1.0f);
            Shake(quarter, b, shakeX, shakeY);
            const float level = std::clamp(absSpeed * 3.0f / 100.0f * 0.5f, 0.0f, 1.0f);
            SetSoundSlot(5, level, std::clamp(absSpeed * 0.01f + 0.5f * level - 1.75f, -1.0f, 1.0f), 0.0f);
            s.brakeSound = level;
        }
        else
        {
            s.thrustFactor = 0.0f;
            SlotVolume(5, 0.2f);
        }
    }
    if (s.braking && in.releasedFlags[MouseBrake])
    {
        s.braking = 0;
        s.brakeSound = 0.0f;
        s.thrustFactor = speed == 0.0f ? 0.0f : 1.0f;
        PlayWaveSound(19, 1.0f, 0.0f, 0.0f);
        SlotVolume(5, 0.0f);
        // A boost key held through the braking counts as a new press, so the boost timer starts
        // again.
        if (held[KeyBoost]) boostStart = true;
    }

    // 9-10: collision and bounce.
    bool hit = false;
    Float3 normal{};
    // Has to run before boost and thrust, as the push makes boosting cheaper, adds thrust and
    // doubles the blend rate.
    const float push = TunnelCollision(s.clock, hit, normal);
    float ringThrust = 0.0f;
    if (push != 0.0f)
    {
        ringThrust = push * 10.0f;
        a = 2.0f * a;
    }
    if (hit)
    {
        const Float3 v = s.bounceDirection * s.bounceVelocity + forward * s.forwardVelocity;
        const float d = Dot(normal, v);
        // Only motion into the surface bounces. Without this test a ship already leaving would be
        // turned back into the wall.
        if (d < 0.0f)
        {
            const float oldBounce = s.bounceVelocity;
            const float oldForward = s.forwardVelocity;
            // Forward motion passes into the bounce, which keeps 70% of the sum; leaving it here
            // would count it twice.
            s.forwardVelocity = 0.0f;
            s.bounceDirection = Normalize(v - normal * (2.0f * d));
            s.bounceVelocity = (oldBounce + oldForward) * 0.7f;
        }
    }

    // 11: boost.
    if (!s.braking)
    {
        if (boostStart)
        {
            s.thrustFactor = 1.0f;
            s.boosting = 1;
            s.boostTime = s.clock;
        }
        if (held[KeyBoost])
        {
            const double t = s.clock - s.boostTime + 1.0;
            // The price rises with the time held: at 60 Hz it is 0.5 a step at first and 1.5 after
            // two seconds, less the share the ring's push takes off.
            const float cost = static_cast<float>(dt * 30.0 * t * (1.0f - push));
            if (s.power > cost)
            {
                s.power -= cost;
                boostExtra = std::exp(static_cast<float>(t)) * 10.0f;
                rollMultiplier = 1.25f;
            }
            else
            {
                if (s.clock - s.lastOutOfPowerSound > 0.5f)
                {
                    PlayWaveSound(12, 1.0f, 0.0f, 0.0f);
                    s.lastOutOfPowerSound = s.clock;
                }
                s.boosting = 0;
                // Restarting the timer puts the price back to its lowest while the key stays down.
                s.boostTime = s.clock;
            }
        }
        if (s.boosting && in.releasedFlags[MouseBoost])
        {
            s.boosting = 0;
            s.thrustFactor = 1.0f;
        }
    }

    // 12: engine.
    const float bfc = std::clamp(s.thrustFactor, -1.0f, 1.0f);
    s.thrustPercent = bfc * 100.0f;
    const float level = std::clamp(std::fabs(bfc) * 0.8f + (boostExtra + 1.0f) * 0.02f, 0.0f, 1.0f);
    const float jump = std::clamp((level - s.engineLevel) * 8.0f, -0.5f, 0.5f);
    s.engineLevel = level;
    // A change of level adds at most 0.5 to the revs, which then decay by 0.5% per unit of e, or
    // 4% at 60 Hz.
    const float x = jump + s.engineRev;
    s.engineRev = std::fabs(x + (0.0f - x) * e * 0.005f);
    if (s.engineRev + level > 0.05f)
        SetSoundSlot(4, s.engineRev + level,
                     std::clamp(absSpeed * 0.01f + 0.8f * (s.engineRev + level) - 1.0f, -1.0f, 1.0f), 0.0f);
    else
        SlotVolume(4, 0.0f);

    // 13-14: thrust and forward motion.
    const float g = s.braking ? 1.0f : 1.0f + (boostExtra + ringThrust) * k;
    // The distance per step that forwardVelocity is drawn towards: 0.93 at 60 Hz with full thrust
    // and no boost, which line by line works out below as a speed of about 10.
    const float thrust = dt * 56.0f * s.thrustFactor * g;
    const float small = e * 0.01f;
    // Blending alone would only creep towards zero, so a slow ship with no thrust in its own
    // direction is stopped outright.
    if (std::fabs(s.forwardVelocity) <= small && s.forwardVelocity * thrust <= 0.0f) s.forwardVelocity = 0.0f;
    if (thrust == 0.0f && std::fabs(s.forwardVelocity) <= small && std::fabs(s.bounceVelocity) <= small)
    {
        SlotVolume(2, 0.0f);
        s.speed = 0.0f;
        s.acceleration = 0.0f;
    }
    else
    {
        float applied = 0.0f;
        if (std::fabs(s.bounceVelocity) > small)
        {
            // The bounce fades at twice the rate at which thrust builds up.
            s.bounceVelocity = Blend(s.bounceVelocity, 0.0, 2.0 * a);
            position = position + s.bounceDirection * s.bounceVelocity;
            Shake(quarter, SmallInt(s.bounceVelocity * 10.0f / e), shakeX, shakeY);
            applied += s.bounceVelocity;
        }
        if (thrust != 0.0f || std::fabs(s.forwardVelocity) > small)
        {
            s.forwardVelocity = Blend(s.forwardVelocity, thrust, a);
            position = position + forward * s.forwardVelocity;
            applied += s.forwardVelocity;
        }
        s.speed = applied * 86.0f / e;
        s.acceleration = (s.speed - speed) / e;
        const float p = std::clamp(applied / e / 5.0f, -1.0f, 1.0f);
        SetSoundSlot(2, std::fabs(p), p, 0.0f);
    }

    // 15-17: yaw, pitch, roll.
    Quaternion delta = QuaternionIdentity();
    bool rotated = false;
    // The shake is added to the mouse, so it turns the ship for real. The sum is also kept in the
    // state, where UpdateShipPose reads it for the lean.
    const auto mx = static_cast<std::int16_t>(in.mouseDx + shakeX);
    s.yawInput = mx;
    if (in.mouseDx != 0 || shakeX != 0)
    {
        const float am = std::clamp(std::fabs(mx / e) / 100.0f, 0.0f, 1.0f);
        const float as = std::clamp(absSpeed / 100.0f, 0.0f, 1.0f);
        const float lv = 1.0f - std::clamp(1.0f - 3.0f * am * as, 0.0f, 1.0f);
        SetSoundSlot(7, lv, lv, 0.0f);
        delta = QuaternionRotationNormal(Normalize(up), 0.00062f * mx);
        rotated = true;
        // Counts only the player's own movement, without shake, and stops at INT32_MAX instead of
        // overflowing.
        mouseTotal = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{mouseTotal} + std::abs(std::int64_t{in.mouseDx}), INT32_MAX));
    }
    else
    {
        SlotVolume(7, 0.0f);
    }
    const auto my = static_cast<std::int16_t>(SmallInt((in.mouseDy + shakeY) * 1.25f * pitchScale));
    s.pitchInput = my;
    if (in.mouseDy != 0 || shakeY != 0)
    {
        const float am = std::clamp(1.25f * std::fabs(my / e) / 100.0f, 0.0f, 1.0f);
        const float as = std::clamp(1.25f * absSpeed / 100.0f, 0.0f, 1.0f);
        const float lv = 1.0f - std::clamp(1.0f - 3.0f * am * as, 0.0f, 1.0f);
        SetSoundSlot(6, lv, lv, 0.0f);
        // Yaw, pitch and roll all use the axes from the start of the step, since these change only
        // when ApplyRotation takes the combined delta.
        delta = QuaternionMultiply(delta, QuaternionRotationNormal(Normalize(right), 0.00062f * my));
        rotated = true;
        mouseTotal = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{mouseTotal} + std::abs(std::int64_t{in.mouseDy}), INT32_MAX));
    }
    else
    {
        SlotVolume(6, 0.0f);
    }
    // The second test lets a roll die away after the key is released.
    if (roll != 0 || std::fabs(s.rollRate) > 0.001f)
    {
        s.rollRate = Blend(s.rollRate, roll * dt * 0.275 * 26.0 * rollMultiplier, e * 0.02);
        SetSoundSlot(0, std::fabs(s.rollRate / e * 50.0f), 0.0f, std::copysign(0.5f, -s.rollRate));
        delta = QuaternionMultiply(delta, QuaternionRotationNormal(Normalize(forward), -s.rollRate));
        rotated = true;
    }
    else
    {
        SlotVolume(0, 0.0f);
    }

    // 18: slides.
    const struct
    {
        int axis;
        float* velocity;
        Float3 vector;
    } slides[3] = {{slr, &s.slideLeftRight, right}, {sud, &s.slideUpDown, up}, {sfb, &s.slideForwardBack, forward}};
    for (const auto& slide : slides)
    {
        if (slide.axis != 0 || std::fabs(*slide.velocity) > 0.01f)
        {
            *slide.velocity = Blend(*slide.velocity, slide.axis * dt * 56.0 * 3.0, e * 0.004);
            position = position + slide.vector * *slide.velocity;
        }
    }

    // 19-20.
    if (rotated)
        ApplyRotation(delta);
    else
        RefreshViews();
    // Set only now, because the rescale and TunnelCollision both test it during the first step.
    s.started = 1;

    // 21-23: guns, timers, state pose.
    bool fired = false;
    if (in.pressedFlags[MouseShoot])
    {
        // The last free gun fires, as long as fewer than gunCount are cooling. With two guns, 3
        // fires, then 2, and a third shot waits until one of them has cooled for 0.475 s.
        int busy = 0;
        int gun = 0;
        for (int i = 0; i < 4; ++i)
        {
            if (s.gunCooldowns[i] > 0.0f)
                ++busy;
            else
                gun = i;
        }
        if (busy < ship.gunCount)
        {
            s.shotTimer = 2.0f;
            s.gunCooldowns[gun] = 0.475f;
            fired = true;
        }
    }
    if (s.shotTimer > 0.0f) s.shotTimer -= dt;
    for (float& cooldown : s.gunCooldowns)
        if (cooldown > 0.0f) cooldown -= dt;
    // Copied after the views were refreshed, so the state holds the clamped position.
    s.position = position;
    s.packedOrientation = packedOrientation;
    return fired;
}

void QRXCockpit::Update(double& dt, InputState& input, bool engageA, bool engageB, const ShipModel& ship)
{
    if (AutoPilotTime != -1.0)
    {
        AutoPilotTime += dt;
        double sum = 0.0;
        const RouteKeyframe* current = nullptr;
        for (const RouteKeyframe& key : autoPilotRoute)
        {
            sum += key.duration;
            const double gap = sum - AutoPilotTime;
            // A step that would end within the next 1/15 s is finished now by stretching dt. At
            // 0.95 s into a step ending at 1.0, both time and dt grow by 0.05. The caller's dt
            // changes too.
            if (gap > 0.0 && gap < 1.0 / 15.0)
            {
                AutoPilotTime += gap;
                dt += gap;
            }
            if (sum >= AutoPilotTime)
            {
                current = &key;
                break;
            }
        }
        if (!current)
        {
            AutoPilotTime = -1.0;
            autoPilotRoute.clear();
            return;
        }
        // The share of the step covered by this frame: 0.5 s of a 2 s step does a quarter of its
        // move, orbit and turn.
        const float f = static_cast<float>(dt / current->duration);
        position = position + current->translation * static_cast<float>(dt) / static_cast<float>(current->duration);
        if (Nonzero(current->turn))
            ApplyRotation(QuaternionRotationNormal(Normalize(XYZ(current->turn)), f * current->turn.w));
        if (Nonzero(current->orbit))
        {
            // The position is multiplied from one side only, which turns it by half the
            // quaternion's angle, hence the doubling. This holds for positions at right angles to
            // the axis, so routes should orbit only about such axes.
            const Quaternion q = QuaternionRotationNormal(Normalize(XYZ(current->orbit)), 2.0f * f * current->orbit.w);
            position = XYZ(QuaternionMultiply({position.x, position.y, position.z, 0.0f}, q));
        }
        return;
    }
    if (!engageA && !engageB) return;

    // While the auto pilot is engaged, the player's own input for the frame is dropped.
    input.Clear();
    AutoPilot& pilot = TheAutoPilot();
    if (!pilot.activated)
    {
        LogLine("D: Activated auto pilot");
        pilot.behaviour = RouteFollower::Start(0, ShipModelFor(2).speed);
        SeedProgramRand(static_cast<std::uint32_t>(std::time(nullptr)));
        pilot.activated = true;
    }
    const auto [targetQ, targetP] = pilot.behaviour->Step(dt);
    pilot.behaviour->speed = ship.speed;

    const Float3 d = targetP - position;
    const float distance = Length(d);
    const Float3 dir = Normalize(d);
    float nx = Dot(right, dir), ny = Dot(up, dir);
    const float f = Dot(forward, dir);
    const float planar = std::sqrt(nx * nx + ny * ny);
    // A target dead ahead or dead astern has no sideways part, and dividing by it would give NaN.
    if (planar > 0.0f)
    {
        nx /= planar;
        ny /= planar;
    }
    // 0 with the target ahead, 0.5 abeam, 1 astern; aligned means within about 5 degrees.
    const float turn = (1.0f - f) * 0.5f;
    const bool aligned = f > 0.9958f;
    if (!pilot.haveDistance)
    {
        pilot.previousDistance = distance;
        pilot.haveDistance = true;
    }
    const float change = distance - pilot.previousDistance;
    pilot.previousDistance = distance;

    InputBlock& b = input.block;
    // Close and still closing in. The press is repeated each frame, so FlightStep keeps restarting
    // the brake timer.
    if (distance < 20.0f && change < 0.0f)
    {
        b.pressed.push_back(MouseBrake);
        b.held.push_back(KeyBrake);
    }
    else if (state.speed < 0.0f || (distance >= 20.0f && state.clock - state.brakeTime > 0.1f))
    {
        if (state.braking) b.released.push_back(MouseBrake);
        // A press also sets the thrust factor to 1, so this is how a stopped ship gets going
        // again, even when low on power.
        if (!state.boosting && distance > 200.0f && (state.power > 5.0f || state.thrustFactor == 0.0f))
        {
            if (aligned) b.pressed.push_back(MouseBoost);
        }
        else
        {
            if (state.clock - state.boostTime > 0.1 && !(distance > 65.0f && change > 0.125f && aligned))
                b.released.push_back(MouseBoost);
            if (state.boosting) b.held.push_back(KeyBoost);
        }
    }
    // The gain is steep: a turn value of 0.005 to one side already reaches the limit of 500
    // counts, so full steering eases off only near the target line.
    b.mouseDx = static_cast<std::int16_t>(b.mouseDx + std::roundf(std::clamp(turn * nx * 100000.0f, -500.0f, 500.0f)));
    b.mouseDy = static_cast<std::int16_t>(b.mouseDy + std::roundf(-std::clamp(turn * ny * 100000.0f, -500.0f, 500.0f)));
    if (aligned && distance < 200.0f)
    {
        const Float3 targetUp = Vector3Rotate({0, 1, 0}, targetQ);
        // 0 when the two up vectors agree, up to 2 when opposed, signed by the side of the lean.
        // The 0.25 band stops the rolling within about 41 degrees.
        const float v = std::copysign(1.0f - Dot(targetUp, up), Dot(targetUp, right));
        if (v < -0.25f) b.held.push_back(RollLeft);
        if (v > 0.25f) b.held.push_back(RollRight);
    }
    // FlightStep reads the flags and not the lists, so without this call nothing written above
    // would take effect.
    input.ExpandFlags();
}

void QRXCockpit::UpdateShipPose(double dt, const ShipModel& ship)
{
    const float b = static_cast<float>(dt * 480.0);
    if (!(b > 0.0f)) return;
    // Dividing by b turns counts per frame into a rate: 400 counts at b = 8 give -0.5.
    const float f = std::clamp(-state.yawInput / 100.0f / b, -1.0f, 1.0f);
    const float h = std::clamp(state.pitchInput / 100.0f / b, -0.5f, 0.5f);
    const float o = std::clamp(std::fabs(state.speed) / 50.0f, 0.0f, 1.0f);
    const float l = std::clamp(state.acceleration, -1.0f, 1.0f);
    yawLag = std::lerp(yawLag, f, 0.05f * b);
    pitchLag = std::lerp(pitchLag, h, 0.05f * b);
    accelerationLag = std::lerp(accelerationLag, l, 0.025f * b);
    const float bounce = state.bounceVelocity / b;
    // The 0.1 taken off makes the kick start from zero: a bounce of 1 gives 10 / 10 - 0.1 = 0.9.
    const float j = std::fabs(state.bounceVelocity) > 0.01f
                        ? std::clamp(std::pow(10.0f, bounce * bounce) / 10.0f - 0.1f, 0.0f, 2.5f)
                        : 0.0f;
    float c = 0.0f;
    const auto shot = ShotMap.find(0);
    if (shot != ShotMap.end())
    {
        // Reaches 1 when the shot's life has gone from 2.0 to 1.8. Until then the ship recoils,
        // starting at -0.4 divided by the gun count.
        const float p = static_cast<float>((2.0 - shot->second.life) * 5.0);
        if (p < 1.0f)
            c = (Tween(p, 0.0f, 1.0f, 0.0f, 1.0f, EaseOutBack) - 1.0f) * 0.4f / static_cast<float>(ship.gunCount);
    }
    const float s = accelerationLag * o;
    float xShake = 0.0f, yShake = 0.0f;
    switch (ClockQuarter(state.clock))
    {
    case 0:
        xShake = -s;
        break;
    case 1:
        xShake = s;
        break;
    case 2:
        yShake = -s;
        break;
    default:
        yShake = s;
        break;
    }
    const float pitchAngle = 2.0f * o * pitchLag;
    float yOffset = 2.0f * o * pitchLag - 0.9f + ship.viewHeightOffset;
    // Changes the sign of the shift for positive pitch: at o = 1 and a lag of 0.5, +1 becomes -2.
    if (pitchLag > 0.0f) yOffset -= 6.0f * o * pitchLag;
    const float zOffset = accelerationLag + 2.4f - j + c + ship.viewDepthOffset + xShake / 10.0f;
    const float w = std::clamp(o * yawLag + yShake / 20.0f, -1.0f, 1.0f);
    const float rollAngle = yShake / 10.0f - state.rollRate * 40.0f / b;
    // Rotations come before the offset, so the model tilts about its own origin and is then placed
    // relative to the ship.
    const Matrix local = ship.modelScale * MatrixRotationNormal({1, 0, 0}, pitchAngle) * MatrixRotationY(-w) *
                         MatrixRotationNormal({0, 0, 1}, rollAngle) * MatrixTranslation(w, yOffset, zOffset);
    LocalGunMatrix = local;
    Matrix pose = MatrixRotationQuaternion(orientation);
    // Row 3 is the translation, so setting it after the rotation places the ship in the world
    // without a further product.
    pose.r[3] = {position.x, position.y, position.z, 1.0f};
    localShipWorld = local * pose;
}
