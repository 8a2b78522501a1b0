/*
 * Flies computer-controlled ships along the junction network. UpdateRoboships spawns waiting
 * ships, steps their RouteFollowers and copies the resulting poses into the PlayerMap entries with
 * the same ids. A leg leads from one node to its neighbour in three phases: a straight, a stretch
 * for rolling, and a turn through the node, after which PlanNextLeg picks the next exit. PlayerMap
 * has the last word: a follower whose player has gone is dropped.
 */
#include "Core/World/Roboships.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "Core/World/Tunnel.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <vector>

using namespace QRX::Math;

std::map<int, RouteFollower> RoboshipMap;
std::int32_t PendingRoboships = 0;
double LastRoboshipSpawn = -10.0;
std::uint8_t RoboshipType = 4;

namespace
{
// Pairs 14 fixed points, each moved to its nearest node, with a direction index; the indices 0 to
// 13 each occur once. The list is built on first use and then kept, so the node table must be
// ready by then.
const std::vector<std::pair<int, int>>& RouteStartPoints()
{
    static const std::vector<std::pair<int, int>> points = [] {
        constexpr std::array<std::pair<Float3, int>, 14> table{{{{525, 525, 525}, 7},
                                                                {{-525, 525, 525}, 13},
                                                                {{525, -525, 525}, 10},
                                                                {{-525, -525, 525}, 8},
                                                                {{525, 525, -525}, 9},
                                                                {{-525, 525, -525}, 11},
                                                                {{525, -525, -525}, 12},
                                                                {{-525, -525, -525}, 6},
                                                                {{1050, 0, 0}, 5},
                                                                {{-1050, 0, 0}, 4},
                                                                {{0, 1050, 0}, 3},
                                                                {{0, -1050, 0}, 2},
                                                                {{0, 0, 1050}, 1},
                                                                {{0, 0, -1050}, 0}}};
        std::vector<std::pair<int, int>> result;
        for (const auto& [point, direction] : table)
        {
            float best = FLT_MAX;
            int index = 0;
            for (const TunnelNode& node : TunnelNodes())
            {
                const float d = LengthSquared(XYZ(node.position) - point);
                if (d < best)
                {
                    best = d;
                    index = node.index;
                }
            }
            result.emplace_back(index, direction);
        }
        return result;
    }();
    return points;
}
} // namespace

// Places the ship on a cubic Bezier curve. The tangent is the derivative without its factor 3,
// which Normalize makes irrelevant. The orientation gets the turn from f to the tangent, so f must
// be the ship's current forward direction.
void EvaluateRouteCurve(const Float3 (&c)[4], Float3 f, Float3& position, Quaternion& orientation, float t)
{
    const float u = 1.0f - t;
    position = c[0] * (u * u * u) + c[1] * (3.0f * t * u * u) + c[2] * (3.0f * t * t * u) + c[3] * (t * t * t);
    const Float3 tangent = Normalize(c[0] * (-1.0f + 2.0f * t - t * t) + c[1] * (1.0f - 4.0f * t + 3.0f * t * t) +
                                     c[2] * (2.0f * t - 3.0f * t * t) + c[3] * (t * t));
    orientation = QuaternionNormalize(QuaternionMultiply(orientation, QuaternionFromTo(f, tangent)));
}

RouteFollower RouteFollower::Start(std::int32_t ownerId, float speed)
{
    const auto& points = RouteStartPoints();
    const auto& [node, direction] = points[static_cast<std::size_t>(ProgramRand() % 14)];
    RouteFollower r;
    r.started = 1;
    r.orientation = QuaternionFromTo({0, 0, 1}, XYZ(JunctionDirection(direction)));
    r.ownerId = ownerId;
    r.speed = speed;
    r.node = node;
    r.direction = direction;
    r.PlanNextLeg();
    return r;
}

void RouteFollower::PlanNextLeg()
{
    phase = 0;
    progress = 0.0f;
    rollActive = false;
    previousNode = node;
    previousDirection = direction;
    const auto& nodes = TunnelNodes();
    const Float3 s = XYZ(nodes.at(static_cast<std::size_t>(previousNode)).position);
    const Float3 d = XYZ(JunctionDirection(previousDirection));
    const TunnelNode& next = NeighbourNode(previousNode, previousDirection);

    // A node of kind 1 or 2 is left against its own direction, unless the ship already flies along
    // that direction; then an exit is drawn as at other nodes.
    if ((next.kind == 1 || next.kind == 2) && next.direction != previousDirection)
    {
        direction = OppositeDirection(next.direction);
    }
    else
    {
        const std::vector<int> exits = LinkDirections(next);
        const int back = OppositeDirection(previousDirection);
        // Turning back is the last resort. Catching a list that holds just the way back also
        // matters for the loop below, which would otherwise draw it again without end.
        if (exits.empty() || (exits.size() == 1 && exits[0] == back))
            direction = back;
        else
            do
                direction = exits[static_cast<std::size_t>(ProgramRand()) % exits.size()];
            while (direction == back);
    }

    const Float3 n = XYZ(JunctionDirection(direction));
    const Float3 target = XYZ(next.position);
    legLength = Length(target - s);
    node = next.index;

    // What remains of the leg after 120 units at both nodes and 100 for the roll. A leg of 1000
    // gives g = 660: the straight runs from 120 to 780, the roll stretch to 880, and the turn from
    // there to 120 past the target along n.
    const float g = legLength - 240.0f - 100.0f;
    straight[0] = s + d * 120.0f;
    straight[1] = s + d * (g / 3.0f + 120.0f);
    straight[2] = s + d * (2.0f * g / 3.0f + 120.0f);
    straight[3] = s + d * (g + 120.0f);
    // Both handles of the turn are 66 units long, which for a right-angled exit comes close to a
    // quarter circle of radius 120. Its end point is straight[0] of the next leg, so the path has
    // no gap.
    turn[0] = straight[3] + d * 100.0f;
    turn[1] = turn[0] + d * (120.0f * 0.55f);
    turn[2] = target + n * (120.0f * 0.45f);
    turn[3] = target + n * 120.0f;

    if (Dot(d, n) < 0.9f)
    {
        const Float3 r = Vector3Rotate({1, 0, 0}, orientation);
        const Float3 u = Vector3Rotate({0, 1, 0}, orientation);
        // The exit direction in the ship's right and up axes. The signed angle below says how far
        // to roll until up points along the exit: for an exit to the right, a = 1, b = 0 and the
        // angle is 90 degrees.
        float a = Dot(n, r), b = Dot(n, u);
        const float length = std::sqrt(a * a + b * b);
        if (length > 0.0f)
        {
            a /= length;
            b /= length;
        }
        float angle = std::copysign(SafeAcos(b), a);
        if (angle != 0.0f)
        {
            // With the exit straight below, both ways round are equally long, so the side is drawn
            // at random.
            if (b == -1.0f) angle = RandomCoinFlip() ? std::fabs(angle) : -std::fabs(angle);
            rollActive = true;
            rollStart = orientation;
            const float half = -angle / 2.0f;
            rollEnd = QuaternionMultiply(orientation,
                                         {d.x * std::sin(half), d.y * std::sin(half), d.z * std::sin(half), std::cos(half)});
        }
    }
    ++legsPlanned;
}

