// Makes the world's textures into the media folder: "bench-speed_nt.dds" (a dial
// emblem), "metal.dds" (brushed grey) and "skybox_meteor.dds" (a cube of stars and
// meteor trails). Each is computed, not drawn by hand, and the sky from the
// direction of each texel, so the cube's seams meet. DX10 DDS, RGBA8 sRGB, mips.
//
//     MakeWorldTextures <media folder>
#include "Platform/Toolkit/DdsDx10.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace
{
constexpr float Pi = std::numbers::pi_v<float>;

std::uint8_t Byte(float v)
{
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// A repeatable hash of integers to [0, 1).
float Hash(std::int32_t a, std::int32_t b, std::int32_t c = 0)
{
    std::uint32_t h = static_cast<std::uint32_t>(a) * 73856093u ^ static_cast<std::uint32_t>(b) * 19349663u ^
                      static_cast<std::uint32_t>(c) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xFFFFFF) / 16777216.0f;
}

void Write(const std::filesystem::path& path, const Toolkit::DdsDx10Texture& texture)
{
    const std::vector<std::uint8_t> bytes = Toolkit::WriteDdsDx10(texture);
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
}

Toolkit::DdsDx10Texture Texture2D(std::uint32_t side, std::vector<std::uint8_t> top)
{
    Toolkit::DdsDx10Texture t;
    t.width = t.height = side;
    t.srgb = true;
    t.levels = Toolkit::MakeMipChain(std::move(top), side, side);
    t.mipLevels = static_cast<std::uint32_t>(t.levels.size());
    return t;
}

// A light dial: a ring, twelve ticks and a needle on a pale ground, mid tones only
// (whatever it textures keeps its colour).
Toolkit::DdsDx10Texture DialEmblem()
{
    constexpr std::uint32_t side = 256;
    std::vector<std::uint8_t> rgba(side * side * 4);
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x)
        {
            const float u = (static_cast<float>(x) + 0.5f) / side * 2 - 1,
                        v = (static_cast<float>(y) + 0.5f) / side * 2 - 1;
            const float r = std::sqrt(u * u + v * v), a = std::atan2(v, u);
            float shade = 0.92f;
            if (std::fabs(r - 0.8f) < 0.04f) shade = 0.55f; // the ring
            const float tick = std::fmod(a + 2 * Pi + Pi / 12, Pi / 6);
            if (r > 0.62f && r < 0.74f && std::fabs(tick - Pi / 12) < 0.05f) shade = 0.6f;
            // The needle at ten past: from the centre towards the upper right.
            const float nx = std::cos(-Pi / 4), ny = std::sin(-Pi / 4);
            const float along = u * nx + v * ny, across = std::fabs(-u * ny + v * nx);
            if (along > -0.1f && along < 0.6f && across < 0.035f) shade = 0.5f;
            if (r < 0.07f) shade = 0.5f;
            const std::size_t at = (std::size_t{y} * side + x) * 4;
            rgba[at] = rgba[at + 1] = rgba[at + 2] = Byte(shade);
            rgba[at + 3] = 255;
        }
    return Texture2D(side, std::move(rgba));
}

// Brushed grey: streaks along x of slowly varying brightness.
Toolkit::DdsDx10Texture BrushedMetal()
{
    constexpr std::uint32_t side = 256;
    std::vector<std::uint8_t> rgba(side * side * 4);
    for (std::uint32_t y = 0; y < side; ++y)
    {
        const float row = 0.04f * (Hash(static_cast<std::int32_t>(y), 1) - 0.5f);
        for (std::uint32_t x = 0; x < side; ++x)
        {
            const float grain =
                0.05f * (Hash(static_cast<std::int32_t>(x / 16), static_cast<std::int32_t>(y), 2) - 0.5f);
            const float shade = 0.62f + row + grain;
            const std::size_t at = (std::size_t{y} * side + x) * 4;
            rgba[at] = Byte(shade);
            rgba[at + 1] = Byte(shade);
            rgba[at + 2] = Byte(shade * 1.04f);
            rgba[at + 3] = 255;
        }
    }
    return Texture2D(side, std::move(rgba));
}

