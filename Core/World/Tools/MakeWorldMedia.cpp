// Makes the world's meshes and textures into the media folder: the five ships (hull
// geometry of GenerateShipHull, flat normals, planar texture coordinates), the six
// benchmark icons, the fire textures of the blast and of the HUD's tube, the
// image-based-lighting cubes and the surface maps of icons and ships. Everything is
// computed, deterministic.
//
//     MakeWorldMedia <Media/QRX folder>
#include "Core/World/Ships.h"
#include "Platform/Toolkit/DdsDx10.h"
#include "Platform/Toolkit/SdkMesh.h"
#include "WriteFileAtomic.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace
{
using namespace QRX::Math;
using Toolkit::DdsDx10Texture;
using Toolkit::MeshIndices;
using Toolkit::MeshVertices;
constexpr float Pi = 3.14159265358979f;

// Failure here is an exception and not a return value: create_directories throws by itself and a
// failed write is turned into a runtime_error. Either ends in main's catch, so the first failure
// stops the run, and files written before it stay in the folder.
void Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    // The targets lie in subfolders such as PBR/BI that need not exist yet. Folders already there
    // are no error.
    std::filesystem::create_directories(path.parent_path());
    if (!WriteFileAtomic(path, bytes)) throw std::runtime_error("cannot write " + path.string());
}

// ---- meshes

// A triangle given clockwise seen from outside (left-handed: its cross product points
// out), stored flat-shaded and counter-clockwise, as the models load with the
// counter-clockwise flag; texture coordinates from the x-z plane.
void AddTriangle(MeshVertices& v, MeshIndices& i, Float3 a, Float3 b, Float3 c, float uvScale)
{
    // Taken from the order as given, before the corners are swapped below, so the swap does not
    // flip the normal. The three corners must span an area: the cross product of a degenerate
    // triangle is zero and has no direction.
    const Float3 n = Normalize(Cross(b - a, c - a));
    // Must be read before the vertices are pushed. Corners are not shared between triangles, so
    // each one costs three vertices, and 16-bit indices limit a mesh to 21845 triangles. A box
    // takes 36 vertices; the ring of arrows, with 24 boxes, takes 864.
    const auto base = static_cast<std::uint16_t>(v.size());
    for (const Float3& p : {a, c, b})
        v.push_back({p, n, {p.x * uvScale + 0.5f, p.z * uvScale + 0.5f}});
    // The vertices already went in as a, c, b, so the indices just count up; swapping here too
    // would undo the turn.
    i.insert(i.end(), {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2)});
}

Toolkit::SdkMeshPart Finish(std::string name, MeshVertices v, MeshIndices i)
{
    // Vertices and indices are moved into the part, so the bounding box has to be measured on
    // part.vertices; v is no longer usable by then.
    Toolkit::SdkMeshPart part{std::move(name), std::move(v), std::move(i), {}, {}};
    Toolkit::BoundingBoxOf(part.vertices, part.boxCentre, part.boxExtents);
    return part;
}

Toolkit::SdkMeshPart ShipMesh(std::uint8_t type)
{
    // The type also indexes ShipNames below, so it must be a valid ship; main passes 0 to 4. The
    // loop's test k + 2 < size leaves out an incomplete last triple and, unlike size - 2, cannot
    // wrap around on an empty index list.
    const ShipHull hull = GenerateShipHull(type);
    MeshVertices v;
    MeshIndices i;
    // The hull's triangles are clockwise from outside: taken as they are, AddTriangle
    // turns them.
    for (std::size_t k = 0; k + 2 < hull.indices.size(); k += 3)
        AddTriangle(v, i, hull.vertices[hull.indices[k]], hull.vertices[hull.indices[k + 1]],
                    hull.vertices[hull.indices[k + 2]], 0.08f);
    return Finish(std::string(ShipNames[type]), std::move(v), std::move(i));
}

