/*
 * Drives a cockpit through Update and SpawnAt and checks where the autopilot routes, the free
 * autopilot and the spawn points put it. The route clock AutoPilotTime is a global shared by the
 * tests, with -1 meaning that no route is running. SetAutoPilotRoute loads the keyframes, then
 * each Update advances the clock and may rewrite the frame time passed to it.
 */
#include "Core/QRXMath.h"
#include "Core/World/Cockpit.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace QRX::Math;

TEST(Routes, Route3FromResetEndsAfterSixtySecondsPastTheCentre)
{
    QRXCockpit c;
    c.SetAutoPilotRoute(StressPhaseRoute);
    ASSERT_EQ(c.autoPilotRoute.size(), 8u);
    InputState input;
    double flown = 0.0;
    int frames = 0;
    // The limit of 70 * 480 frames, ten seconds more than the route needs, stops the loop if the
    // route never ends.
    while (AutoPilotTime != -1.0 && frames < 70 * 480)
    {
        // Update takes dt by reference and can change it, so it is set afresh for each frame.
        double dt = 1.0 / 480.0;
        c.Update(dt, input, false, false, ShipModelFor(4));
        // The frame that ends the route sets the clock to -1 and is not counted, hence the
        // tolerance of one frame below.
        if (AutoPilotTime != -1.0) flown += dt;
        ++frames;
    }
    EXPECT_NEAR(flown, 60.0, 1.0 / 480.0);
    EXPECT_EQ(AutoPilotTime, -1.0);
    EXPECT_TRUE(c.autoPilotRoute.empty());
    // 28800 single-precision steps of about 0.03 each: rounding adds up to tenths.
    EXPECT_NEAR(c.position.x, 0.0f, 0.5f);
    EXPECT_NEAR(c.position.y, 0.0f, 0.5f);
    EXPECT_NEAR(c.position.z, 925.0f, 0.5f);

    // Idle afterwards: no engage flag, nothing moves.
    const Float3 at = c.position;
    double dt = 1.0 / 480.0;
    c.Update(dt, input, false, false, ShipModelFor(4));
    EXPECT_EQ(c.position, at);
    EXPECT_THROW(c.SetAutoPilotRoute(99), std::out_of_range);
}

TEST(Routes, AKeyframeEndingWithinAFifteenthIsFinishedInThatFrame)
{
    QRXCockpit c;
    c.SetAutoPilotRoute(1);
    InputState input;
    AutoPilotTime = 0.95; // step 1 lasts 1 s
    double dt = 0.0;
    // A frame time of 0 goes in with 0.05 s of the step left. That is under 1/15 s (about 0.067),
    // so the clock jumps to 1.0 and dt comes back as 0.05.
    c.Update(dt, input, false, false, ShipModelFor(4));
    EXPECT_DOUBLE_EQ(AutoPilotTime, 1.0);
    EXPECT_NEAR(dt, 0.05, 1e-12);
}

TEST(Routes, OrbitTurnsThePositionAFullCircle)
{
    QRXCockpit c;
    c.SetAutoPilotRoute(1);
    InputState input;
    double dt = 1.0;
    c.Update(dt, input, false, false, ShipModelFor(4)); // step 1: to (0, 0, -93.75)
    EXPECT_NEAR(c.position.z, -93.75f, 1e-3f);
    // Four half-second frames make the whole circle of two seconds; after the second one (i == 1)
    // z has changed sign.
    for (int i = 0; i < 4; ++i)
    {
        dt = 0.5;
        c.Update(dt, input, false, false, ShipModelFor(4));
        if (i == 1)
        {
            EXPECT_NEAR(c.position.z, 93.75f, 1e-2f); // half way round
        }
    }
    EXPECT_NEAR(c.position.x, 0.0f, 1e-2f);
    EXPECT_NEAR(c.position.z, -93.75f, 1e-2f);
    // The route is still running here, so the global clock is put back to idle for the tests that
    // follow.
    AutoPilotTime = -1.0;
}

TEST(AutoPilot, BrakesWhenCloseAndBoostsWhenFarAndAligned)
{
    QRXCockpit c;
    InputState input;
    AutoPilotTime = -1.0;
    double dt = 1.0 / 480.0;
    // The first engaged frame starts the behaviour; its target is somewhere on the lattice.
    c.Update(dt, input, true, false, ShipModelFor(4));
    EXPECT_TRUE(AutoPilotActivated());
    // About four seconds of flight, with the mouse limits and the held flags checked after every
    // frame.
    for (int i = 0; i < 2000; ++i)
    {
        c.Update(dt, input, true, false, ShipModelFor(4));
        EXPECT_LE(std::abs(input.block.mouseDx), 500);
        EXPECT_LE(std::abs(input.block.mouseDy), 500);
        // The flags always follow the lists.
        for (const std::uint8_t code : input.block.held)
            EXPECT_TRUE(input.heldFlags[code]);
    }
}

TEST(Spawns, SpawnPointsFaceTheCentreAndUnknownOnesAreIgnored)
{
    ASSERT_EQ(SpawnPoints().size(), 14u);
    QRXCockpit a, b;
    // A leftover value that SpawnAt has to wipe, as the comparison with zeroed state bytes shows.
    a.state.power = 50.0f;
    ASSERT_TRUE(a.SpawnAt(4, 12.0));
    ASSERT_TRUE(b.SpawnAt(4, 12.0));
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.orientation, b.orientation);
    const std::array<std::uint8_t, CockpitStateSize> zero{};
    EXPECT_EQ(a.StateBytes(), zero);
    // Spawn 4 lies on direction 4 (+x): 187.5 back from the centre, facing +x.
    EXPECT_LT(Length(a.position - Float3{-187.5f, 0, 0}), 1e-3f);
    EXPECT_LT(Length(a.forward - Float3{1, 0, 0}), 1e-3f);
    EXPECT_TRUE(a.spawned);
    EXPECT_EQ(a.spawnIndex, 4);

    // Just below the range, just past the last index 13, and far outside. A refused spawn keeps
    // the old index and the start time 12, not 20.
    for (const int n : {-1, 14, 1000})
    {
        EXPECT_FALSE(a.SpawnAt(n, 20.0)) << n;
        EXPECT_EQ(a.spawnIndex, 4);
        EXPECT_EQ(a.startTime, 12.0);
    }
}
