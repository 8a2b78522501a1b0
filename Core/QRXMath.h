// Number helpers of the application and the game: the process-wide random
// generator and its draws, a normal-distribution quantile, tweening and easing,
// a blink test, a clamped lerp, the 64-bit packed form of rotation quaternions used
// in game-server messages and recorded flights, the rotation between two
// directions, and the six walls of the game arena.
//
// Vectors, quaternions and matrices come from Platform/Math.h (row vectors,
// left-handed, quaternions x, y, z, w).
//
// Not thread-safe: RandomEngine and ArenaWalls are shared without a lock and are
// used from the main thread only. The other functions are pure.
#pragma once

#include "Platform/Math.h"

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

// Seeded once before main() from std::random_device; every draw below advances it.
extern std::mt19937 RandomEngine;

// u = (d0 + d1 * 2^32) / 2^64 from two consecutive outputs d0, d1 of `engine`, in
// [0, 1). UniformFromWords is the same from the two words.
double UniformDraw(std::mt19937& engine);
double UniformFromWords(std::uint32_t d0, std::uint32_t d1);

// In [low, high).
double RandomUniform(double low, double high);
// Normal with the given mean and standard deviation (Marsaglia's polar method).
double RandomNormal(double mean, double standardDeviation);
// True with probability 0.5; a draw of the program generator below.
bool RandomCoinFlip();

// The program's 15-bit generator (0 to 32767), the one the world's random choices
// (roboship routes, the coin flip) draw from. Seeded from the clock before main();
// tests and tools seed it with a fixed value for a repeatable run.
int ProgramRand();
void SeedProgramRand(std::uint32_t seed);

// The value that `percentile` percent of a normal population lie above: high
// percentiles give low values. Percentiles of 0 or 100 and beyond give the mean.
// Accurate to about 4.5e-4 standard deviations.
double NormalAtPercentile(double percentile, double mean, double standardDeviation);

// An easing curve: (time since start, start value, change, duration) -> value.
using EasingFunction = std::function<float(float&, float&, float&, float&)>;

// easing(now - startTime, startValue, endValue - startValue, endTime - startTime).
// The time is not clamped. An empty function throws std::bad_function_call.
float Tween(float now, float startTime, float endTime, float startValue, float endValue,
            EasingFunction easing);

// Ease-out with an overshoot of 1.70158 past the end value.
float EaseOutBack(float t, float begin, float change, float duration);

// On for 1.2 s, off for 0.3 s of every 1.5 s.
bool BlinkOn(float seconds);

// a + (b - a) * t in double precision, t clamped to [0, 1].
double LerpClamped(float a, float b, float t);

// Packed quaternion: bits 62-63 the index (x, y, z, w) of the largest-magnitude
// component (the first wins ties), bits 60-61 zero, then the other three components
// in x, y, z, w order in bits 40-59, 20-39 and 0-19, each as
// round((c + k) / (2k) * 1048575), k = QuaternionRange. The whole quaternion is
// negated first when its largest component is negative. Expects a unit quaternion.
std::uint64_t PackQuaternion(QRX::Math::Quaternion q);
// The omitted component is sqrt(1 - sum of the other squares): NaN for data that
// no packing produced.
QRX::Math::Quaternion UnpackQuaternion(std::uint64_t packed);

// The shortest rotation that turns unit vector `from` onto unit vector `to`; for
// opposite vectors a half turn about an axis perpendicular to `from`.
QRX::Math::Quaternion QuaternionFromTo(QRX::Math::Float3 from, QRX::Math::Float3 to);

// ---- Game arena ------------------------------------------------------------------

// Linear-space red, green and blue of the arena walls (z, x and y walls).
inline constexpr std::array<QRX::Math::Float4, 3> WallColours{{
    {0.2158605f, 0.0f, 0.0f, 1.0f},
    {0.0f, 0.2158605f, 0.0f, 1.0f},
    {0.0129830f, 0.2788943f, 1.0f, 1.0f},
}};

struct ArenaWall
{
    double size = 0.0;
    QRX::Math::Float3 centre;
    QRX::Math::Float3 colour;
    QRX::Math::Float3 colour2;
    // Maps the local unit square x, z in [-0.5, 0.5] (local +y = the wall's
    // normal) onto the wall: scale by size, rotate +y onto the normal, move to centre.
    QRX::Math::Matrix world;
    // (normal, -dot(normal, centre)): dot(plane, (p, 1)) is the signed distance
    // of p from the wall, positive on the side the normal faces.
    QRX::Math::Float4 plane;
    std::string name;
};

ArenaWall MakeArenaWall(double size, QRX::Math::Float3 centre, QRX::Math::Float3 colour,
                        QRX::Math::Float3 colour2, QRX::Math::Float3 normal, std::string name);

// The six inward-facing walls, "-z", "+z", "+y", "-y", "-x", "+x", filled by
// BuildArenaWalls at the world's start-up.
extern std::vector<ArenaWall> ArenaWalls;

// Refills ArenaWalls: walls of size 2101, 1050 units from the origin.
std::vector<ArenaWall>& BuildArenaWalls();