// A box of half extents h at c, turned by `angle` about z; clockwise faces made
// counter-clockwise by AddTriangle.
void AddBox(MeshVertices& v, MeshIndices& i, Float3 c, Float3 h, float angle = 0)
{
    const float s = std::sin(angle), co = std::cos(angle);
    // Takes corner signs of -1 or 1. The extents are applied before the turn, so h is measured
    // along the box's own axes: with h.x = 0.2 and an angle of Pi / 2, the 0.2 ends up along y.
    // Depth is untouched by the angle.
    auto at = [&](float x, float y, float z)
    {
        const float px = x * h.x, py = y * h.y;
        return Float3{c.x + px * co - py * s, c.y + px * s + py * co, c.z + z * h.z};
    };
    // Corners 0 to 3 go round the -z side and 4 to 7 repeat the same round at +z, so corner k + 4
    // lies behind corner k. The face table depends on this numbering.
    const Float3 p[8] = {at(-1, -1, -1), at(1, -1, -1), at(1, 1, -1), at(-1, 1, -1),
                         at(-1, -1, 1),  at(1, -1, 1),  at(1, 1, 1),  at(-1, 1, 1)};
    const int faces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
    for (const auto& f : faces)
    {
        // Quad corners run clockwise seen from outside, and so do the triples.
        AddTriangle(v, i, p[f[0]], p[f[2]], p[f[1]], 0.8f);
        AddTriangle(v, i, p[f[0]], p[f[3]], p[f[2]], 0.8f);
    }
}

