/*
 * Steps QRXCockpit::FlightStep through hand-built input and checks speed, power, braking, boost,
 * guns, the arena limits and exact replay. Input packs key and mouse codes into an InputState,
 * OpenSpace supplies a fresh cockpit, and CruiseDistance joins the two into a timed flight. The
 * cockpit carries its state from one step to the next, so the order of steps within a test
 * matters: a press has to be stepped before its release.
 */
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/World/Cockpit.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Core/World/Tunnel.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace QRX::Math;

namespace
{
// Left-out arguments mean no input of that kind. The block's own frame time stays 0 because the
// tests pass the step length to FlightStep separately.
InputState Input(std::vector<std::uint8_t> held = {}, std::vector<std::uint8_t> pressed = {},
                 std::vector<std::uint8_t> released = {}, std::int16_t dx = 0, std::int16_t dy = 0)
{
    InputState in;
    in.block = {std::move(held), std::move(pressed), std::move(released), dx, dy, 0, 0.0f};
    // The flags and the mouse movement are filled from the block, so this has to follow the
    // assignment above.
    in.ExpandFlags();
    return in;
}

// A cockpit in open space, far from every tunnel and wall, facing +z.
QRXCockpit OpenSpace()
{
    QRXCockpit c;
    c.SetPose({QuaternionIdentity(), {300.0f, 300.0f, 0.0f}, false, 0}, false);
    return c;
}

// Taps boost (thrust factor 1), then cruises for `seconds` at frames of `dt`.
float CruiseDistance(float dt, float seconds, const ShipModel& ship)
{
    QRXCockpit c = OpenSpace();
    const Float3 start = c.position;
    c.FlightStep(dt, Input({}, {MouseBoost}), ship);
    c.FlightStep(dt, Input({}, {}, {MouseBoost}), ship);
    // The press and the release have already used two frames: 3 s at 1/480 s are 1440 frames, so
    // 1438 remain.
    const int frames = static_cast<int>(std::lround(seconds / dt)) - 2;
    for (int i = 0; i < frames; ++i)
        c.FlightStep(dt, Input(), ship);
    return Length(c.position - start);
}
} // namespace

TEST(Flight, DistancePerSecondDoesNotDependOnTheFrameLength)
{
    const ShipModel& ship = ShipModelFor(2);
    const float reference = CruiseDistance(1.0f / 480.0f, 3.0f, ship);
    // A ship that never moved would agree with itself at any frame length, so the reference has to
    // be a real distance.
    EXPECT_GT(reference, 50.0f);
    for (const float dt : {1.0f / 240.0f, 1.0f / 120.0f, 1.0f / 1000.0f})
        EXPECT_NEAR(CruiseDistance(dt, 3.0f, ship), reference, reference * 0.02f) << dt;
}

TEST(Flight, FirstStepSetsPowerFromTheShipSpeed)
{
    for (std::uint8_t type = 0; type < 5; ++type)
    {
        QRXCockpit c = OpenSpace();
        c.FlightStep(1.0f / 480.0f, Input(), ShipModelFor(type));
        EXPECT_FLOAT_EQ(c.state.power, 10000.0f / ShipModelFor(type).speed) << int(type);
        EXPECT_EQ(c.state.started, 1);
    }
    EXPECT_FLOAT_EQ(10000.0f / ShipModelFor(0).speed, 500.0f);
}

