#include "Core/QRXMath.h"
#include "Core/World/Players.h"
#include "Core/World/Roboships.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "Core/World/Tunnel.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

using namespace QRX::Math;

namespace
{
class WorldTest : public ::testing::Test
{
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        PlayerMap.clear();
        RemoteMotionMap.clear();
        PendingSpawnSet.clear();
        ShotMap.clear();
        ShotSoundMap.clear();
        RoboshipMap.clear();
        PendingRoboships = 0;
        LastRoboshipSpawn = -10.0;
        PlayerHistory.clear();
    }
};

PoseSample Sample(Float3 p, Quaternion q = QuaternionIdentity(), bool fire = false)
{
    return {q, p, fire};
}
} // namespace

using Players = WorldTest;

TEST_F(Players, NamesRecordsAndRemoval)
{
    EXPECT_EQ(PlayerName(-7, false), "Roboship.R7");
    PlayerInfo& ann = AddPlayer(3);
    ann.name = "Ann";
    ann.ship = &ShipModels[1];
    EXPECT_EQ(PlayerName(3, false), "P3.Ann.L2");
    AddPlayer(0).name = "Me";
    EXPECT_EQ(PlayerName(9, true), "P9.Me.L5");

    ann.active = true;
    ann.position = {1, 2, 3};
    PlayerInfo& again = AddPlayer(3);
    EXPECT_EQ(again.ship, DefaultShip);
    EXPECT_TRUE(again.name.empty() && !again.active);
    EXPECT_EQ(again.position, (Float3{}));
    EXPECT_FALSE(again.isRobot);
    EXPECT_TRUE(AddPlayer(-3).isRobot);

    for (const int id : {-4, -2, -1, 5})
        AddPlayer(id);
    RemovePlayers(false);
    EXPECT_EQ(PlayerMap.size(), 5u); // -3 and -4 gone
    RemovePlayers(true);
    std::vector<int> left;
    for (const auto& [id, player] : PlayerMap)
        left.push_back(id);
    EXPECT_EQ(left, (std::vector<int>{-2, -1, 0}));

    EXPECT_EQ(&FindPlayer(42), &PlaceholderPlayer);
    EXPECT_FALSE(PlaceholderPlayer.active);
}

TEST_F(Players, ExtrapolationFromSamples)
{
    double now = 10.0;
    ApplyRemotePosition(5, Sample({0, 0, 0}), 1, 100.0, now, 7);
    auto [q, p] = ExtrapolateRemote(RemoteMotionMap[5], now + 1.0);
    EXPECT_EQ(p, (Float3{})); // one sample: standing

    // Second sample one tick later, 3 units further: velocity 3 per tick.
    now = 10.0;
    ApplyRemotePosition(5, Sample({3, 0, 0}), 2, 100.0 + RemoteTick, now, 8);
    RemoteMotion& m = RemoteMotionMap[5];
    EXPECT_EQ(m.velocity, (Float3{3, 0, 0}));
    EXPECT_EQ(m.previousReliableSequence, 7);
    const Float3 base = m.basePosition;
    const struct
    {
        double after;
        float ticks;
    } cases[] = {{0.1, 3.0f}, {0.5, 5.0f}, {-0.2, 0.0f}};
    for (const auto& c : cases)
    {
        std::tie(q, p) = ExtrapolateRemote(m, m.baseTime + c.after);
        EXPECT_NEAR(p.x, base.x + 3.0f * c.ticks, 1e-3f) << c.after;
    }

    // A stale sample (older sequence) is dropped, but its shot still fires.
    AddPlayer(5).active = true;
    ApplyRemotePosition(5, Sample({50, 0, 0}, QuaternionIdentity(), true), 1, 200.0, now, 9);
    EXPECT_EQ(m.lastPosition, (Float3{3, 0, 0}));
    EXPECT_TRUE(ShotMap.contains(5));

    // A blocked player fires nothing and stores nothing.
    BlockPendingSpawn(5);
    ShotMap.clear();
    ApplyRemotePosition(5, Sample({1, 1, 1}, QuaternionIdentity(), true), 9, 300.0, now, 1);
    EXPECT_TRUE(ShotMap.empty());
    EXPECT_FALSE(RemoteMotionMap.contains(5));
}