// Icons face -z: a plate in the x-y plane from z = -0.08 to 0, details raised towards -z.
Toolkit::SdkMeshPart IconMesh(const std::string& code)
{
    MeshVertices v;
    MeshIndices i;
    // These are centres in z. A plate of half depth 0.04 spans -0.08 to 0, and a bar of half depth
    // 0.03 spans -0.14 to -0.08, so bars stand exactly on the front of such a plate. Changing one
    // depth means moving the other.
    const float plate = -0.04f, raised = -0.11f;
    auto bar = [&](float x, float y, float w, float h, float angle = 0)
    { AddBox(v, i, {x, y, raised}, {w, h, 0.03f}, angle); };
    if (code == "CPU")
    {
        AddBox(v, i, {0, 0, plate}, {0.45f, 0.45f, 0.04f});
        bar(0, 0, 0.22f, 0.22f);
        // Seven pins on each of the four sides, from -0.33 to 0.33. Their centre at 0.53 less the
        // half length 0.08 is 0.45, the plate's half width, so they begin right at its edge.
        for (int k = -3; k <= 3; ++k)
        {
            const float t = static_cast<float>(k) * 0.11f;
            AddBox(v, i, {t, 0.53f, plate}, {0.025f, 0.08f, 0.02f});
            AddBox(v, i, {t, -0.53f, plate}, {0.025f, 0.08f, 0.02f});
            AddBox(v, i, {0.53f, t, plate}, {0.08f, 0.025f, 0.02f});
            AddBox(v, i, {-0.53f, t, plate}, {0.08f, 0.025f, 0.02f});
        }
    }
    else if (code == "GPU")
    {
        AddBox(v, i, {0, 0, plate}, {0.6f, 0.36f, 0.04f});
        // A bar through the centre looks the same after half a turn, so six bars in steps of 30
        // degrees already give all twelve blades of the fan.
        for (int k = 0; k < 6; ++k)
            bar(-0.15f, 0, 0.22f, 0.04f, static_cast<float>(k) * Pi / 6);
        bar(0.4f, 0, 0.1f, 0.25f);
        AddBox(v, i, {0, -0.42f, plate}, {0.45f, 0.06f, 0.02f});
    }
    else if (code == "SSD")
    {
        AddBox(v, i, {0, 0, plate}, {0.55f, 0.38f, 0.04f});
        bar(-0.1f, 0.05f, 0.3f, 0.2f);
        // Spans x from 0.53 to 0.63 and so overlaps the plate, which ends at 0.55, by 0.02.
        AddBox(v, i, {0.58f, 0, plate}, {0.05f, 0.25f, 0.03f});
        bar(0.35f, -0.25f, 0.08f, 0.05f);
    }
    else if (code == "RAM")
    {
        AddBox(v, i, {0, 0, plate}, {0.62f, 0.2f, 0.04f});
        for (int k = 0; k < 4; ++k)
            bar(-0.45f + static_cast<float>(k) * 0.3f, 0.02f, 0.1f, 0.12f);
        // Twelve contacts from x = -0.55 to 0.55, each 0.06 wide with gaps of 0.04. Their top at
        // -0.24 + 0.04 = -0.20 meets the plate's lower edge.
        for (int k = 0; k < 12; ++k)
            AddBox(v, i, {-0.55f + static_cast<float>(k) * 0.1f, -0.24f, plate}, {0.03f, 0.04f, 0.02f});
    }
    else if (code == "QRX")
    {
        AddBox(v, i, {0, 0, plate}, {0.62f, 0.3f, 0.02f});
        // Q
        bar(-0.42f, 0.16f, 0.12f, 0.03f), bar(-0.42f, -0.16f, 0.12f, 0.03f);
        bar(-0.54f, 0, 0.03f, 0.16f), bar(-0.30f, 0, 0.03f, 0.16f), bar(-0.3f, -0.18f, 0.07f, 0.025f, -0.8f);
        // R
        bar(-0.12f, 0, 0.03f, 0.19f), bar(0.0f, 0.16f, 0.1f, 0.03f), bar(0.0f, 0.01f, 0.1f, 0.03f);
        bar(0.1f, 0.085f, 0.03f, 0.07f), bar(0.03f, -0.1f, 0.03f, 0.11f, 0.5f);
        // X
        bar(0.38f, 0, 0.03f, 0.21f, 0.55f), bar(0.38f, 0, 0.03f, 0.21f, -0.55f);
    }
    else // ARR: a ring of arrows around the logo
    {
        // Being the plain else, this branch also takes any code not matched above, so a misspelt
        // name gives arrows and no error.
        for (int k = 0; k < 8; ++k)
        {
            const float a = static_cast<float>(k) * Pi / 4;
            const float r = 0.62f;
            // The shaft's long side is its own y, so turning it by a lays it along the circle. The
            // two bars after it sit 0.12 radians further on, 0.06 outside and inside the radius,
            // and lean towards each other to form the head: the arrows run from +x towards +y.
            bar(r * std::cos(a), r * std::sin(a), 0.035f, 0.12f, a);
            bar((r + 0.06f) * std::cos(a + 0.12f), (r + 0.06f) * std::sin(a + 0.12f), 0.02f, 0.07f, a + 0.8f);
            bar((r - 0.06f) * std::cos(a + 0.12f), (r - 0.06f) * std::sin(a + 0.12f), 0.02f, 0.07f, a - 0.8f);
        }
    }
    return Finish(code, std::move(v), std::move(i));
}

// ---- textures

float Hash(int x, int y, int seed)
{
    // Unsigned arithmetic wraps by definition, also for negative inputs after the cast, so the
    // value is the same on every platform. Both 0 and 1 can come out, as the low 16 bits are
    // divided by 65535.
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u +
                      static_cast<std::uint32_t>(seed) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<float>((h ^ (h >> 16)) & 0xFFFF) / 65535.0f;
}