TEST(Flight, BrakingReversesThrustUntilTheShipStops)
{
    const ShipModel& ship = ShipModelFor(2);
    QRXCockpit c = OpenSpace();
    const float dt = 1.0f / 480.0f;
    c.FlightStep(dt, Input({}, {MouseBoost}), ship);
    c.FlightStep(dt, Input({}, {}, {MouseBoost}), ship);
    for (int i = 0; i < 480; ++i)
        c.FlightStep(dt, Input(), ship);
    // Without forward motion the loop below would end at once and prove nothing about braking.
    ASSERT_GT(c.state.forwardVelocity, 0.0f);

    c.FlightStep(dt, Input({KeyBrake}, {MouseBrake}), ship);
    EXPECT_LT(c.state.thrustFactor, -1.0f); // exp((t + 1.15)^2) x 1.15 x ..., against the motion
    int frames = 0;
    // The product is positive while both velocities have the same sign, so the loop ends when the
    // ship has stopped or turned. The cap of 4800 frames, 10 s, keeps a ship that never stops from
    // hanging the test.
    while (c.state.brakeVelocity * c.state.forwardVelocity > 0.0001f && frames < 4800)
    {
        c.FlightStep(dt, Input({KeyBrake}), ship);
        ++frames;
    }
    ASSERT_LT(frames, 4800);
    c.FlightStep(dt, Input({KeyBrake}), ship);
    EXPECT_EQ(c.state.thrustFactor, 0.0f); // stopped or reversed: no more brake thrust
    c.FlightStep(dt, Input({}, {}, {MouseBrake}), ship);
    EXPECT_EQ(c.state.braking, 0);
}

TEST(Flight, BoostCostsPowerAndFliesFarther)
{
    const ShipModel& ship = ShipModelFor(4);
    const float dt = 1.0f / 480.0f;
    QRXCockpit cruise = OpenSpace(), boost = OpenSpace();
    // Both cockpits get the same press. Only cruise then gets the release, so the held boost is
    // what sets them apart.
    for (QRXCockpit* c : {&cruise, &boost})
        c->FlightStep(dt, Input({}, {MouseBoost}), ship);
    cruise.FlightStep(dt, Input({}, {}, {MouseBoost}), ship);
    // Read after the press, so the comparison below covers only the second of held boost.
    const float power = boost.state.power;
    for (int i = 0; i < 480; ++i)
    {
        cruise.FlightStep(dt, Input(), ship);
        boost.FlightStep(dt, Input({KeyBoost}), ship);
    }
    EXPECT_LT(boost.state.power, power);
    EXPECT_GT(boost.position.z, cruise.position.z + 10.0f);

    // Out of power the boost ends.
    boost.state.power = 0.0f;
    boost.FlightStep(dt, Input({KeyBoost}), ship);
    EXPECT_EQ(boost.state.boosting, 0);
}

TEST(Flight, GunsFireWhileOneIsFreeAndBelowTheShipsCount)
{
    const float dt = 1.0f / 480.0f;
    {
        QRXCockpit c = OpenSpace();
        const ShipModel& one = ShipModelFor(0); // one gun
        EXPECT_TRUE(c.FlightStep(dt, Input({}, {MouseShoot}), one));
        // The step that fires already takes its own dt off the 2 s.
        EXPECT_FLOAT_EQ(c.state.shotTimer, 2.0f - dt);
        EXPECT_FALSE(c.FlightStep(dt, Input({}, {MouseShoot}), one)); // the gun cools down
        for (int i = 0; i < 240; ++i)
            c.FlightStep(dt, Input(), one);
        EXPECT_TRUE(c.FlightStep(dt, Input({}, {MouseShoot}), one)); // 0.475 s later
    }
    {
        QRXCockpit c = OpenSpace();
        const ShipModel& four = ShipModelFor(3); // four guns
        // The shots come in successive steps, so a gun that is cooling down does not hold back the
        // others.
        for (int shot = 0; shot < 4; ++shot)
            EXPECT_TRUE(c.FlightStep(dt, Input({}, {MouseShoot}), four)) << shot;
        EXPECT_FALSE(c.FlightStep(dt, Input({}, {MouseShoot}), four)); // all four busy
    }
}

