/*
 * Supplies random draws, easing curves, compact storage of rotations and the walls that bound the
 * arena. Two random sources run side by side: a Mersenne Twister behind the uniform and normal
 * draws, and a small reseedable generator behind the coin flip, so seeding the second leaves the
 * first untouched. Quaternion packing and unpacking share one bit layout and must change together.
 * The walls live in a global list that is rebuilt whole.
 */
#include "Core/QRXMath.h"

#include "Core/StartupTables.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

using namespace QRX::Math;

std::mt19937 RandomEngine{std::random_device{}()};
std::vector<ArenaWall> ArenaWalls;

double UniformDraw(std::mt19937& engine)
{
    // Two statements fix the order of the draws; as arguments of one call their order would be
    // unspecified. The first word is the low half.
    const std::uint32_t d0 = engine();
    const std::uint32_t d1 = engine();
    return UniformFromWords(d0, d1);
}

double UniformFromWords(std::uint32_t d0, std::uint32_t d1)
{
    const double u =
        (static_cast<double>(d0) + static_cast<double>(d1) * 4294967296.0) / 18446744073709551616.0;
    // The sum rounds to 53 bits and can reach 2^64 exactly; keep the draw below 1.
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

double RandomUniform(double low, double high)
{
    // Rounding in the sum can still return high itself: 1 to 2 with the largest draw gives 2.
    return UniformDraw(RandomEngine) * (high - low) + low;
}

namespace
{
std::uint32_t ProgramRandState = static_cast<std::uint32_t>(std::time(nullptr));
}

int ProgramRand()
{
    // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on. Seed 1 gives state
    // 2745024, and its bits 16 to 30 give 41.
    ProgramRandState = ProgramRandState * 214013u + 2531011u;
    return static_cast<int>((ProgramRandState >> 16) & 0x7FFF);
}

void SeedProgramRand(std::uint32_t seed)
{
    ProgramRandState = seed;
}

bool RandomCoinFlip()
{
    // The draw spans 0 to 32767, so exactly half of the values pass.
    return ProgramRand() < 16384;
}

// Marsaglia's polar method: points are drawn in a square until one falls inside the unit circle,
// then scaled to a normal value. The second value the pair could give is dropped, so a call keeps
// no state but uses a varying number of engine words.
double RandomNormal(double mean, double standardDeviation)
{
    double a = 0.0;
    double s = 0.0;
    for (;;)
    {
        a = 2.0 * UniformDraw(RandomEngine) - 1.0;
        const double b = 2.0 * UniformDraw(RandomEngine) - 1.0;
        s = a * a + b * b;
        if (s < 1.0 && a != 0.0 && b != 0.0) break;
    }
    double logS = 0.0;
    if (s <= 1e-4)
    {
        // Take the binary exponent out before the logarithm so a tiny s keeps its
        // full precision.
        int exponent = 0;
        const double mantissa = std::frexp(s, &exponent);
        logS = std::log(mantissa) + exponent * std::numbers::ln2;
    }
    else
    {
        logS = std::log(s);
    }
    return mean + standardDeviation * a * std::sqrt(-2.0 * logS / s);
}

// A higher percentile gives a lower value, because p is the share above it: 99 gives p = 0.01, t =
// 3.03 and z = -2.33. Percentiles at or beyond 0 and 100 have no finite answer and return the
// mean.
double NormalAtPercentile(double percentile, double mean, double standardDeviation)
{
    const double p = (100.0 - percentile) / 100.0;
    if (p <= 0.0 || p >= 1.0) return mean;
    // Abramowitz and Stegun 26.2.23.
    const auto rational = [](double t)
    {
        return (2.515517 + 0.802853 * t + 0.010328 * t * t) /
               (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
    };
    double z = 0.0;
    if (p < 0.5)
    {
        const double t = std::sqrt(-2.0 * std::log(p));
        z = -(t - rational(t));
    }
    else
    {
        // The approximation holds for a tail of at most one half, so the larger p is mirrored.
        const double t = std::sqrt(-2.0 * std::log(1.0 - p));
        z = t - rational(t);
    }
    return mean + z * standardDeviation;
}

float Tween(float now, float startTime, float endTime, float startValue, float endValue,
            EasingFunction easing)
{
    // Time is not clamped, so a moment outside the interval extrapolates the curve. EaseOutBack
    // divides by the duration, so the two times must differ.
    float t = now - startTime;
    float begin = startValue;
    float change = endValue - startValue;
    float duration = endTime - startTime;
    return easing(t, begin, change, duration);
}

float EaseOutBack(float t, float begin, float change, float duration)
{
    constexpr float overshoot = 1.70158f;
    // Shifts time to -1..0. The curve starts at begin, peaks about 10% of the change beyond the
    // target at 58% of the duration, and settles on it.
    t = t / duration - 1.0f;
    return change * (t * t * ((overshoot + 1.0f) * t + overshoot) + 1.0f) + begin;
}

bool BlinkOn(float seconds)
{
    // On for 1.2 s, then off for 0.3 s: 1.3 is off, 1.6 is on again.
    return std::fmod(static_cast<double>(seconds), 1.5) < 1.2;
}

double LerpClamped(float a, float b, float t)
{
    const double clamped = std::clamp(static_cast<double>(t), 0.0, 1.0);
    return static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * clamped;
}

namespace
{
constexpr std::uint32_t FieldMax = 1048575; // 20 bits

std::uint64_t QuantiseComponent(float c)
{
    const float k = QuaternionRange;
    // Maps -k..k onto 0..1048575. Zero lands on 524287.5 and rounds to 524288, so it unpacks as a
    // tiny positive number, not exactly zero.
    float code = std::round((c + k) / (2.0f * k) * static_cast<float>(FieldMax));
    if (code != code) code = 0.0f; // NaN: no rotation to keep
    // Only a quaternion that is not of unit length leaves the range; keep its
    // fields from spilling into their neighbours.
    return static_cast<std::uint64_t>(std::clamp(code, 0.0f, static_cast<float>(FieldMax)));
}

float DequantiseComponent(std::uint64_t field)
{
    const float k = QuaternionRange;
    return static_cast<float>(field) / static_cast<float>(FieldMax) * (2.0f * k) - k;
}
} // namespace

// Stores the index of the largest component in bits 62-63 and the other three, in x, y, z, w
// order, in 20-bit fields at bits 40, 20 and 0. The largest is left out because unit length gives
// it back.
std::uint64_t PackQuaternion(Quaternion q)
{
    float c[4] = {q.x, q.y, q.z, q.w};
    int largest = 0;
    for (int i = 1; i < 4; ++i)
        if (std::fabs(c[i]) > std::fabs(c[largest])) largest = i;
    // q and -q are the same rotation; flipping makes the dropped component positive, so its sign
    // need not be stored.
    if (c[largest] < 0.0f)
        for (float& v : c)
            v = -v;

    std::uint64_t packed = static_cast<std::uint64_t>(largest) << 62;
    int shift = 40;
    for (int i = 0; i < 4; ++i)
    {
        if (i == largest) continue;
        packed |= QuantiseComponent(c[i]) << shift;
        shift -= 20;
    }
    return packed;
}

Quaternion UnpackQuaternion(std::uint64_t packed)
{
    const int largest = static_cast<int>(packed >> 62);
    float c[4] = {};
    float sumOfSquares = 0.0f;
    int shift = 40;
    for (int i = 0; i < 4; ++i)
    {
        if (i == largest) continue;
        c[i] = DequantiseComponent((packed >> shift) & FieldMax);
        sumOfSquares += c[i] * c[i];
        shift -= 20;
    }
    // For a packed unit quaternion the three stored squares sum to about 0.75 at most, since the
    // dropped one is the largest.
    c[largest] = std::sqrt(1.0f - sumOfSquares);
    return {c[0], c[1], c[2], c[3]};
}

// Expects unit vectors, as the thresholds compare the bare dot product with 1.
Quaternion QuaternionFromTo(Float3 from, Float3 to)
{
    const float d = Dot(from, to);
    if (d > 0.999999f) return QuaternionIdentity();
    if (d < -0.999999f)
    {
        const Float3 zAxis{0.0f, 0.0f, 1.0f};
        Float3 axis{0.0f, 1.0f, 0.0f};
        // Opposite vectors leave the axis open: z made perpendicular to from serves, or y when
        // from lies along z. The zero w makes it a half turn.
        if (std::fabs(Dot(from, zAxis)) < 0.999999f) axis = Normalize(zAxis - from * Dot(from, zAxis));
        return {axis.x, axis.y, axis.z, 0.0f};
    }
    const Float3 c = Cross(from, to);
    // Adding the length product to the dot product halves the angle once normalised: x to y gives
    // (0, 0, 0.707, 0.707), 90 degrees about z.
    const float w = std::sqrt(LengthSquared(from) * LengthSquared(to)) + d;
    return Normalize(Quaternion{c.x, c.y, c.z, w});
}

ArenaWall MakeArenaWall(double size, Float3 centre, Float3 colour, Float3 colour2, Float3 normal,
                        std::string name)
{
    const Float3 up{0.0f, 1.0f, 0.0f};
    Float3 axis = Normalize(Cross(normal, up));
    // A normal along y has no cross product with up, so x stands in. The test relies on Normalize
    // leaving a zero vector zero.
    if (LengthSquared(axis) == 0.0f) axis = {1.0f, 0.0f, 0.0f};
    float angle = std::acos(std::clamp(Dot(up, normal), -1.0f, 1.0f));
    Matrix rotation = MatrixRotationNormal(axis, angle);
    // The axis is normal x up, so the positive angle turns +y away from the
    // normal; the rotated +y is row 1 of the matrix.
    if (Dot(XYZ(rotation.r[1]), normal) < 0.0f)
    {
        angle = -angle;
        rotation = MatrixRotationNormal(axis, angle);
    }

    const float scale = static_cast<float>(size);
    ArenaWall wall;
    wall.size = size;
    wall.centre = centre;
    wall.colour = colour;
    wall.colour2 = colour2;
    wall.world = MatrixScaling(scale, scale, scale) * rotation * MatrixTranslation(centre);
    // Points on the side the normal faces get a positive distance: the wall at y = -1050 with
    // normal +y stores 1050.
    wall.plane = {normal.x, normal.y, normal.z, -Dot(normal, centre)};
    wall.name = std::move(name);
    return wall;
}

// Clears first, so a repeated call again leaves six walls, but references to earlier elements
// become invalid. Each name gives the direction of the normal, not the side: "+y" is the floor.
std::vector<ArenaWall>& BuildArenaWalls()
{
    constexpr double size = 2101.0;
    constexpr float distance = 1050.0f;
    const Float3 zColour = XYZ(WallColours[0]);
    const Float3 xColour = XYZ(WallColours[1]);
    const Float3 yColour = XYZ(WallColours[2]);

    ArenaWalls.clear();
    ArenaWalls.push_back(MakeArenaWall(size, {0, 0, distance}, zColour, zColour, {0, 0, -1}, "-z"));
    ArenaWalls.push_back(MakeArenaWall(size, {0, 0, -distance}, zColour, zColour, {0, 0, 1}, "+z"));
    ArenaWalls.push_back(MakeArenaWall(size, {0, -distance, 0}, yColour, yColour, {0, 1, 0}, "+y"));
    ArenaWalls.push_back(MakeArenaWall(size, {0, distance, 0}, yColour, yColour, {0, -1, 0}, "-y"));
    ArenaWalls.push_back(MakeArenaWall(size, {distance, 0, 0}, xColour, xColour, {-1, 0, 0}, "-x"));
    ArenaWalls.push_back(MakeArenaWall(size, {-distance, 0, 0}, xColour, xColour, {1, 0, 0}, "+x"));
    return ArenaWalls;
}