TEST_F(Players, OrientationTurnsWithinOneTick)
{
    const double now = 0.0;
    const Quaternion turned = QuaternionRotationNormal({0, 1, 0}, 1.0f);
    ApplyRemotePosition(2, Sample({}), 1, 0.0, now, 0);
    ApplyRemotePosition(2, Sample({}, turned), 2, RemoteTick, now, 1);
    RemoteMotion& m = RemoteMotionMap[2];
    auto [half, p1] = ExtrapolateRemote(m, m.baseTime + RemoteTick / 2);
    EXPECT_NEAR(2.0f * std::acos(std::clamp(half.w, -1.0f, 1.0f)), 0.5f, 1e-4f);
    auto [whole, p2] = ExtrapolateRemote(m, m.baseTime + 2 * RemoteTick);
    EXPECT_LT(Length(whole - turned), 1e-6f);
}

TEST_F(Players, EqualSampleTimesAndSequenceWrap)
{
    const double now = 0.0;
    ApplyRemotePosition(4, Sample({0, 0, 0}), 65534, 1.0, now, 0);
    ApplyRemotePosition(4, Sample({3, 0, 0}), 65535, 1.0 + RemoteTick, now, 0);
    // The same moment again: the velocity stays finite and unchanged.
    ApplyRemotePosition(4, Sample({9, 0, 0}), 0, 1.0 + RemoteTick, now, 0);
    RemoteMotion& m = RemoteMotionMap[4];
    EXPECT_EQ(m.velocity, (Float3{3, 0, 0}));
    EXPECT_EQ(m.sequence, 0); // 0 follows 65535
    ApplyRemotePosition(4, Sample({12, 0, 0}), 1, 1.0 + 2 * RemoteTick, now, 0);
    EXPECT_EQ(m.sequence, 1);
    EXPECT_EQ(m.lastPosition, (Float3{12, 0, 0}));
    EXPECT_TRUE(SequenceNewer(1, 65535));
    EXPECT_FALSE(SequenceNewer(65535, 1));
}

