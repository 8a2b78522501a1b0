// The physics of the debris and the players' bodies, stepped for real in Bullet:
// debris passes through debris, bounces off the walls losing speed only to
// damping, inherits the velocity of a moving player body; players' bodies come and
// go with the list, up to 101; a pose that is not finite is refused.
#include "Core/World/Physics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace QRX::Math;

// Adding 49 moves one step along x, and each axis runs from -3, so the centre lies three steps in
// on all of them: 147 + 21 + 3 = 171.
constexpr int Centre = 49 * 3 + 7 * 3 + 3; // lattice point (0, 0, 0)
constexpr int PlusX = Centre + 49;         // lattice point (1, 0, 0)

// The box sets and player bodies are global and outlive a single test. They are built once for the
// suite, and after each test the sets are retired and the bodies removed, so that no test meets
// debris or players left by another.
class PhysicsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { InitializePhysics(); }
    void TearDown() override
    {
        for (int slot = 0; slot < BoxSetCount; ++slot)
            RetireBoxSet(slot);
        // The list names all players that exist, so an empty one removes every body.
        SyncPlayerBodies({});
    }
    static void Step(double seconds, double dt = 1.0 / 60)
    {
        // The small margin keeps rounding in the summed time from adding a step: 1 s at 1/60 s has
        // to give 60 steps, not 61.
        for (double t = 0; t < seconds - 1e-9; t += dt)
            StepPhysics(dt);
    }
    // Stops every box of a set, so that afterwards only the boxes a test pushes are moving.
    static void StillSet(int slot)
    {
        for (btRigidBody* body : BoxSets[static_cast<std::size_t>(slot)].bodies)
            SetBodyVelocity(body, {0, 0, 0});
    }
    // Builds a complete list holding one player without rotation. Syncing with it also drops the
    // body of any other player.
    static PlayerPoses At(int id, Float3 p)
    {
        return {{id, {Quaternion{0, 0, 0, 1}, Float4{p.x, p.y, p.z, 0}}}};
    }
};

TEST_F(PhysicsTest, SetsAreBuiltOnceWithTheirLatticeAndScales)
{
    btRigidBody* first = BoxSets[0].bodies[0];
    InitializePhysics(); // a second call builds nothing
    EXPECT_EQ(BoxSets[0].bodies[0], first);
    for (const BoxSet& set : BoxSets)
    {
        EXPECT_FALSE(set.active);
        for (const BoxRecord& r : set.records)
        {
            ASSERT_NE(set.bodies[0], nullptr);
            // The absolute value keeps the scale at 0.25 or more for either sign: 8.5 and -8.5
            // both give about 0.85.
            EXPECT_FLOAT_EQ(r.scale.x, std::fabs(r.r.x * 0.07058824f) + 0.25f);
            EXPECT_FLOAT_EQ(r.scaleMatrix.r[2].z, r.scale.z);
        }
    }
    EXPECT_EQ(BoxSets[0].records[PlusX].localPosition, (Float3{1, 0, 0}));
    EXPECT_EQ(BoxSets[0].records[0].localPosition, (Float3{-3, -3, -3}));
}

TEST_F(PhysicsTest, DebrisPassesThroughDebris)
{
    PlaceBoxSet(0, {100, 0, 0, 0});
    StillSet(0);
    BoxSet& set = BoxSets[0];
    // The two boxes start at x = 100 and 101 and fly toward each other. With the damping of the
    // wall test they end near 103.9 and 97.1, each past the other's start, which a collision would
    // prevent.
    SetBodyVelocity(set.bodies[Centre], {5, 0, 0});
    SetBodyVelocity(set.bodies[PlusX], {-5, 0, 0});
    Step(1.0);
    // Without contact each keeps its course, slowed only by damping.
    EXPECT_GT(BodyPosition(set.bodies[Centre]).x, 102.5f);
    EXPECT_LT(BodyPosition(set.bodies[PlusX]).x, 98.5f);
    EXPECT_NEAR(BodyPosition(set.bodies[Centre]).y, 0.0f, 1e-3f);
}

TEST_F(PhysicsTest, DebrisBouncesOffAWallLosingSpeedOnlyToDamping)
{
    PlaceBoxSet(1, {1040, 0, 0, 0});
    StillSet(1);
    btRigidBody* box = BoxSets[1].bodies[Centre];
    SetBodyVelocity(box, {30, 0, 0});
    float furthest = 0;
    for (int i = 0; i < 120; ++i)
    {
        StepPhysics(1.0 / 60);
        // The box is on its way back by the end, so its furthest point has to be noted while
        // stepping.
        furthest = std::max(furthest, BodyPosition(box).x);
    }
    const Float3 v = BodyVelocity(box);
    EXPECT_LT(v.x, 0.0f) << "turned back";
    // Two seconds of damping leave 30 x exp(-1), about 11.0, with 5 % allowed. A bounce that took
    // speed of its own would fall below that.
    EXPECT_NEAR(-v.x, 30.0f * std::exp(-0.5f * 2.0f), 30.0f * std::exp(-1.0f) * 0.05f);
    EXPECT_LT(furthest, 1050.0f);
    EXPECT_GT(furthest, 1048.5f) << "reached the wall at x = 1050";
}

