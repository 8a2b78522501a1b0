/*
 * Builds the scenes' shared geometry in memory, loads shaders and textures by name, and frees a
 * scene's device objects. The box, sphere and cone makers add vertices first and then call
 * AddTriangle, which settles the winding from an outward direction, so they may list corners in
 * either order. The loaders return bare ids; a caller that passes them to SceneObjects has them
 * destroyed from last to first.
 */
#include "Core/World/SceneCommon.h"

#include "Core/Assets.h"
#include "Platform/Toolkit/DdsDx10.h"

#include <cmath>
#include <numbers>

using namespace QRX::Math;

// Four vertices a face, in the order +y, -y, -x, +x, -z, +z: each corner is stored three times
// because its normal differs on the faces that meet there.
const std::array<SceneVertex, 24> CubeVertices{{
    {{-1, 1, -1}, {0, 1, 0}, {1, 0}},   {{1, 1, -1}, {0, 1, 0}, {0, 0}},    {{1, 1, 1}, {0, 1, 0}, {0, 1}},
    {{-1, 1, 1}, {0, 1, 0}, {1, 1}},    {{-1, -1, -1}, {0, -1, 0}, {0, 0}}, {{1, -1, -1}, {0, -1, 0}, {1, 0}},
    {{1, -1, 1}, {0, -1, 0}, {1, 1}},   {{-1, -1, 1}, {0, -1, 0}, {0, 1}},  {{-1, -1, 1}, {-1, 0, 0}, {0, 1}},
    {{-1, -1, -1}, {-1, 0, 0}, {1, 1}}, {{-1, 1, -1}, {-1, 0, 0}, {1, 0}},  {{-1, 1, 1}, {-1, 0, 0}, {0, 0}},
    {{1, -1, 1}, {1, 0, 0}, {1, 1}},    {{1, -1, -1}, {1, 0, 0}, {0, 1}},   {{1, 1, -1}, {1, 0, 0}, {0, 0}},
    {{1, 1, 1}, {1, 0, 0}, {1, 0}},     {{-1, -1, -1}, {0, 0, -1}, {0, 1}}, {{1, -1, -1}, {0, 0, -1}, {1, 1}},
    {{1, 1, -1}, {0, 0, -1}, {1, 0}},   {{-1, 1, -1}, {0, 0, -1}, {0, 0}},  {{-1, -1, 1}, {0, 0, 1}, {1, 1}},
    {{1, -1, 1}, {0, 0, 1}, {0, 1}},    {{1, 1, 1}, {0, 0, 1}, {0, 0}},     {{-1, 1, 1}, {0, 0, 1}, {1, 0}},
}};

// Six indices a face. Opposite faces list their corners in the same order and so wind opposite
// ways seen from outside; the pattern therefore alternates between 3,1,0,2,1,3 and 2,0,1,3,0,2,
// counted from the face's first vertex.
const std::array<std::uint16_t, 36> CubeIndices{3,  1,  0,  2,  1,  3,  6,  4,  5,  7,  4,  6,
                                                11, 9,  8,  10, 9,  11, 14, 12, 13, 15, 12, 14,
                                                19, 17, 16, 18, 17, 19, 22, 20, 21, 23, 20, 22};

namespace
{
// Appends triangle (a, b, c) of the last vertices so that it faces along `outward`.
void AddTriangle(Primitive& p, std::uint16_t a, std::uint16_t b, std::uint16_t c, Float3 outward)
{
    const Float3 pa = p.vertices[a].position, pb = p.vertices[b].position, pc = p.vertices[c].position;
    // Fronts are clockwise on screen: cross(b - a, c - a) points at the viewer.
    if (Dot(Cross(pb - pa, pc - pa), outward) < 0) std::swap(b, c);
    p.indices.insert(p.indices.end(), {a, b, c});
}
} // namespace

// Places corners on a cube of half extent 1, then scales them. For size (2, 4, 6) the first corner
// of the +z face is (1, -1, 1) before scaling and (1, -2, 3) after, with texture coordinate (0,
// 1).
Primitive MakeBox(Float3 size)
{
    Primitive p;
    const Float3 half = size * 0.5f;
    const Float3 normals[6] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
    for (const Float3 n : normals)
    {
        // Two axes across the face.
        const Float3 side1 = n.y != 0 ? Float3{1, 0, 0} : Float3{0, 1, 0};
        const Float3 side2 = Cross(n, side1);
        const auto base = static_cast<std::uint16_t>(p.vertices.size());
        const float corners[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
        for (const auto& c : corners)
        {
            const Float3 local = n + side1 * c[0] + side2 * c[1];
            p.vertices.push_back({{local.x * half.x, local.y * half.y, local.z * half.z},
                                  n,
                                  {(c[0] + 1) / 2, (1 - c[1]) / 2}});
        }
        AddTriangle(p, base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2), n);
        AddTriangle(p, base, static_cast<std::uint16_t>(base + 2), static_cast<std::uint16_t>(base + 3), n);
    }
    return p;
}