struct Vec
{
    float x, y, z;
};
Vec Normalised(Vec v)
{
    const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / l, v.y / l, v.z / l};
}
float Dot(Vec a, Vec b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The direction of texel (u, v) in [-1, 1] of a cube face, in the cube-map
// convention (+X, -X, +Y, -Y, +Z, -Z; v down).
Vec FaceDirection(int face, float u, float v)
{
    switch (face)
    {
    case 0:
        return Normalised({1, -v, -u});
    case 1:
        return Normalised({-1, -v, u});
    case 2:
        return Normalised({u, 1, v});
    case 3:
        return Normalised({u, -1, -v});
    case 4:
        return Normalised({u, -v, 1});
    default:
        return Normalised({-u, -v, -1});
    }
}

// Brightness of the meteor sky in direction d: stars on a jittered 3-D grid and a
// few meteors, each a fading streak along a great circle.
std::array<float, 3> Sky(Vec d)
{
    std::array<float, 3> c{0.004f, 0.006f, 0.018f};
    constexpr float cells = 90.0f;
    const float gx = d.x * cells, gy = d.y * cells, gz = d.z * cells;
    const auto cx = static_cast<std::int32_t>(std::floor(gx)), cy = static_cast<std::int32_t>(std::floor(gy)),
               cz = static_cast<std::int32_t>(std::floor(gz));
    for (int dx = 0; dx <= 1; ++dx)
        for (int dy = 0; dy <= 1; ++dy)
            for (int dz = 0; dz <= 1; ++dz)
            {
                const std::int32_t x = cx + dx, y = cy + dy, z = cz + dz;
                if (Hash(x, y, z) > 0.18f) continue;
                const Vec star{static_cast<float>(x) - 0.5f + Hash(y, z, x),
                               static_cast<float>(y) - 0.5f + Hash(z, x, y),
                               static_cast<float>(z) - 0.5f + Hash(x, z, y)};
                const float dist2 = (gx - star.x) * (gx - star.x) + (gy - star.y) * (gy - star.y) +
                                    (gz - star.z) * (gz - star.z);
                const float bright = (0.3f + 0.7f * Hash(x + 7, y, z)) * std::exp(-dist2 * 60.0f);
                const float warm = Hash(x, y + 3, z);
                c[0] += bright * (0.8f + 0.2f * warm);
                c[1] += bright * 0.85f;
                c[2] += bright * (1.0f - 0.2f * warm);
            }
    // Meteors: (start direction, travel direction in its tangent plane, length in radians).
    struct Meteor
    {
        Vec from, towards;
        float length;
    };
    static const Meteor meteors[] = {
        {{0.3f, 0.8f, 0.5f}, {1, -0.4f, 0.1f}, 0.5f},  {{-0.7f, 0.2f, 0.6f}, {0.2f, -1, 0.3f}, 0.4f},
        {{0.1f, -0.3f, -0.9f}, {1, 0.5f, 0}, 0.6f},    {{0.9f, -0.1f, 0.2f}, {0, 0.3f, 1}, 0.35f},
        {{-0.4f, -0.8f, -0.3f}, {0.6f, 0, -1}, 0.45f}, {{-0.6f, 0.6f, -0.5f}, {1, 0.8f, 0}, 0.3f},
    };
    for (const Meteor& m : meteors)
    {
        const Vec a = Normalised(m.from);
        // The travel direction made perpendicular to a: the great circle's second axis.
        const float k = Dot(m.towards, a);
        const Vec b = Normalised({m.towards.x - k * a.x, m.towards.y - k * a.y, m.towards.z - k * a.z});
        const Vec n = Normalised({a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x});
        const float off = std::asin(std::clamp(Dot(d, n), -1.0f, 1.0f)); // angle from the circle
        const float along = std::atan2(Dot(d, b), Dot(d, a));
        if (along < 0 || along > m.length || std::fabs(off) > 0.02f) continue;
        const float head = along / m.length; // bright head at the end, fading tail
        const float glow = head * head * std::exp(-(off * off) / (2 * 0.003f * 0.003f));
        c[0] += glow * 1.0f;
        c[1] += glow * 0.85f;
        c[2] += glow * 0.6f;
    }
    return c;
}

Toolkit::DdsDx10Texture MeteorSky()
{
    constexpr std::uint32_t side = 512;
    Toolkit::DdsDx10Texture t;
    t.width = t.height = side;
    t.cube = true;
    t.srgb = true;
    for (int face = 0; face < 6; ++face)
    {
        std::vector<std::uint8_t> rgba(side * side * 4);
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x)
            {
                const float u = (static_cast<float>(x) + 0.5f) / side * 2 - 1,
                            v = (static_cast<float>(y) + 0.5f) / side * 2 - 1;
                const std::array<float, 3> c = Sky(FaceDirection(face, u, v));
                const std::size_t at = (std::size_t{y} * side + x) * 4;
                // Stored as sRGB: encode the linear brightness.
                for (int i = 0; i < 3; ++i)
                {
                    const float l = std::clamp(c[static_cast<std::size_t>(i)], 0.0f, 1.0f);
                    rgba[at + static_cast<std::size_t>(i)] =
                        Byte(l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1 / 2.4f) - 0.055f);
                }
                rgba[at + 3] = 255;
            }
        auto chain = Toolkit::MakeMipChain(std::move(rgba), side, side);
        t.mipLevels = static_cast<std::uint32_t>(chain.size());
        for (auto& level : chain)
            t.levels.push_back(std::move(level));
    }
    return t;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: MakeWorldTextures <media folder>\n");
        return 2;
    }
    try
    {
        const std::filesystem::path folder = argv[1];
        Write(folder / "bench-speed_nt.dds", DialEmblem());
        Write(folder / "metal.dds", BrushedMetal());
        Write(folder / "skybox_meteor.dds", MeteorSky());
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "MakeWorldTextures: %s\n", e.what());
        return 1;
    }
    return 0;
}