// Tileable value noise with a few octaves, 0 to 1.
float Noise(float x, float y, int period, int seed)
{
    float total = 0, amplitude = 0.5f, norm = 0;
    for (int o = 0; o < 5; ++o)
    {
        // Each octave doubles the cells: a period of 4 gives 4, 8, 16, 32 and 64. All are whole
        // numbers across the texture, which is what lets it tile.
        const int p = period << o;
        const float fx = x * static_cast<float>(p), fy = y * static_cast<float>(p);
        const int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
        const float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
        // Smoothstep weights have zero slope at the lattice points, so cells join without creases,
        // which a normal map would show.
        const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
        // The double remainder wraps negative cells too: for p = 4, cell -1 gives -1, then 3.
        // NormalMap needs this, as it samples left of u = 0 for the first column. Adding o to the
        // seed gives each octave its own lattice values.
        auto h = [&](int a, int b) { return Hash(((a % p) + p) % p, ((b % p) + p) % p, seed + o); };
        const float v = (h(ix, iy) * (1 - sx) + h(ix + 1, iy) * sx) * (1 - sy) +
                        (h(ix, iy + 1) * (1 - sx) + h(ix + 1, iy + 1) * sx) * sy;
        total += v * amplitude;
        norm += amplitude;
        amplitude *= 0.5f;
    }
    // The five amplitudes add up to 0.96875, so dividing by their sum restores the full range from
    // 0 to 1.
    return total / norm;
}