// Lays a grid of rows from the +y pole to the -y pole. Tessellation 16 gives 16 segments by 8
// bands: 17 x 9 = 153 vertices and 224 triangles. Indices are 16-bit, so the grid must stay within
// 65536 vertices; tessellation 361 still fits with 362 x 181 = 65522.
Primitive MakeSphere(float diameter, int tessellation)
{
    Primitive p;
    const int around = std::max(tessellation, 3), down = std::max(tessellation / 2, 2);
    const float r = diameter / 2;
    for (int i = 0; i <= down; ++i)
    {
        const float lat = std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(down);
        // Runs one past the last segment: the seam's vertices are stored twice so that u can be 0
        // on one side and 1 on the other.
        for (int j = 0; j <= around; ++j)
        {
            const float lon =
                2 * std::numbers::pi_v<float> * static_cast<float>(j) / static_cast<float>(around);
            const Float3 n{std::sin(lat) * std::cos(lon), std::cos(lat), std::sin(lat) * std::sin(lon)};
            p.vertices.push_back({n * r,
                                  n,
                                  {static_cast<float>(j) / static_cast<float>(around),
                                   static_cast<float>(i) / static_cast<float>(down)}});
        }
    }
    const int stride = around + 1;
    for (int i = 0; i < down; ++i)
        for (int j = 0; j < around; ++j)
        {
            const auto a = static_cast<std::uint16_t>(i * stride + j), b = static_cast<std::uint16_t>(a + 1),
                       c = static_cast<std::uint16_t>(a + stride), d = static_cast<std::uint16_t>(c + 1);
            const Float3 centre = Normalize(p.vertices[a].position + p.vertices[d].position);
            // In the first band a and b both lie on the pole, so this triangle would have no area;
            // in the last band the same goes for c and d.
            if (i > 0) AddTriangle(p, a, b, d, centre);
            if (i < down - 1) AddTriangle(p, a, d, c, centre);
        }
    return p;
}

Primitive MakeCone(float diameter, float height, int tessellation)
{
    Primitive p;
    const int around = std::max(tessellation, 3);
    const float r = diameter / 2, h = height / 2;
    const Float3 tip{0, h, 0};
    for (int j = 0; j < around; ++j)
    {
        const float a0 = 2 * std::numbers::pi_v<float> * static_cast<float>(j) / static_cast<float>(around);
        const float a1 =
            2 * std::numbers::pi_v<float> * static_cast<float>(j + 1) / static_cast<float>(around);
        const Float3 e0{r * std::cos(a0), -h, r * std::sin(a0)}, e1{r * std::cos(a1), -h, r * std::sin(a1)};
        // The smooth cone's normal at the slice's middle angle: from base to tip the side runs by
        // (-r, height), and (height, r) is at right angles to that. All three side vertices share
        // it.
        const Float3 mid =
            Normalize(Float3{std::cos((a0 + a1) / 2) * height, r, std::sin((a0 + a1) / 2) * height});
        const auto base = static_cast<std::uint16_t>(p.vertices.size());
        p.vertices.push_back({tip, mid, {0.5f, 0}});
        p.vertices.push_back({e0, mid, {0, 1}});
        p.vertices.push_back({e1, mid, {1, 1}});
        AddTriangle(p, base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2), mid);
        // The base cap.
        p.vertices.push_back({{0, -h, 0}, {0, -1, 0}, {0.5f, 0.5f}});
        p.vertices.push_back({e0, {0, -1, 0}, {0, 0}});
        p.vertices.push_back({e1, {0, -1, 0}, {1, 0}});
        AddTriangle(p, static_cast<std::uint16_t>(base + 3), static_cast<std::uint16_t>(base + 4),
                    static_cast<std::uint16_t>(base + 5), {0, -1, 0});
    }
    return p;
}

Gfx::SamplerDesc SceneLinearWrap()
{
    return {.filter = Gfx::Filter::Linear,
            .addressU = Gfx::AddressMode::Wrap,
            .addressV = Gfx::AddressMode::Wrap,
            .addressW = Gfx::AddressMode::Wrap};
}

Gfx::ShaderId LoadSceneShader(Gfx::Device& device, std::string_view vs, std::string_view ps)
{
    auto text = [](std::string_view name)
    {
        const std::vector<std::uint8_t> bytes = ReadFile(BinaryPath(std::string(name) + ".glsl"));
        return std::string(bytes.begin(), bytes.end());
    };
    // Kept in named variables because the descriptor below holds only pointers into these strings,
    // which must stay valid until CreateShader returns.
    const std::string vertex = text(vs), fragment = text(ps);
    const std::string label = std::string(vs) + "+" + std::string(ps);
    return device.CreateShader(
        {.vertexSource = vertex.c_str(), .fragmentSource = fragment.c_str(), .label = label.c_str()});
}

Gfx::TextureId LoadSceneTexture(Gfx::Device& device, std::string_view name, bool cube)
{
    return Toolkit::LoadDdsTexture(device, MediaPath(name), {.cube = cube, .forceSrgb = true});
}

SceneObjects::~SceneObjects()
{
    // Each stored call goes through the device pointer copied by Add, so the device must still
    // exist here.
    for (auto it = m_frees.rbegin(); it != m_frees.rend(); ++it)
        (*it)();
}