std::pair<Quaternion, Float3> RouteFollower::Step(double dt)
{
    const Float3 f = Vector3Rotate({0, 0, 1}, orientation);
    // With speed 50 and dt 0.02 this is 40 * 0.098 = 3.92; the cap of 55 takes hold above a speed
    // of 68.75.
    const float s = static_cast<float>(static_cast<double>(std::min(55.0f, 0.8f * speed)) * (dt * 56.0 * 0.0875));
    switch (phase)
    {
    case 0:
        // The straight uses up 600 units of s whatever its real length, so longer legs are flown
        // faster.
        progress += s / 200.0f / 3.0f;
        if (progress < 1.0f)
            EvaluateRouteCurve(straight, f, position, orientation, progress);
        else
        {
            // Overshoot is dropped and the end point used exactly, so the next phase starts where
            // this one ends.
            EvaluateRouteCurve(straight, f, position, orientation, 1.0f);
            phase = 1;
            progress = 0.0f;
        }
        break;
    case 1:
        progress += s / 100.0f;
        if (progress < 1.0f)
        {
            position = straight[3] + f * (progress * 100.0f);
            if (rollActive) orientation = QuaternionNormalize(rollStart + (rollEnd - rollStart) * progress);
        }
        else
        {
            position = turn[0];
            if (rollActive) orientation = rollEnd;
            phase = 2;
            progress = 0.0f;
        }
        break;
    default:
        progress += s * 1.55f / 240.0f;
        if (progress < 1.0f)
            EvaluateRouteCurve(turn, f, position, orientation, progress);
        else
        {
            EvaluateRouteCurve(turn, f, position, orientation, 1.0f);
            // Planned after the final pose, because the next roll is worked out from the
            // orientation the turn ends with.
            PlanNextLeg();
        }
        break;
    }
    return {orientation, position};
}

void UpdateRoboships(double dt, double now)
{
    if (PendingRoboships > 0 && now - LastRoboshipSpawn > 1.0)
    {
        // With three entries in PlayerMap the search starts at -5 and goes down past ids in use.
        // With one entry it starts at -3, inside the range that ResetRoboships removes.
        int id = -2 - static_cast<int>(PlayerMap.size());
        while (PlayerMap.contains(id))
            --id;
        PlayerInfo& player = AddPlayer(id);
        player.ship = &ShipModelFor(RoboshipType);
        RoboshipMap[id] = RouteFollower::Start(id, player.ship->speed);
        LastRoboshipSpawn = now;
        LogLine("D: Spawned Roboship:{}", id);
        --PendingRoboships;
    }
    for (auto it = RoboshipMap.begin(); it != RoboshipMap.end();)
    {
        const auto player = PlayerMap.find(it->first);
        if (player == PlayerMap.end())
        {
            it = RoboshipMap.erase(it);
            continue;
        }
        const auto [q, p] = it->second.Step(dt);
        player->second.orientation = q;
        player->second.position = p;
        player->second.active = true;
        ++it;
    }
}

// With set false or no count, nothing new is queued. LastRoboshipSpawn is left alone, so the
// one-second gap between spawns still holds across a reset.
void ResetRoboships(bool set, std::optional<std::int32_t> count)
{
    std::erase_if(PlayerMap, [](const auto& entry) { return entry.first < -2; });
    ClearRoboships();
    PendingRoboships = set && count ? *count : 0;
}

// Stops the followers but leaves their PlayerMap entries and the pending count as they are.
void ClearRoboships()
{
    RoboshipMap.clear();
}

// The limits are inclusive: level 9 gives 0, 10 gives 1, 19 gives 2 and 20 gives 3.
std::uint8_t RoboshipTypeForCaptcha(std::int32_t level)
{
    return level <= 9 ? 0 : level <= 14 ? 1 : level <= 19 ? 2 : 3;
}