std::uint8_t Byte(float v)
{
    // Clamping comes first because callers pass values above 1, such as hot flames and the sun,
    // and the cast could not hold them. Adding 0.5 rounds to nearest: 0.5 becomes 128.
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// A 2D texture with a full mip chain, each level the box-filtered last.
DdsDx10Texture Texture2D(std::uint32_t size, const std::function<Float4(float, float)>& texel)
{
    DdsDx10Texture t;
    t.width = t.height = size;
    // For 256 this is 9 levels, 256 down to 1. The size must be a power of two: the loop below
    // assumes that the level above is exactly twice as wide, and would read the wrong texels
    // otherwise.
    t.mipLevels = static_cast<std::uint32_t>(std::bit_width(size));
    std::vector<std::uint8_t> level(size * size * 4);
    for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x)
        {
            const Float4 c = texel((static_cast<float>(x) + 0.5f) / static_cast<float>(size),
                                   (static_cast<float>(y) + 0.5f) / static_cast<float>(size));
            std::uint8_t* p = &level[(y * size + x) * 4];
            p[0] = Byte(c.x), p[1] = Byte(c.y), p[2] = Byte(c.z), p[3] = Byte(c.w);
        }
    t.levels.push_back(level);
    // s is unsigned and reaches 0 after the level of size 1, which ends the loop. A size of 1 adds
    // no further level.
    for (std::uint32_t s = size / 2; s >= 1; s /= 2)
    {
        // This reference is good only until the push_back at the end of the round, which may move
        // the levels; it is therefore taken anew each time.
        const std::vector<std::uint8_t>& up = t.levels.back();
        std::vector<std::uint8_t> next(s * s * 4);
        for (std::uint32_t y = 0; y < s; ++y)
            for (std::uint32_t x = 0; x < s; ++x)
                for (int c = 0; c < 4; ++c)
                {
                    const std::uint32_t w = s * 2;
                    const int sum = up[((2 * y) * w + 2 * x) * 4 + c] + up[((2 * y) * w + 2 * x + 1) * 4 + c] +
                                    up[((2 * y + 1) * w + 2 * x) * 4 + c] + up[((2 * y + 1) * w + 2 * x + 1) * 4 + c];
                    // Adding 2 rounds the mean to nearest, and four times 255 still gives 255.
                    next[(y * s + x) * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
                }
        t.levels.push_back(std::move(next));
    }
    return t;
}

// Height field -> tangent-space normal map.
DdsDx10Texture NormalMap(std::uint32_t size, const std::function<float(float, float)>& height, float strength)
{
    // One texel. The height is sampled this far to both sides, beyond 0 and 1 at the borders, so
    // height functions must repeat for the map to tile.
    const float d = 1.0f / static_cast<float>(size);
    return Texture2D(size,
                     [&](float u, float v)
                     {
                         // The difference is not divided by the distance 2 * d, so strength goes
                         // with the size: the same smooth height at twice the size gives about
                         // half the slope and needs twice the strength.
                         const float dx = (height(u + d, v) - height(u - d, v)) * strength;
                         const float dy = (height(u, v + d) - height(u, v - d)) * strength;
                         // The normal leans away from rising height. Level ground gives (0, 0, 1),
                         // stored as the bytes 128, 128, 255.
                         const Float3 n = Normalize(Float3{-dx, -dy, 1});
                         return Float4{n.x * 0.5f + 0.5f, n.y * 0.5f + 0.5f, n.z * 0.5f + 0.5f, 1};
                     });
}

// The direction of a cube texel (Direct3D face order +x, -x, +y, -y, +z, -z).
Float3 CubeDirection(int face, float u, float v)
{
    // Texel coordinates from 0 to 1 become -1 to 1 on the face. v runs down the image while y
    // points up, hence the -b in the four side faces.
    const float a = u * 2 - 1, b = v * 2 - 1;
    switch (face)
    {
    case 0: return Normalize(Float3{1, -b, -a});
    case 1: return Normalize(Float3{-1, -b, a});
    case 2: return Normalize(Float3{a, 1, b});
    case 3: return Normalize(Float3{a, -1, -b});
    case 4: return Normalize(Float3{a, -b, 1});
    default: return Normalize(Float3{-a, -b, -1});
    }
}

// A sky: dark ground, warm horizon, blue zenith and a sun; `blur` 0 (sharp) to 1
// (irradiance) widens the sun and flattens the gradient, as prefiltering would.
Float3 Sky(Float3 d, float blur)
{
    const Float3 sun = Normalize(Float3{0.4f, 0.5f, 0.75f});
    const float up = d.y;
    const float sharp = 1.0f - blur * 0.8f;
    const Float3 ground{0.06f, 0.05f, 0.05f}, horizon{0.9f, 0.55f, 0.3f}, zenith{0.15f, 0.3f, 0.7f};
    // Sharp, the factor is 2.3 and the full zenith colour is reached at a height of about 0.43. At
    // blur 1 it is 0.7, so even straight up keeps 30 percent horizon.
    const float t = std::clamp(up * (2.0f * sharp + 0.3f), -1.0f, 1.0f);
    Float3 c = t > 0 ? horizon * (1 - t) + zenith * t : horizon * (1 + t) + ground * -t;
    // Falls from 402 at blur 0, a small disc, to about 2 at blur 1, a glow over half the sky. The
    // added 2 keeps the lobe from flattening into a constant.
    const float exponent = 400.0f * std::pow(0.25f, blur * 8.0f) + 2.0f;
    // The max keeps directions facing away from the sun dark; pow of a negative base with a
    // fractional exponent would give NaN. The strength drops from 10 to 2 as the sun widens.
    const float s = std::pow(std::max(0.0f, Dot(d, sun)), exponent) * (2.0f + 8.0f * (1 - blur));
    c = c + Float3{1.0f, 0.9f, 0.7f} * s;
    const Float3 mean{0.35f, 0.33f, 0.35f};
    return c * (1 - blur * 0.6f) + mean * (blur * 0.6f);
}

DdsDx10Texture Cube(std::uint32_t size, float blurFrom, float blurTo)
{
    DdsDx10Texture t;
    t.width = t.height = size;
    t.cube = true;
    t.mipLevels = static_cast<std::uint32_t>(std::bit_width(size));
    // DDS stores a cube face by face, each with its whole mip chain, so the face loop must stay
    // outside. mipLevels counts one face: size 64 has 7 mips and 42 levels in all.
    for (int face = 0; face < 6; ++face)
        for (std::uint32_t mip = 0; mip < t.mipLevels; ++mip)
        {
            const std::uint32_t s = std::max(1u, size >> mip);
            // Every mip is computed from the sky itself and not averaged from the last: for size
            // 64 from blur 0 to 1, mip 3 of 0 to 6 gets 0.5. The inner max avoids dividing by zero
            // when there is just one level.
            const float blur =
                blurFrom + (blurTo - blurFrom) * static_cast<float>(mip) / static_cast<float>(std::max(1u, t.mipLevels - 1));
            std::vector<std::uint8_t> level(s * s * 4);
            for (std::uint32_t y = 0; y < s; ++y)
                for (std::uint32_t x = 0; x < s; ++x)
                {
                    const Float3 c = Sky(CubeDirection(face, (static_cast<float>(x) + 0.5f) / static_cast<float>(s),
                                                       (static_cast<float>(y) + 0.5f) / static_cast<float>(s)),
                                         blur);
                    std::uint8_t* p = &level[(y * s + x) * 4];
                    p[0] = Byte(c.x), p[1] = Byte(c.y), p[2] = Byte(c.z), p[3] = 255;
                }
            t.levels.push_back(std::move(level));
        }
    return t;
}

// Panel lines: 1 on the grooves of a grid of `n` panels, 0 elsewhere.
float Panels(float u, float v, int n)
{
    // Subtracting the floor gives the place within a panel, from 0 to 1, for negative input too,
    // which the normal maps pass in at the border.
    const float fu = u * static_cast<float>(n) - std::floor(u * static_cast<float>(n));
    const float fv = v * static_cast<float>(n) - std::floor(v * static_cast<float>(n));
    // Distance to the nearest panel edge, in panel widths. The groove takes 0.03 on both sides of
    // a line: with 6 panels on 256 texels, about 2.6 texels.
    const float edge = std::min(std::min(fu, 1 - fu), std::min(fv, 1 - fv));
    return edge < 0.03f ? 1.0f : 0.0f;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: MakeWorldMedia <media folder>\n");
        return 2;
    }
    try
    {
        const std::filesystem::path out = argv[1];
        for (std::uint8_t type = 0; type < 5; ++type)
            Write(out / (std::string(ShipNames[type]) + ".sdkmesh"), Toolkit::WriteSdkMesh({{ShipMesh(type)}}));
        for (const char* code : {"CPU", "GPU", "SSD", "RAM", "QRX", "ARR"})
            Write(out / (std::string("Bench") + code + ".sdkmesh"), Toolkit::WriteSdkMesh({{IconMesh(code)}}));

        // Colour, normals and the tube's strips all use this one field, so the bumps lie where the
        // flames are bright.
        const auto fireHeight = [](float u, float v) { return Noise(u, v, 4, 7); };
        Write(out / "fire/fire_color256.dds",
              Toolkit::WriteDdsDx10(Texture2D(256,
                                                 [&](float u, float v)
                                                 {
                                                     const float n = fireHeight(u, v);
                                                     // Green follows the square of this and blue the
                                                     // cube, so colour shifts with heat: noise 0.5 gives
                                                     // hot 0.57 and a dark orange of about 0.68, 0.22,
                                                     // 0.05, while noise near 1 passes 1 in all three and
                                                     // clips to white.
                                                     const float hot = std::pow(n, 1.5f) * 1.6f;
                                                     return Float4{hot * 1.2f, hot * hot * 0.7f, hot * hot * hot * 0.3f, 1};
                                                 })));
        Write(out / "fire/fire_normal256.dds", Toolkit::WriteDdsDx10(NormalMap(256, fireHeight, 6.0f)));
        // The HUD tube's strips: grey flames, premultiplied, rounded off towards the
        // strip's left and right edges.
        Write(out / "fire/fire_color256bw_round_lr.dds",
              Toolkit::WriteDdsDx10(Texture2D(256,
                                              [&](float u, float v)
                                              {
                                                  const float g = std::clamp(fireHeight(u, v) * 1.5f - 0.1f, 0.0f, 1.0f) *
                                                                  std::sin(u * Pi);
                                                  return Float4{g, g, g, g};
                                              })));

        // The mips run from a sharp sky to a fully blurred one, so a mip level stands for a
        // roughness. The diffuse cube below has blur 1 in all its mips.
        Write(out / "PBR/specularIBL_B1.dds", Toolkit::WriteDdsDx10(Cube(64, 0.0f, 1.0f)));
        Write(out / "PBR/diffuseIBL_B1.dds", Toolkit::WriteDdsDx10(Cube(32, 1.0f, 1.0f)));

        // Surface maps; every occlusion-roughness-metallic map is R occlusion, G
        // roughness, B metallic.
        const auto flat = [](Float4 c) { return [c](float, float) { return c; }; };
        Write(out / "PBR/BI/bi_albedo.dds", Toolkit::WriteDdsDx10(Texture2D(128, [](float u, float v) {
                  const float n = Noise(u, v, 8, 3) * 0.15f;
                  return Float4{0.55f + n, 0.6f + n, 0.68f + n, 1};
              })));
        Write(out / "PBR/BI/bi_normal.dds",
              Toolkit::WriteDdsDx10(NormalMap(128, [](float u, float v) { return Noise(u, v, 16, 5) * 0.3f; }, 2.0f)));
        Write(out / "PBR/BI/bi_orm.dds", Toolkit::WriteDdsDx10(Texture2D(128, flat({1, 0.35f, 0.85f, 1}))));

        // Grooves are negative height and so sink in. The albedo and occlusion maps below use the
        // same 6 panels; change the count in all of them or the painted lines part from the
        // grooves.
        const auto shipPanels = [](float u, float v) { return -Panels(u, v, 6) * 0.5f + Noise(u, v, 8, 11) * 0.2f; };
        Write(out / "PBR/SS/ss_u_albedo_white.dds", Toolkit::WriteDdsDx10(Texture2D(256, [](float u, float v) {
                  const float g = 0.85f - Panels(u, v, 6) * 0.35f;
                  return Float4{g, g, g * 1.02f, 1};
              })));
        Write(out / "PBR/SS/ss_u_normal.dds", Toolkit::WriteDdsDx10(NormalMap(256, shipPanels, 4.0f)));
        Write(out / "PBR/SS/ss_u_orm.dds", Toolkit::WriteDdsDx10(Texture2D(256, [](float u, float v) {
                  return Float4{1.0f - Panels(u, v, 6) * 0.5f, 0.45f + Noise(u, v, 8, 13) * 0.2f, 0.6f, 1};
              })));
        Write(out / "PBR/SS/ss_u_emissive.dds", Toolkit::WriteDdsDx10(Texture2D(256, [](float u, float v) {
                  // Either test is enough, so the two stripes form a cross through the middle of
                  // the texture, the one along u twice as wide.
                  const float stripe = std::abs(v - 0.5f) < 0.02f || std::abs(u - 0.5f) < 0.01f ? 1.0f : 0.0f;
                  return Float4{0.1f * stripe, 0.8f * stripe, 1.0f * stripe, 1};
              })));
        Write(out / "PBR/OO/oo_base.dds", Toolkit::WriteDdsDx10(Texture2D(256, [](float u, float v) {
                  const float p = Panels(u, v, 4);
                  return Float4{0.3f + 0.5f * p, 0.08f, 0.35f + 0.4f * p, 1};
              })));
        Write(out / "PBR/OO/oo_normal_baked.dds",
              Toolkit::WriteDdsDx10(NormalMap(256, [](float u, float v) { return -Panels(u, v, 4) * 0.5f; }, 4.0f)));
        Write(out / "PBR/OO/oo_orm.dds", Toolkit::WriteDdsDx10(Texture2D(256, flat({1, 0.3f, 0.9f, 1}))));
        // A single texel is filled in by hand: its one level is the four bytes, with no mip chain
        // to build.
        DdsDx10Texture red;
        red.width = red.height = 1;
        red.levels = {{255, 20, 20, 255}};
        Write(out / "PBR/1x1/red.dds", Toolkit::WriteDdsDx10(red));
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "MakeWorldMedia: %s\n", e.what());
        return 1;
    }
    return 0;
}