TEST_F(PhysicsTest, ALaunchInheritsTheVelocityOfAMovingPlayerBody)
{
    SyncPlayerBodies(At(7, {0, 0, 0})); // made at (100, 0, 0)
    SyncPlayerBodies(At(7, {0, 0, 0}));
    // This step lets the body finish its jump from x = 100 to 0. Without it the jump would be part
    // of the measured velocity, instead of just the 1 unit in 1/60 s that makes 60 units/s.
    StepPhysics(1.0 / 60);
    SyncPlayerBodies(At(7, {1, 0, 0})); // 60 units/s along x
    StepPhysics(1.0 / 60);
    const BoxLaunch launch = LaunchBoxSet(2, {0, 0, 0, 0}, 7);
    EXPECT_TRUE(launch.valid);
    EXPECT_NEAR(launch.velocity.x, 60.0f, 0.01f);
    EXPECT_NEAR(launch.velocity.y, 0.0f, 0.01f);
    const BoxRecord& r = BoxSets[2].records[5];
    EXPECT_NEAR(BodyVelocity(BoxSets[2].bodies[5]).x, 60.0f + r.r.x, 0.01f);

    // Without a body: the boxes' own throws only, velocity 0.
    const BoxLaunch none = LaunchBoxSet(3, {0, 0, 0, 0}, 99);
    // False here means that no body with id 99 was found. The set is launched all the same, as its
    // active flag shows below.
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.velocity, (Float4{0, 0, 0, 0}));
    EXPECT_NEAR(BodyVelocity(BoxSets[3].bodies[5]).x, BoxSets[3].records[5].r.x, 0.01f);
    EXPECT_TRUE(BoxSets[3].active);
}

TEST_F(PhysicsTest, DebrisBouncesOffAPlayerBody)
{
    SyncPlayerBodies(At(3, {0, 0, 0}));
    SyncPlayerBodies(At(3, {0, 0, 0}));
    PlaceBoxSet(4, {-20, 0, 0, 0});
    StillSet(4);
    btRigidBody* box = BoxSets[4].bodies[Centre];
    SetBodyVelocity(box, {20, 0, 0});
    Step(1.5);
    // Damping slows a box but cannot turn it round, so a negative velocity proves the contact.
    // Without the body the box would still be moving forward, near x = 1.
    EXPECT_LT(BodyVelocity(box).x, 0.0f);
    EXPECT_LT(BodyPosition(box).x, -4.0f);
}

TEST_F(PhysicsTest, PlayersComeAndGoUpToOneHundredAndOneBodies)
{
    PlayerPoses many;
    for (int id = 1; id <= 102; ++id)
        many[id] = {Quaternion{0, 0, 0, 1}, Float4{static_cast<float>(id) * 10, 0, 0, 0}};
    SyncPlayerBodies(many);
    EXPECT_EQ(PlayerBodyCount(), 101u);
    EXPECT_FALSE(HasPlayerBody(102)) << "the 102nd gets none";
    SyncPlayerBodies(many); // and none the next frame either
    EXPECT_EQ(PlayerBodyCount(), 101u);

    many.erase(5);
    // One call takes the body from 5 and gives the room to 102, so removals have to come before
    // additions.
    SyncPlayerBodies(many);
    EXPECT_FALSE(HasPlayerBody(5)) << "a dropped player loses its body";
    EXPECT_TRUE(HasPlayerBody(102)) << "its room goes to the next";
}

TEST_F(PhysicsTest, ANonFinitePoseKeepsTheLastTarget)
{
    SyncPlayerBodies(At(9, {5, 0, 0}));
    SyncPlayerBodies(At(9, {5, 0, 0}));
    StepPhysics(1.0 / 60);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SyncPlayerBodies(At(9, {nan, 0, 0}));
    StepPhysics(1.0 / 60);
    // Here only the rotation is infinite. The pose is refused as a whole, or the body would move
    // to the finite position (1, 1, 1).
    SyncPlayerBodies(
        {{9, {Quaternion{0, 0, 0, std::numeric_limits<float>::infinity()}, Float4{1, 1, 1, 0}}}});
    StepPhysics(1.0 / 60);
    const Float3 p = BodyPosition(PlayerBody(9));
    EXPECT_EQ(p, (Float3{5, 0, 0}));
    // A finite pose is followed again.
    SyncPlayerBodies(At(9, {6, 0, 0}));
    StepPhysics(1.0 / 60);
    EXPECT_EQ(BodyPosition(PlayerBody(9)), (Float3{6, 0, 0}));
}

TEST_F(PhysicsTest, NothingStepsForZeroOrNegativeTimeAndUnknownSlotsAreRefused)
{
    PlaceBoxSet(5, {0, 0, 0, 0});
    StillSet(5);
    // The box has a velocity, so any time that did pass would show in its position.
    SetBodyVelocity(BoxSets[5].bodies[Centre], {10, 0, 0});
    StepPhysics(0);
    StepPhysics(-1);
    EXPECT_EQ(BodyPosition(BoxSets[5].bodies[Centre]), (Float3{0, 0, 0}));
    EXPECT_FALSE(LaunchBoxSet(10, {0, 0, 0, 0}, 0).valid);
    EXPECT_FALSE(LaunchBoxSet(-1, {0, 0, 0, 0}, 0).valid);
}
} // namespace