TEST_F(Players, HistoryKeepsTheNewestAndRestoresAroundTheFollowedPlayer)
{
    for (int i = 0; i < 3601; ++i)
    {
        AddPlayer(0).position = {static_cast<float>(i), 0, 0};
        RecordSnapshot(-1, i);
    }
    ASSERT_EQ(PlayerHistory.size(), PlayerHistoryLimit);
    EXPECT_EQ(PlayerHistory.front().time, 1.0);

    PlayerHistory.clear();
    for (int i = 0; i < 3; ++i)
    {
        StateSnapshot s;
        s.time = i;
        s.poses[2] = {QuaternionIdentity(), {static_cast<float>(i), 0, 0}, false, 1};
        s.poses[7] = {QuaternionIdentity(), {0, static_cast<float>(i), 0}, i == 0, 9}; // unknown type
        PlayerHistory.push_back(s);
    }
    PlayerHistory[2].killers = {3, 5};
    std::string text;
    auto pose = RestoreSnapshot(2, 2, 2, false, text);
    ASSERT_TRUE(pose);
    EXPECT_EQ(text, "Killer:{3, 5}");
    EXPECT_EQ(pose->position.x, 2.0f);
    EXPECT_EQ(PlayerMap.at(0).position.x, 2.0f);        // the followed player takes slot 0
    EXPECT_EQ(PlayerMap.at(7).position.y, 0.0f);        // the others two entries earlier
    EXPECT_EQ(PlayerMap.at(7).ship, DefaultShip);       // an unknown type keeps the default
    EXPECT_TRUE(ShotMap.contains(7));                    // fired then

    // Look-back beyond the start and indices past the end: clamped, and nothing.
    text.clear();
    EXPECT_TRUE(RestoreSnapshot(1, 2, 50, false, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(RestoreSnapshot(3, 2, 0, false, text));
}

using Roboships = WorldTest;

TEST_F(Roboships, IdsSpacingAndReset)
{
    AddPlayer(0);
    PendingRoboships = 3;
    std::vector<double> spawns;
    for (double now = 0.0; now < 3.0; now += 0.25)
    {
        const std::size_t before = RoboshipMap.size();
        UpdateRoboships(0.25, now);
        if (RoboshipMap.size() > before) spawns.push_back(now);
    }
    EXPECT_EQ(spawns, (std::vector<double>{0.0, 1.25, 2.5}));
    std::vector<int> ids;
    for (const auto& [id, follower] : RoboshipMap)
        ids.push_back(id);
    // -3 with the local player alone, then -4 and -5 as the map grows.
    EXPECT_EQ(ids, (std::vector<int>{-5, -4, -3}));
    for (const auto& [id, follower] : RoboshipMap)
        EXPECT_TRUE(PlayerMap.at(id).active && PlayerMap.at(id).isRobot);

    // The computed id is taken: lowered until free.
    PlayerMap.clear();
    RoboshipMap.clear();
    AddPlayer(0);
    AddPlayer(-4);
    PendingRoboships = 1;
    LastRoboshipSpawn = -10.0;
    UpdateRoboships(0.0, 0.0);
    EXPECT_TRUE(RoboshipMap.contains(-5));

    ResetRoboships(true);
    EXPECT_EQ(PendingRoboships, 0);
    ResetRoboships(false, 7);
    EXPECT_EQ(PendingRoboships, 0);
    ResetRoboships(true, 7);
    EXPECT_EQ(PendingRoboships, 7);
    EXPECT_TRUE(RoboshipMap.empty());
    EXPECT_FALSE(PlayerMap.contains(-4));
}

TEST_F(Roboships, LegsFollowTheLattice)
{
    // From octant centre 34 inward along direction 7: to the arena centre.
    RouteFollower r;
    r.node = 34;
    r.direction = 7;
    r.orientation = QuaternionFromTo({0, 0, 1}, XYZ(JunctionDirection(7)));
    r.PlanNextLeg();
    EXPECT_EQ(r.node, 0);
    EXPECT_NEAR(r.legLength, 887.676f, 1e-3f);
    const Float3 d = XYZ(JunctionDirection(7));
    EXPECT_LT(Length(r.straight[0] - (Float3{512.5f, 512.5f, 512.5f} + d * 120.0f)), 1e-3f);
    EXPECT_LT(Length(r.straight[3] - (Float3{512.5f, 512.5f, 512.5f} + d * 667.676f)), 1e-2f);

    // Arriving at a face centre other than along its axis from the centre: back inward.
    for (int seed = 0; seed < 20; ++seed)
    {
        SeedProgramRand(static_cast<std::uint32_t>(seed));
        RouteFollower f;
        f.node = 19; // edge midpoint (1, 1, 0)
        f.direction = 3; // -y, to face centre 26 at (1, 0, 0)
        f.orientation = QuaternionFromTo({0, 0, 1}, {0, -1, 0});
        f.PlanNextLeg();
        EXPECT_EQ(f.node, 26);
        EXPECT_EQ(f.direction, 5); // -x, toward the arena centre
    }

    // A follower flies on for ever, node to node, never straight back.
    SeedProgramRand(5);
    RouteFollower ship = RouteFollower::Start(-3, 80.0f);
    int legs = ship.legsPlanned;
    for (int i = 0; i < 480 * 60; ++i)
    {
        const auto [q, p] = ship.Step(1.0 / 480.0);
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(q.w));
        EXPECT_LE(std::fabs(p.x), 1200.0f);
    }
    EXPECT_GT(ship.legsPlanned, legs + 2);
}

using ShotsTest = WorldTest;

TEST_F(ShotsTest, ShotLifeAtSixtyFourFramesASecond)
{
    PlayerInfo& me = AddPlayer(0);
    me.active = true;
    me.ship = &ShipModels[2];
    FireShot(0);
    ASSERT_TRUE(ShotMap.contains(0));
    EXPECT_EQ(ShotSoundMap.at(0), 10);
    EXPECT_EQ(ShotMap.at(0).beams.size(), 3u);
    int listed = 0;
    for (int update = 1; update <= 128; ++update)
    {
        const auto shots = UpdateShots(1.0 / 64.0);
        if (!shots.empty()) listed = update;
        if (update == 12)
        {
            EXPECT_DOUBLE_EQ(ShotMap.at(0).progress, 0.9375);
        }
        if (update < 128)
        {
            EXPECT_TRUE(ShotMap.contains(0)) << update;
        }
    }
    EXPECT_EQ(listed, 12);
    EXPECT_TRUE(ShotMap.empty() && ShotSoundMap.empty());

    FireShot(99); // no such player
    EXPECT_TRUE(ShotMap.empty());
}

TEST_F(ShotsTest, HitScanDecidesWhoCanBeHit)
{
    PlayerInfo& me = AddPlayer(0);
    me.active = true;
    me.ship = &ShipModels[1];
    const auto place = [](int id, float z, int ship) {
        PlayerInfo& p = AddPlayer(id);
        p.active = true;
        p.ship = &ShipModels[static_cast<std::size_t>(ship)];
        p.position = {0, 0, z};
        p.orientation = QuaternionIdentity();
    };
    // A human at 300 and a roboship at 400, no Gunship involved: the roboship.
    place(3, 300.0f, 0);
    place(-3, 400.0f, 0);
    HitScanResult r = HitScan(QuaternionIdentity(), {0, 0, 0});
    EXPECT_EQ(r.hitId, -3);
    EXPECT_FALSE(r.suppressed);

    // The human alone: no shot.
    PlayerMap.erase(-3);
    ShotMap.clear();
    r = HitScan(QuaternionIdentity(), {0, 0, 0});
    EXPECT_TRUE(r.suppressed);
    EXPECT_EQ(r.hitId, -1);
    EXPECT_TRUE(ShotMap.empty());

    // The local Gunship may hit humans.
    me.ship = &ShipModels[4];
    r = HitScan(QuaternionIdentity(), {0, 0, 0});
    EXPECT_EQ(r.hitId, 3);

    // A roboship whose box starts exactly at 498: not a hit, suppressed; still aimed at.
    PlayerMap.erase(3);
    me.ship = &ShipModels[1];
    const float front = ShipModels[0].boundsCentre.z - ShipModels[0].boundsExtents.z;
    place(-4, 498.0f - front, 0);
    r = HitScan(QuaternionIdentity(), {0, 0, 0});
    EXPECT_EQ(r.hitId, -1);
    EXPECT_TRUE(r.suppressed);
    EXPECT_EQ(r.aimedId, -4);

    // Nothing in the way: a missing shot is fired.
    PlayerMap.erase(-4);
    r = HitScan(QuaternionIdentity(), {0, 0, 0});
    EXPECT_FALSE(r.suppressed);
    EXPECT_TRUE(ShotMap.contains(0));
}

TEST(ShipModels, TuningGunsAndRayHits)
{
    const int guns[] = {1, 2, 3, 4, 3};
    for (std::uint8_t t = 0; t < 5; ++t)
    {
        EXPECT_EQ(ShipModels[t].gunCount, guns[t]);
        EXPECT_EQ(static_cast<int>(ShipModels[t].guns.size()), guns[t]);
        EXPECT_FALSE(ShipModels[t].triangles.empty());
        EXPECT_EQ(ShipModels[t].name, ShipNames[t]);
    }
    EXPECT_EQ(&ShipModelFor(5), DefaultShip);
    EXPECT_EQ(GenerateShipHull(2).vertices, ShipModels[2].vertices); // one generator for both

    const ShipModel& ship = ShipModels[0];
    float d = -1.0f;
    EXPECT_TRUE(ship.RayHit(QuaternionIdentity(), {0, 0, 100}, {0.1f, 0.1f, 0}, {0, 0, 1}, d));
    EXPECT_NEAR(d, 100.0f - 4.0f, 1e-3f); // the tail at -4
    // Inside the box: a negative entry distance, still a hit.
    EXPECT_TRUE(ship.RayHit(QuaternionIdentity(), {0, 0, 0}, {0.1f, 0.1f, -1}, {0, 0, 1}, d));
    EXPECT_LT(d, 0.0f);
    // Through the box's corner region but past the hull: box distance, no hit.
    const Float3 corner{ship.boundsExtents.x - 0.1f, ship.boundsExtents.y - 0.05f, -50.0f};
    EXPECT_FALSE(ship.RayHit(QuaternionIdentity(), {0, 0, 0}, corner, {0, 0, 1}, d));
    EXPECT_GT(d, 0.0f);
    // A miss of the box: distance 0.
    EXPECT_FALSE(ship.RayHit(QuaternionIdentity(), {0, 0, 0}, {100, 0, 0}, {0, 0, 1}, d));
    EXPECT_EQ(d, 0.0f);
    // Turned ships are tested in their own frame.
    const Quaternion q = QuaternionRotationNormal({0, 1, 0}, std::numbers::pi_v<float> / 2);
    EXPECT_TRUE(ship.RayHit(q, {50, 0, 0}, {0, 0.1f, 0.1f}, {1, 0, 0}, d));
}
