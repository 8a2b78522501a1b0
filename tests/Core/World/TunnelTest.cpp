#include "Core/QRXMath.h"
#include "Core/World/Cockpit.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Core/World/Tunnel.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <optional>

using namespace QRX::Math;

namespace
{
Float3 RingPosition(std::size_t i)
{
    return XYZ(TunnelRings().at(i).position);
}

// A point at exactly squared distance d2 from its nearest ring's centre where the
// ship's sphere (radius 2) touches one of that ring's panels, found along the line
// from the centre to a panel's centre (inner bound) or outer corner (outer bound).
std::optional<Float3> TouchingPointOnTheShell(float d2)
{
    const Float3 extents{4.75f, 0.5f, 2.5f};
    const bool outer = d2 > RingRadiusSquared;
    for (std::size_t i = 0; i < TunnelRings().size(); ++i)
    {
        const Float3 c = XYZ(TunnelRings()[i].position);
        Quaternion r = PanelRoll();
        for (int k = 0; k < 8; ++k, r = QuaternionMultiply(r, PanelRoll()))
        {
            const Quaternion j = QuaternionMultiply(r, TunnelRings()[i].orientation);
            const Float3 panel = Vector3Rotate(PanelOffset, j) + c;
            const Float3 corner = outer ? panel + Vector3Rotate(extents, j) : panel;
            const Float3 direction = Normalize(corner - c);
            for (int t = -40; t <= 40; ++t)
            {
                const Float3 p = c + direction * (std::sqrt(d2) + static_cast<float>(t) * 2e-6f);
                const RingQuery q = NearestTunnelRing(p);
                if (q.ring == static_cast<int>(i) && q.distanceSquared == d2 &&
                    DistanceSquaredToOrientedBox(p, panel, extents, j) <= 4.0f)
                    return p;
            }
        }
    }
    return std::nullopt;
}

Float3 RingAxis(std::size_t i)
{
    return Vector3Rotate({0, 0, 1}, TunnelRings().at(i).orientation);
}
} // namespace

TEST(Tunnel, TablesHoldTheLattice)
{
    ASSERT_EQ(TunnelRings().size(), 1514u);
    ASSERT_EQ(TunnelNodes().size(), 35u);
    const struct
    {
        std::size_t ring;
        Float3 position;
        bool white;
    } cases[] = {{0, {-837.5f, 0, 0}, true},
                 {1, {-837.5f + 650.0f / 14.0f, 0, 0}, false},
                 {14, {-187.5f, 0, 0}, true},
                 {15, {187.5f, 0, 0}, true},
                 {29, {837.5f, 0, 0}, true}};
    for (const auto& c : cases)
    {
        const Float3 p = RingPosition(c.ring);
        EXPECT_NEAR(p.x, c.position.x, 1e-3f) << c.ring;
        EXPECT_EQ(p.y, c.position.y);
        EXPECT_EQ(p.z, c.position.z);
        EXPECT_EQ(TunnelRings()[c.ring].colour.x == 1.0f, c.white) << c.ring;
    }
    // Lines along x carry their rings' axes along x (yaw pi/2).
    EXPECT_NEAR(std::fabs(RingAxis(0).x), 1.0f, 1e-6f);
    // Line 10, the second along y, at (0, t, 1025); line 12 at (1025, t, 0).
    EXPECT_EQ(RingPosition(10 * 30).x, 0.0f);
    EXPECT_EQ(RingPosition(10 * 30).z, 1025.0f);
    EXPECT_EQ(RingPosition(12 * 30).x, 1025.0f);
    EXPECT_EQ(RingPosition(12 * 30).z, 0.0f);
    // The first diagonal ring: octant node 27, diagonal 0, s = 0.
    const Float3 expected = Float3{-1025, -1025, -1025} + Normalize(Float3{1, 1, 1}) * 187.5f;
    EXPECT_LT(Length(RingPosition(810) - expected), 1e-3f);
    EXPECT_LT(Length(RingAxis(810) - Normalize(Float3{1, 1, 1})), 1e-5f);
    for (std::size_t i = 0; i < TunnelNodes().size(); ++i)
        EXPECT_EQ(TunnelNodes()[i].index, static_cast<int>(i));
    EXPECT_EQ(XYZ(TunnelNodes()[22].position), (Float3{0, 0, 1025}));
    EXPECT_EQ(TunnelNodes()[27].kind, 1);
}

TEST(Tunnel, NearestRingAndPanelContact)
{
    for (const std::size_t i : {0u, 400u, 1000u, 1513u})
    {
        const RingQuery q = NearestTunnelRing(RingPosition(i) + Float3{0.5f, 0, 0});
        EXPECT_EQ(q.ring, static_cast<int>(i));
        EXPECT_NEAR(q.distanceSquared, 0.25f, 1e-3f);
    }
    // Ring 15 sits at (187.5, 0, 0) with its axis along x; its panels lie 20 from it.
    bool hit = true;
    Float3 normal{9, 9, 9};
    const RingQuery onAxis = ShipTunnelCollision({187.5f, 0, 0}, hit, normal);
    EXPECT_EQ(onAxis.ring, 15);
    EXPECT_FALSE(hit);
    EXPECT_EQ(normal, (Float3{9, 9, 9})); // untouched without a hit

    // Exactly on the shell's bounds no panel is tested, although the ship's sphere
    // touches one there: on the inner bound towards a panel's centre, on the outer
    // bound towards a panel's outer corner.
    for (const float d2 : {RingRadiusSquared, PanelReachSquared})
    {
        const std::optional<Float3> p = TouchingPointOnTheShell(d2);
        ASSERT_TRUE(p.has_value()) << d2;
        ASSERT_EQ(NearestTunnelRing(*p).distanceSquared, d2);
        hit = true;
        ShipTunnelCollision(*p, hit, normal);
        EXPECT_FALSE(hit) << d2;
    }

    // Touching the inner face of the panel straight "above" the axis in ring space:
    // the normal points back to the axis.
    const Quaternion q = TunnelRings()[15].orientation;
    const Float3 panelCentre = RingPosition(15) + Vector3Rotate(PanelOffset, q);
    const Float3 inward = Normalize(RingPosition(15) - panelCentre);
    const Float3 ship = panelCentre + inward * (0.5f + 1.9f);
    ShipTunnelCollision(ship, hit, normal);
    EXPECT_TRUE(hit);
    EXPECT_LT(Length(normal - inward), 1e-5f);
}

