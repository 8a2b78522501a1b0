/*
 * Generates simple indexed meshes on the CPU, puts them into vertex and index buffers and draws
 * them with a given effect. The Compute functions clear their output lists, fill them and end in
 * Finish, which checks the 16-bit limit and applies the handedness. The Create functions pass such
 * lists to the private constructor for upload, while CreateCustom takes ready lists and skips
 * Finish. An object holds its device by reference and its buffers until destruction, so the device
 * must outlive it. Draw takes the input layout from the caller, who can get it from
 * CreateInputLayout.
 */
#include "Platform/Toolkit/GeometricPrimitive.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Toolkit
{
namespace
{
using namespace QRX::Math;
constexpr float Pi = 3.14159265358979f;

// Generators build right-handed, counter-clockwise meshes; left-handed ones reverse
// the winding and mirror u, as Direct3D's tool kits do.
void Finish(MeshVertices& v, MeshIndices& i, bool rhcoords)
{
    // The generators have already cut their indices to 16 bits, so this count is what stops a mesh
    // whose indices wrapped. A sphere passes up to tessellation 180 (181 x 361 = 65341 vertices);
    // 181 gives 66066 and throws.
    if (i.size() % 3 != 0 || v.size() > 0xFFFF) throw std::invalid_argument("primitive too large");
    if (rhcoords) return;
    // Swapping the first and third index turns a triangle round: 0, 1, 2 becomes 2, 1, 0.
    // Positions and normals stay as they are.
    for (std::size_t k = 0; k + 2 < i.size(); k += 3)
        std::swap(i[k], i[k + 2]);
    for (auto& vertex : v)
        vertex.textureCoordinate.x = 1.0f - vertex.textureCoordinate.x;
}
} // namespace

// Each face gets four vertices of its own, because a corner shared by three faces needs three
// different normals.
void ComputeCube(MeshVertices& v, MeshIndices& idx, float size, bool rhcoords)
{
    v.clear();
    idx.clear();
    const Float3 normals[6] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
    const Float2 uv[4] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};
    const float h = size / 2;
    for (const Float3& n : normals)
    {
        // The helper axis must not be parallel to the normal, or the cross product would be zero;
        // the two y faces therefore use z.
        const Float3 basis = n.y != 0 ? Float3{0, 0, 1} : Float3{0, 1, 0};
        const Float3 side1 = Cross(n, basis), side2 = Cross(n, side1);
        // Taken before the four vertices are pushed, so the indices point at them: the second face
        // has base 4 and uses 4, 5, 6, 4, 6, 7.
        const auto base = static_cast<std::uint16_t>(v.size());
        for (std::uint16_t k : {0, 1, 2, 0, 2, 3})
            idx.push_back(static_cast<std::uint16_t>(base + k));
        // Normal and sides are unit vectors, so each corner has coordinates of plus or minus 1
        // before scaling by half the size.
        v.push_back({(n - side1 - side2) * h, n, uv[0]});
        v.push_back({(n - side1 + side2) * h, n, uv[1]});
        v.push_back({(n + side1 + side2) * h, n, uv[2]});
        v.push_back({(n + side1 - side2) * h, n, uv[3]});
    }
    Finish(v, idx, rhcoords);
}

