/*
 * Checks the maths helpers: random draws, normal quantiles, easing curves, packed quaternions,
 * rotations between directions and the arena's wall table. Most expectations are worked out by
 * hand or rebuilt from the formula, so they pin bit layouts, argument order and edge cases as well
 * as rough results. The random draws share the global RandomEngine, so the tests that use it seed
 * it first. The wall test also refills the global ArenaWalls and reads it through the reference
 * that the builder returns.
 */
#include "Core/QRXMath.h"
#include "Core/StartupTables.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace QRX::Math;

namespace
{
// A tolerance of 0 asks for equal components, though 0 and -0 still match.
void ExpectNear(Float4 actual, Float4 expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
    EXPECT_NEAR(actual.w, expected.w, tolerance);
}

void ExpectNear(Float3 actual, Float3 expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Field 0 sits in bits 40 to 59, field 1 in bits 20 to 39 and field 2 in bits 0 to 19.
std::uint32_t Field(std::uint64_t packed, int index)
{
    return static_cast<std::uint32_t>((packed >> (40 - 20 * index)) & 0xFFFFF);
}
} // namespace

TEST(RandomDraws, UseTwoEngineWordsPerUniformDraw)
{
    RandomEngine.seed(12345);
    // The copy replays the engine's words. Comparing the engines at the end proves that the draw
    // used exactly two of them.
    std::mt19937 copy = RandomEngine;
    const double d0 = copy();
    const double d1 = copy();
    // The first word is the low half and the second the high half of a 64-bit number, divided by
    // 2^64.
    const double u = (d0 + d1 * 4294967296.0) / 18446744073709551616.0;
    EXPECT_DOUBLE_EQ(RandomUniform(10.0, 20.0), u * 10.0 + 10.0);
    EXPECT_EQ(RandomEngine, copy);
}

TEST(RandomDraws, StayInRangeAndHaveTheirMoments)
{
    RandomEngine.seed(2024);
    constexpr int n = 20000;
    double sum = 0.0, sumSquares = 0.0;
    int heads = 0;
    for (int i = 0; i < n; ++i)
    {
        const double u = RandomUniform(-1.0, 3.0);
        ASSERT_GE(u, -1.0);
        ASSERT_LT(u, 3.0);
        const double x = RandomNormal(5.0, 2.0);
        sum += x;
        sumSquares += x * x;
        heads += RandomCoinFlip() ? 1 : 0;
    }
    const double mean = sum / n;
    const double sd = std::sqrt(sumSquares / n - mean * mean);
    // The mean of 20000 draws with deviation 2 has a standard error of about 0.014, so 0.05 leaves
    // over three of them.
    EXPECT_NEAR(mean, 5.0, 0.05);
    EXPECT_NEAR(sd, 2.0, 0.05);
    // The number of heads has a standard deviation of about 71, so 300 is a little over four.
    EXPECT_NEAR(heads, n / 2, 300);
}

TEST(RandomDraws, UniformDrawStaysBelowOne)
{
    EXPECT_EQ(UniformFromWords(0, 0), 0.0);
    EXPECT_EQ(UniformFromWords(0, 0x80000000u), 0.5);
    // These words sum to 2^64 once rounded to a double.
    EXPECT_LT(UniformFromWords(0xFFFFFFFFu, 0xFFFFFFFFu), 1.0);
    // The sum is 2^64 - 1024, halfway between two neighbouring doubles, and the tie rounds up to
    // 2^64. It is the smallest low word for which this happens, so the draw has to be held below
    // one explicitly.
    EXPECT_LT(UniformFromWords(0xFFFFFC00u, 0xFFFFFFFFu), 1.0);
}

// The percentile is the share of values above the result, so a high one lies below the mean: 95
// with mean 4 and deviation 0.5 gives about 3.18.
TEST(NormalAtPercentile, QuantilesOfTheStandardNormal)
{
    const struct
    {
        double percentile;
        double expected;
    } cases[] = {{50, 0.0}, {95, -1.6449}, {5, 1.6449}, {84.1345, -1.0}, {2.5, 1.96}, {99.9, -3.0902}};
    for (const auto& c : cases)
        EXPECT_NEAR(NormalAtPercentile(c.percentile, 0.0, 1.0), c.expected, 5e-4) << c.percentile;
    EXPECT_NEAR(NormalAtPercentile(95, 4.0, 0.5), 4.0 - 0.5 * 1.6449, 5e-4);
    // The quantile is infinite at 0 and 100 and undefined beyond them; the mean comes back
    // instead.
    for (double outside : {0.0, 100.0, -3.0, 130.0})
        EXPECT_EQ(NormalAtPercentile(outside, 4.25, 1.0), 4.25) << outside;
}

TEST(Easing, EaseOutBackOvershootsAndLands)
{
    // The arguments are elapsed time, start value, change and duration, so the curve ends at 10 +
    // 5 = 15.
    EXPECT_FLOAT_EQ(EaseOutBack(0.0f, 10.0f, 5.0f, 2.0f), 10.0f);
    EXPECT_FLOAT_EQ(EaseOutBack(2.0f, 10.0f, 5.0f, 2.0f), 15.0f);
    // Half way: u = -0.5, 0.25 * (1.70158 - 1.35079) + 1 = 1.0876975.
    EXPECT_NEAR(EaseOutBack(1.0f, 10.0f, 5.0f, 2.0f), 10.0f + 5.0f * 1.0876975f, 1e-5f);
    // At 1.6 of 2 the curve is at about 1.046, past its target, before it falls back to 1.
    EXPECT_GT(EaseOutBack(1.6f, 0.0f, 1.0f, 2.0f), 1.0f);
}

TEST(Easing, TweenPassesTimeAndChange)
{
    EXPECT_FLOAT_EQ(Tween(3.0f, 3.0f, 5.0f, 1.0f, 4.0f, EaseOutBack), 1.0f);
    EXPECT_FLOAT_EQ(Tween(5.0f, 3.0f, 5.0f, 1.0f, 4.0f, EaseOutBack), 4.0f);
    float seen[4] = {};
    // EasingFunction takes its arguments by reference, so the recorder has to as well.
    const EasingFunction record = [&](float& t, float& b, float& c, float& d)
    {
        seen[0] = t, seen[1] = b, seen[2] = c, seen[3] = d;
        return 7.0f;
    };
    EXPECT_EQ(Tween(9.0f, 3.0f, 5.0f, 1.0f, 4.0f, record), 7.0f);
    // The elapsed time is 9 - 3 = 6 although the tween lasts only 5 - 3 = 2, so an easing function
    // must cope with times past its end.
    EXPECT_EQ(seen[0], 6.0f) << "time is not clamped";
    EXPECT_EQ(seen[1], 1.0f);
    EXPECT_EQ(seen[2], 3.0f);
    EXPECT_EQ(seen[3], 2.0f);
    EXPECT_THROW(Tween(0, 0, 1, 0, 1, EasingFunction{}), std::bad_function_call);
}

TEST(Easing, BlinkAndLerp)
{
    // The light goes off between 1.19 and 1.3 and is on again by 1.6; a time before zero counts as
    // on.
    const struct
    {
        float t;
        bool on;
    } blinks[] = {{0.0f, true}, {1.19f, true}, {1.3f, false}, {1.6f, true}, {2.8f, false}, {-0.1f, true}};
    for (const auto& b : blinks)
        EXPECT_EQ(BlinkOn(b.t), b.on) << b.t;

    EXPECT_EQ(LerpClamped(2.0f, 4.0f, 1.5f), 4.0);
    EXPECT_EQ(LerpClamped(2.0f, 4.0f, -1.0f), 2.0);
    EXPECT_EQ(LerpClamped(2.0f, 4.0f, 0.25f), 2.5);
    // 0.1f widened to double is not 0.1, so the expected value is widened in the same way.
    EXPECT_EQ(LerpClamped(0.0f, 1.0f, 0.1f), static_cast<double>(0.1f)) << "computed in double";
}

TEST(PackedQuaternion, IdentityAndItsNegationPackAlike)
{
    const std::uint64_t packed = PackQuaternion({0, 0, 0, 1});
    // The top two bits name the component left out, here w with index 3, and the next two stay
    // zero.
    EXPECT_EQ(packed >> 62, 3u);
    EXPECT_EQ((packed >> 60) & 3u, 0u);
    // Zero lies in the middle of the range: 0.5 * 1048575 = 524287.5, which rounds up to 524288.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Field(packed, i), 524288u);
    // q and -q are the same rotation. The sign is flipped so that the omitted component is
    // positive and can be rebuilt without a sign bit.
    EXPECT_EQ(PackQuaternion({0, 0, 0, -1}), packed);
    ExpectNear(UnpackQuaternion(packed), {0, 0, 0, 1}, 1e-6f);
}

TEST(PackedQuaternion, FirstLargestComponentWins)
{
    const std::uint64_t packed = PackQuaternion({0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_EQ(packed >> 62, 0u);
    // Maps -QuaternionRange..QuaternionRange onto 0..1048575, in float like the values being
    // packed.
    const auto expected =
        static_cast<std::uint32_t>(std::round((0.5f + QuaternionRange) / (2 * QuaternionRange) * 1048575.0f));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Field(packed, i), expected);
    // Components compare by magnitude, and on a tie the lowest index wins.
    EXPECT_EQ(PackQuaternion({0.5f, -0.5f, 0.5f, 0.5f}) >> 62, 0u);
    EXPECT_EQ(PackQuaternion({0.1f, -0.9f, 0.3f, 0.3f}) >> 62, 1u);
    // Negative largest: everything flips, so y's field is for +0.5.
    const std::uint64_t flipped = PackQuaternion({-0.5f, -0.5f, 0.5f, -0.5f});
    EXPECT_EQ(Field(flipped, 0), expected);
}

TEST(PackedQuaternion, RoundTripsUnitQuaternions)
{
    std::mt19937 engine(7);
    std::normal_distribution<float> normal;
    for (int i = 0; i < 2000; ++i)
    {
        const Quaternion q =
            Normalize(Quaternion{normal(engine), normal(engine), normal(engine), normal(engine)});
        const Quaternion back = UnpackQuaternion(PackQuaternion(q));
        // Same rotation: q or -q.
        const float sign = Dot(q, back) < 0.0f ? -1.0f : 1.0f;
        // A field is off by at most about 0.7e-6, half a step. The rebuilt component can collect
        // the error of all three, about 2e-6, so 5e-6 leaves room for float rounding.
        ExpectNear(back * sign, q, 5e-6f);
    }
}

TEST(PackedQuaternion, MalformedDataGivesNan)
{
    // Three fields at their maximum: their squares sum to 1.5.
    const std::uint64_t packed = (3ull << 62) | (0xFFFFFull << 40) | (0xFFFFFull << 20) | 0xFFFFFull;
    // The omitted w would be the root of 1 - 1.5. Nothing clamps it, so whoever unpacks foreign
    // data has to expect NaN.
    EXPECT_TRUE(std::isnan(UnpackQuaternion(packed).w));
}

TEST(QuaternionFromTo, CoversParallelOppositeAndGeneralCases)
{
    ExpectNear(QuaternionFromTo({1, 0, 0}, {1, 0, 0}), {0, 0, 0, 1}, 0);
    // Opposite directions have a zero cross product and so give no axis; a half turn about some
    // perpendicular axis has to be chosen.
    ExpectNear(QuaternionFromTo({1, 0, 0}, {-1, 0, 0}), {0, 0, 1, 0}, 1e-7f);
    ExpectNear(QuaternionFromTo({0, 0, 1}, {0, 0, -1}), {0, 1, 0, 0}, 0);

    const Float3 from{0.6f, 0.0f, 0.8f};
    const Quaternion half = QuaternionFromTo(from, -from);
    // A half turn has w = cos(90°) = 0, and its axis must be of unit length and perpendicular to
    // the start.
    EXPECT_EQ(half.w, 0.0f);
    EXPECT_NEAR(Length(XYZ(half)), 1.0f, 1e-6f);
    EXPECT_NEAR(Dot(XYZ(half), from), 0.0f, 1e-6f);
    ExpectNear(Vector3Rotate(from, half), -from, 1e-6f);

    const Float3 to = Normalize(Float3{0.0f, 1.0f, 1.0f});
    const Quaternion q = QuaternionFromTo({1, 0, 0}, to);
    EXPECT_NEAR(Length(q), 1.0f, 1e-6f);
    ExpectNear(Vector3Rotate({1, 0, 0}, q), to, 1e-6f);
}

TEST(ArenaWalls, SixInwardWallsInOrder)
{
    const auto& walls = BuildArenaWalls();
    ASSERT_EQ(walls.size(), 6u);
    EXPECT_EQ(&walls, &ArenaWalls);
    // The names give the direction of the inward normal, not the wall's position: "-z" stands at z
    // = +1050 and faces the origin.
    const struct
    {
        const char* name;
        Float3 normal;
        Float3 colour;
    } expected[] = {
        {"-z", {0, 0, -1}, XYZ(WallColours[0])}, {"+z", {0, 0, 1}, XYZ(WallColours[0])},
        {"+y", {0, 1, 0}, XYZ(WallColours[2])},  {"-y", {0, -1, 0}, XYZ(WallColours[2])},
        {"-x", {-1, 0, 0}, XYZ(WallColours[1])}, {"+x", {1, 0, 0}, XYZ(WallColours[1])},
    };
    for (std::size_t i = 0; i < walls.size(); ++i)
    {
        const ArenaWall& wall = walls[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(wall.name, e.name);
        // Twice 1050 plus 1, so each square reaches half a unit past the point where it meets its
        // neighbour.
        EXPECT_EQ(wall.size, 2101.0);
        EXPECT_EQ(wall.centre, e.normal * -1050.0f);
        EXPECT_EQ(wall.colour, e.colour);
        EXPECT_EQ(wall.colour2, e.colour);
        // The plane gives the signed distance to the wall, positive inside: the centre, at -1050
        // along the normal, yields -1050 + 1050 = 0.
        EXPECT_EQ(wall.plane, (Float4{e.normal.x, e.normal.y, e.normal.z, 1050.0f}));
        // The origin is inside, 1050 from every wall.
        EXPECT_FLOAT_EQ(Dot(wall.plane, Float4{0, 0, 0, 1}), 1050.0f);
        // Local +y is the normal scaled by the size; the local square lies on the wall.
        ExpectNear(Vector3TransformNormal({0, 1, 0}, wall.world), e.normal * 2101.0f, 1e-3f);
        ExpectNear(XYZ(Vector3Transform({0, 0, 0}, wall.world)), wall.centre, 1e-3f);
        for (Float3 corner : {Float3{0.5f, 0, 0.5f}, Float3{-0.5f, 0, 0.5f}, Float3{0.5f, 0, -0.5f}})
        {
            const Float3 p = XYZ(Vector3Transform(corner, wall.world));
            EXPECT_NEAR(Dot(wall.plane, Float4{p.x, p.y, p.z, 1}), 0.0f, 1e-2f);
            // A corner is half a side away along both local axes, so its distance from the centre
            // is the size times the root of 0.5.
            EXPECT_NEAR(Length(p - wall.centre), 2101.0f * std::sqrt(0.5f), 1e-1f);
        }
    }
    BuildArenaWalls();
    EXPECT_EQ(ArenaWalls.size(), 6u) << "refilled, not appended";
}
