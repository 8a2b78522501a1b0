/*
 * Checks the vector, quaternion and matrix helpers against values worked by hand: normalizing at
 * its extremes, the sense of the cross product, and the direction and order of rotations. Quarter
 * turns of unit axes land on another axis, so a wrong sign or swapped operands shows at once.
 * Results that come out without rounding are compared exactly, the others through ExpectNear.
 */
#include "Platform/Math.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

using namespace QRX::Math;

namespace
{
constexpr float HalfPi = std::numbers::pi_v<float> / 2;

void ExpectNear(Float3 actual, Float3 expected, float tolerance = 1e-6f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}
} // namespace

TEST(Math, NormalizeZeroGivesZeroAndInfinityGivesNan)
{
    EXPECT_EQ(Normalize(Float3{}), Float3{});
    EXPECT_EQ(Normalize(Float4{}), Float4{});
    ExpectNear(Normalize(Float3{3, 0, 4}), {0.6f, 0, 0.8f});
    const float big = std::numeric_limits<float>::max();
    // The squares overflow to infinity. Dividing by an infinite length would give 0 in each part,
    // but NaN is required in all four, even in the two that were 0.
    const Float4 q = Normalize(Float4{big, big, 0, 0});
    EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y) && std::isnan(q.z) && std::isnan(q.w));
}

TEST(Math, CrossFollowsTheAxes)
{
    EXPECT_EQ(Cross({1, 0, 0}, {0, 1, 0}), (Float3{0, 0, 1}));
    EXPECT_EQ(Cross({0, 1, 0}, {0, 0, 1}), (Float3{1, 0, 0}));
    EXPECT_EQ(Dot(Float3{1, 2, 3}, Float3{4, 5, 6}), 32.0f);
}

TEST(Math, RotationsAgreeOnDirection)
{
    // About +x by a quarter turn, +y goes to +z; about +y, +z goes to +x.
    const struct
    {
        Float3 axis;
        Float3 from;
        Float3 to;
    } cases[] = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                 {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
                 {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};
    for (const auto& c : cases)
    {
        const Quaternion q = QuaternionRotationNormal(c.axis, HalfPi);
        ExpectNear(Vector3Rotate(c.from, q), c.to);
        ExpectNear(Vector3TransformNormal(c.from, MatrixRotationQuaternion(q)), c.to);
        ExpectNear(Vector3TransformNormal(c.from, MatrixRotationNormal(c.axis, HalfPi)), c.to);
        // The axis is three units long here, so this function has to normalize it itself.
        ExpectNear(Vector3TransformNormal(c.from, MatrixRotationAxis(c.axis * 3.0f, HalfPi)), c.to);
    }
}

TEST(Math, MultiplicationAppliesTheLeftOperandFirst)
{
    const Quaternion aboutX = QuaternionRotationNormal({1, 0, 0}, HalfPi);
    const Quaternion aboutY = QuaternionRotationNormal({0, 1, 0}, HalfPi);
    // +y -> +z about x, then +z -> +x about y.
    ExpectNear(Vector3Rotate({0, 1, 0}, QuaternionMultiply(aboutX, aboutY)), {1, 0, 0});

    const Matrix world =
        MatrixScaling(2, 2, 2) * MatrixRotationQuaternion(aboutX) * MatrixTranslation(10, 0, 0);
    // (0, 1, 0) is scaled to (0, 2, 0), turned to (0, 0, 2) and then moved to (10, 0, 2).
    ExpectNear(Vector3TransformCoord({0, 1, 0}, world), {10, 0, 2});
    const Float4 p = Vector3Transform({0, 1, 0}, world);
    EXPECT_FLOAT_EQ(p.w, 1.0f);
    // A direction takes the scale and the turn but not the move.
    ExpectNear(Vector3TransformNormal({0, 1, 0}, world), {0, 0, 2});
    EXPECT_EQ(MatrixMultiply(world, MatrixIdentity()), world);
    EXPECT_EQ(MatrixTranspose(MatrixTranspose(world)), world);
}