TEST(Tunnel, LinksBetweenNodes)
{
    for (int id = 0; id < 14; ++id)
        EXPECT_EQ(XYZ(JunctionDirection(OppositeDirection(id))), -XYZ(JunctionDirection(id))) << id;
    EXPECT_EQ(NeighbourNode(0, 0).index, 22);
    const std::size_t linksByKind[] = {14, 8, 9, 6, 4};
    for (const TunnelNode& node : TunnelNodes())
    {
        const std::vector<int> links = LinkDirections(node);
        EXPECT_EQ(links.size(), linksByKind[node.kind]) << node.index;
        for (const int id : links)
        {
            const TunnelNode& other = NeighbourNode(node.index, id);
            const std::vector<int> back = LinkDirections(other);
            EXPECT_NE(std::find(back.begin(), back.end(), OppositeDirection(id)), back.end())
                << node.index << " -> " << id;
        }
        const auto vectors = LinkVectors(node);
        for (std::size_t i = 0; i < links.size(); ++i)
            EXPECT_EQ(vectors[i].diagonal, links[i] >= 6);
    }
}

TEST(Rings, PassingARingNearItsCentreReturnsPowerOnce)
{
    // Ring 15 at (187.5, 0, 0), axis along x; fly along x 4 units off the axis.
    QRXCockpit c;
    c.SetPose({QuaternionFromTo({0, 0, 1}, {1, 0, 0}), {150.0f, 4.0f, 0.0f}, false, 0}, false);
    c.state.started = 1;
    c.state.frameUnits = 1.0f;
    c.state.power = 100.0f;
    c.state.lastRing = -1;
    c.state.ringDistance = RingRadiusSquared;
    bool hit = false;
    Float3 normal{};
    float gained = 0.0f;
    for (float x = 170.0f; x < 205.0f; x += 0.5f)
    {
        c.position = {x, 4.0f, 0.0f};
        const float before = c.state.power;
        c.TunnelCollision(1.0f, hit, normal);
        gained += c.state.power - before;
    }
    EXPECT_NEAR(gained, 5.0f / 3.0f, 1e-4f);
    EXPECT_EQ(c.state.lastRing, 15);

    // Straight along the axis: the full push; 17.5 off the axis: none.
    c.position = {190.0f, 0.0f, 0.0f};
    EXPECT_NEAR(c.TunnelCollision(2.0f, hit, normal), 1.0f, 1e-5f);
    c.position = {190.0f, 17.5f, 0.0f};
    EXPECT_EQ(c.TunnelCollision(2.0f, hit, normal), 0.0f);
}

TEST(Collision, WallContactCostsPowerEveryTime)
{
    QRXCockpit c;
    c.SetPose({QuaternionIdentity(), {300.0f, 300.0f, 1048.0f}, false, 0}, false);
    c.state.started = 1;
    c.state.power = 100.0f;
    c.state.speed = 150.0f;
    bool hit = false;
    Float3 normal{};
    c.TunnelCollision(1.0f, hit, normal);
    EXPECT_TRUE(hit);
    EXPECT_EQ(normal, (Float3{0, 0, -1}));
    EXPECT_FLOAT_EQ(c.state.power, 75.0f);
    c.TunnelCollision(1.2f, hit, normal);
    EXPECT_FLOAT_EQ(c.state.power, 50.0f);
    EXPECT_FLOAT_EQ(c.state.lastCollisionSound, 1.2f);
    c.state.power = 10.0f;
    c.TunnelCollision(3.0f, hit, normal);
    EXPECT_EQ(c.state.power, 0.0f);
}

TEST(Lock, NextTargetCyclesThroughActivePlayers)
{
    PlayerMap.clear();
    QRXCockpit c;
    AddPlayer(0).active = true;
    c.LockNextTarget();
    EXPECT_EQ(c.lockedTarget, -1);
    EXPECT_EQ(c.hudMessage, "NO   LOCK");

    for (const int id : {3, 5, 7})
        AddPlayer(id).active = true;
    AddPlayer(-4).active = true; // roboships are never chosen here
    c.LockTarget(5, true);
    EXPECT_EQ(c.hudMessage, "NEW   LOCK   P5");
    c.LockNextTarget();
    EXPECT_EQ(c.lockedTarget, 7);
    c.LockNextTarget();
    EXPECT_EQ(c.lockedTarget, -1);
    EXPECT_EQ(c.hudMessage, "NO   LOCK");
    c.LockNextTarget();
    EXPECT_EQ(c.lockedTarget, 3);

    c.hudMessage = "kept";
    c.LockTarget(3, false); // already locked: nothing
    EXPECT_EQ(c.hudMessage, "kept");
    c.LockTarget(-2, false);
    EXPECT_EQ(c.hudMessage, "NEW   LOCK   R2");
    PlayerMap.clear();
}