// Lays out tessellation + 1 rings of 2 * tessellation + 1 vertices and joins neighbouring rings
// with quads. Tessellation 16 gives 17 x 33 = 561 vertices and 16 x 33 x 6 = 3168 indices.
void ComputeSphere(MeshVertices& v, MeshIndices& idx, float diameter, std::uint32_t tessellation, bool rhcoords,
                   bool invertNormals)
{
    if (tessellation < 3) throw std::invalid_argument("tessellation parameter must be at least 3");
    v.clear();
    idx.clear();
    const std::uint32_t vertical = tessellation, horizontal = tessellation * 2;
    const float radius = diameter / 2;
    for (std::uint32_t i = 0; i <= vertical; ++i)
    {
        // Runs from -Pi/2 at the bottom pole to Pi/2 at the top; with 16 steps, i = 8 is the
        // equator.
        const float latitude = static_cast<float>(i) * Pi / static_cast<float>(vertical) - Pi / 2;
        const float dy = std::sin(latitude), dxz = std::cos(latitude);
        // The inclusive end repeats the first column at the seam, so that u can reach 1 there
        // instead of jumping back to 0.
        for (std::uint32_t j = 0; j <= horizontal; ++j)
        {
            const float longitude = static_cast<float>(j) * 2 * Pi / static_cast<float>(horizontal);
            const Float3 n{std::sin(longitude) * dxz, dy, std::cos(longitude) * dxz};
            // invertNormals flips the stored normal only; position and winding do not change.
            v.push_back({n * radius, invertNormals ? -n : n,
                         {static_cast<float>(j) / static_cast<float>(horizontal),
                          1.0f - static_cast<float>(i) / static_cast<float>(vertical)}});
        }
    }
    const std::uint32_t stride = horizontal + 1;
    for (std::uint32_t i = 0; i < vertical; ++i)
        for (std::uint32_t j = 0; j <= horizontal; ++j)
        {
            // The last column wraps to column 0, which lies at the same place, so the triangles
            // between them have no area.
            const std::uint32_t next = i + 1, nextJ = (j + 1) % stride;
            for (std::uint32_t k : {i * stride + j, i * stride + nextJ, next * stride + j, i * stride + nextJ,
                                    next * stride + nextJ, next * stride + j})
                idx.push_back(static_cast<std::uint16_t>(k));
        }
    Finish(v, idx, rhcoords);
}

// The corners lie at distance 1 from the centre, so `size` is the distance from centre to corner;
// an edge is about 1.633 times as long.
void ComputeTetrahedron(MeshVertices& v, MeshIndices& idx, float size, bool rhcoords)
{
    v.clear();
    idx.clear();
    const Float3 corners[4] = {{0, 0, 1},
                               {2 * std::sqrt(2.0f) / 3, 0, -1.0f / 3},
                               {-std::sqrt(2.0f) / 3, std::sqrt(6.0f) / 3, -1.0f / 3},
                               {-std::sqrt(2.0f) / 3, -std::sqrt(6.0f) / 3, -1.0f / 3}};
    // Faces do not share vertices, which gives 12 in all and a flat normal on each face.
    const int faces[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {1, 3, 2}};
    for (const auto& f : faces)
    {
        const Float3 a = corners[f[0]], b = corners[f[1]], c = corners[f[2]];
        // This corner order makes the cross product point outwards. Finish may later reverse the
        // indices, but the normal stays outward.
        const Float3 n = Normalize(Cross(b - a, c - a));
        const auto base = static_cast<std::uint16_t>(v.size());
        v.push_back({a * size, n, {0, 0}});
        v.push_back({b * size, n, {1, 0}});
        v.push_back({c * size, n, {0, 1}});
        for (std::uint16_t k : {0, 1, 2})
            idx.push_back(static_cast<std::uint16_t>(base + k));
    }
    Finish(v, idx, rhcoords);
}

GeometricPrimitive::GeometricPrimitive(Gfx::Device& device, const MeshVertices& vertices, const MeshIndices& indices)
    : m_device(device), m_indexCount(static_cast<std::uint32_t>(indices.size()))
{
    if (vertices.empty() || indices.empty()) throw std::invalid_argument("empty primitive");
    // An immutable buffer cannot be filled later, so the vertices go in at creation.
    m_vertices = device.CreateBuffer({.size = static_cast<std::uint32_t>(vertices.size() * sizeof(vertices[0])),
                                      .bindFlags = Gfx::BindVertexBuffer,
                                      .usage = Gfx::Usage::Immutable,
                                      .initialData = vertices.data(),
                                      .label = "primitive"});
    // The size is rounded up to a multiple of 4: three indices take 6 bytes and get 8. The list
    // may thus be 2 bytes shorter than the buffer, so it is uploaded separately with its exact
    // length.
    m_indices = device.CreateBuffer({.size = static_cast<std::uint32_t>((indices.size() * 2 + 3) / 4 * 4),
                                     .bindFlags = Gfx::BindIndexBuffer,
                                     .usage = Gfx::Usage::Default,
                                     .label = "primitive"});
    device.UpdateBuffer(m_indices, indices.data(), static_cast<std::uint32_t>(indices.size() * 2));
}