TEST(Flight, PositionStaysInsideTheArenaBox)
{
    QRXCockpit c;
    // Each coordinate is limited by itself: 5000 becomes 1048, -5000 becomes -1048, and 1047 is
    // kept.
    c.SetPose({QuaternionIdentity(), {5000.0f, -5000.0f, 1047.0f}, false, 0}, false);
    EXPECT_EQ(c.position, (Float3{1048.0f, -1048.0f, 1047.0f}));
    // The motion is written straight into the state. The identity orientation faces +z and z
    // starts one unit below its limit, so the ship pushes against that side.
    c.state.forwardVelocity = 500.0f;
    c.state.started = 1;
    c.state.frameUnits = 1.0f;
    c.state.thrustFactor = 1.0f;
    for (int i = 0; i < 10; ++i)
    {
        c.FlightStep(1.0f / 480.0f, Input(), ShipModelFor(4));
        EXPECT_LE(std::fabs(c.position.x), 1048.0f);
        EXPECT_LE(std::fabs(c.position.y), 1048.0f);
        EXPECT_LE(std::fabs(c.position.z), 1048.0f);
    }
}

TEST(Flight, AFrameTimeThatIsNotPositiveAndFiniteDoesNothing)
{
    QRXCockpit c = OpenSpace();
    c.FlightStep(1.0f / 480.0f, Input({}, {MouseBoost}), ShipModelFor(2));
    const auto before = c.StateBytes();
    const Float3 position = c.position;
    for (const float dt : {0.0f, -0.01f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        // Boost, a shot and mouse movement are all requested, so a step that handled its input
        // before checking dt would change the state or return true.
        EXPECT_FALSE(c.FlightStep(dt, Input({KeyBoost}, {MouseShoot}, {}, 40, 40), ShipModelFor(2))) << dt;
        EXPECT_EQ(c.StateBytes(), before) << dt;
        EXPECT_EQ(c.position, position) << dt;
    }
}

TEST(Flight, ReplayingTheSameBlocksReachesTheSameStateBitForBit)
{
    const ShipModel& ship = ShipModelFor(1);
    std::vector<InputBlock> blocks;
    for (int i = 0; i < 2000; ++i)
    {
        InputBlock b;
        b.frameTime = (i % 7 == 0) ? 1.0f / 144.0f : 1.0f / 480.0f;
        if (i == 1) b.pressed = {MouseBoost};
        if (i > 100 && i < 300) b.held = {KeyBoost, RollLeft};
        if (i == 300) b.released = {MouseBoost};
        // Appended, so that a shot would not replace a boost press in the same block. The
        // multiples of 97 below 2000 give 21 shot requests.
        if (i % 97 == 0) b.pressed.push_back(MouseShoot);
        b.mouseDx = static_cast<std::int16_t>((i % 11) - 5);
        b.mouseDy = static_cast<std::int16_t>((i % 5) - 2);
        blocks.push_back(b);
    }
    QRXCockpit first;
    first.SpawnAt(3, 0.0);
    QRXCockpit second;
    second.TakeState(first.StateBytes());
    second.SpawnAt(3, 0.0);
    int shots[2] = {0, 0};
    // The first cockpit plays the whole list before the second starts, so flight state kept
    // outside the cockpit could show up as a difference.
    for (QRXCockpit* c : {&first, &second})
        for (const InputBlock& b : blocks)
        {
            InputState in;
            in.block = b;
            in.ExpandFlags();
            shots[c == &second] += c->FlightStep(b.frameTime, in, ship);
        }
    EXPECT_EQ(first.StateBytes(), second.StateBytes());
    EXPECT_EQ(first.orientation, second.orientation);
    EXPECT_EQ(shots[0], shots[1]);
    EXPECT_GT(shots[0], 0);
    // The live orientation has to be exactly what the packed state unpacks to. If it kept more
    // precision than the bytes, a cockpit restored from them would drift away from the original.
    EXPECT_EQ(first.orientation, UnpackQuaternion(first.state.packedOrientation));
}

TEST(Flight, MouseTotalCountsAbsoluteMovement)
{
    QRXCockpit c = OpenSpace();
    c.FlightStep(1.0f / 480.0f, Input({}, {}, {}, -7, 3), ShipModelFor(2));
    c.FlightStep(1.0f / 480.0f, Input({}, {}, {}, 2, 0), ShipModelFor(2));
    // 7 + 3 + 2 + 0 = 12, where a signed sum would give -2.
    EXPECT_EQ(c.mouseTotal, 12);
}
