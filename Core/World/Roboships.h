// Roboships, the computer-driven targets, and the RouteFollower that flies them
// (and the cockpit's auto-pilot) from junction node to junction node: a straight
// Bezier stretch along the tunnel, a short run-in that banks into the coming turn,
// and a Bezier turn through the node into the next tunnel.
//
//     ResetRoboships(true, 25);          // 25 to spawn, one a second
//     UpdateRoboships(dt, now);          // once per flight frame
//
// Exits are chosen with the program generator (ProgramRand), so a fixed seed gives
// a repeatable flight. Main thread only.
#pragma once

#include "Platform/Math.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

struct RouteFollower
{
    std::int32_t ownerId = 0;
    float speed = 0.0f;
    float legLength = 0.0f;
    std::int32_t phase = 0; // 0 straight, 1 run-in, 2 turn
    float progress = 0.0f;
    std::int32_t node = 0;
    std::int32_t direction = 0;
    std::int32_t previousNode = 0;
    std::int32_t previousDirection = 0;
    QRX::Math::Float3 straight[4];
    QRX::Math::Float3 turn[4];
    bool rollActive = false;
    QRX::Math::Quaternion rollStart;
    QRX::Math::Quaternion rollEnd;
    std::int32_t legsPlanned = 0;
    QRX::Math::Quaternion orientation;
    QRX::Math::Float3 position;
    std::int32_t started = 0;

    // A follower at one of the fourteen inward start points, its first leg planned.
    static RouteFollower Start(std::int32_t ownerId, float speed);
    std::pair<QRX::Math::Quaternion, QRX::Math::Float3> Step(double dt);
    void PlanNextLeg();
};

// Position and orientation on the cubic through c at t; the ship turns by the
// shortest arc from its old forward `f` onto the tangent.
void EvaluateRouteCurve(const QRX::Math::Float3 (&c)[4], QRX::Math::Float3 f, QRX::Math::Float3& position,
                        QRX::Math::Quaternion& orientation, float t);

extern std::map<int, RouteFollower> RoboshipMap;
extern std::int32_t PendingRoboships;
extern double LastRoboshipSpawn;
extern std::uint8_t RoboshipType;

// Spawns at most one roboship (more than 1 s after the last) and moves them all.
void UpdateRoboships(double dt, double now);
// Removes every roboship; `count` to spawn only when `set` and a count is given.
void ResetRoboships(bool set, std::optional<std::int32_t> count = std::nullopt);
void ClearRoboships();
// The roboships' ship type of a captcha level.
std::uint8_t RoboshipTypeForCaptcha(std::int32_t level);