GeometricPrimitive::~GeometricPrimitive()
{
    m_device.Destroy(m_indices);
    m_device.Destroy(m_vertices);
}

std::unique_ptr<GeometricPrimitive> GeometricPrimitive::CreateCube(Gfx::Device& device, float size, bool rhcoords)
{
    MeshVertices v;
    MeshIndices i;
    ComputeCube(v, i, size, rhcoords);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<GeometricPrimitive>(new GeometricPrimitive(device, v, i));
}

std::unique_ptr<GeometricPrimitive> GeometricPrimitive::CreateSphere(Gfx::Device& device, float diameter,
                                                                     std::uint32_t tessellation, bool rhcoords,
                                                                     bool invertNormals)
{
    MeshVertices v;
    MeshIndices i;
    ComputeSphere(v, i, diameter, tessellation, rhcoords, invertNormals);
    return std::unique_ptr<GeometricPrimitive>(new GeometricPrimitive(device, v, i));
}

std::unique_ptr<GeometricPrimitive> GeometricPrimitive::CreateTetrahedron(Gfx::Device& device, float size,
                                                                          bool rhcoords)
{
    MeshVertices v;
    MeshIndices i;
    ComputeTetrahedron(v, i, size, rhcoords);
    return std::unique_ptr<GeometricPrimitive>(new GeometricPrimitive(device, v, i));
}

// Winding and texture coordinates are kept as given. Empty lists pass the checks here and are
// refused by the constructor.
std::unique_ptr<GeometricPrimitive> GeometricPrimitive::CreateCustom(Gfx::Device& device, const MeshVertices& v,
                                                                     const MeshIndices& i)
{
    if (i.size() % 3 != 0) throw std::invalid_argument("custom primitive: index count not a multiple of 3");
    // Each index is checked before upload, so a draw cannot fetch a vertex beyond the buffer.
    for (std::uint16_t k : i)
        if (k >= v.size()) throw std::out_of_range("custom primitive: index past the vertices");
    return std::unique_ptr<GeometricPrimitive>(new GeometricPrimitive(device, v, i));
}

Gfx::InputLayoutId GeometricPrimitive::CreateInputLayout(Gfx::Device& device)
{
    return device.CreateInputLayout(VertexPositionNormalTexture::InputLayout());
}

void GeometricPrimitive::Draw(Gfx::Device& context, const CommonStates& states, IEffect& effect,
                              Gfx::InputLayoutId layout, bool alpha, bool wireframe,
                              const std::function<void()>& customState) const
{
    effect.Apply(context);
    // Set after Apply, so these three states win over any the effect may have set.
    context.SetBlendState(alpha ? states.AlphaBlend() : states.Opaque());
    context.SetDepthStencilState(alpha ? states.DepthRead() : states.DepthDefault());
    context.SetRasterizerState(wireframe ? states.Wireframe() : states.CullCounterClockwise());
    // Runs late enough to replace the blend, depth and rasteriser states, but before the layout,
    // buffers and topology, which the mesh itself dictates. An empty function is skipped.
    if (customState) customState();
    context.SetInputLayout(layout);
    context.SetVertexBuffer(0, m_vertices, sizeof(VertexPositionNormalTexture));
    context.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt16);
    context.SetTopology(Gfx::Topology::TriangleList);
    context.DrawIndexed(m_indexCount);
}
} // namespace Toolkit
