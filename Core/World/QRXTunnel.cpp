// The tunnel rings and the junction network, drawn from the world's tables
// (TunnelRings, TunnelNodes and the links, Core/World/Tunnel.h).
#include "Core/World/Scenes.h"

#include "Core/QRXMath.h"
#include "Core/World/Tunnel.h"

#include <cmath>
#include <numbers>

using namespace QRX::Math;

namespace
{
// Adds a primitive to a shared mesh in one flat colour. Its indices count from zero, so they are
// shifted by the number of vertices already present: with 24 in place, index 0 becomes 24. The sum
// is cut to 16 bits, so the whole ring mesh must stay within 65536 vertices.
void Append(std::vector<TunnelVertex>& vertices, std::vector<std::uint16_t>& indices, const Primitive& p,
            Float4 colour)
{
    const auto base = static_cast<std::uint16_t>(vertices.size());
    for (const SceneVertex& v : p.vertices)
        vertices.push_back({v.position, v.normal, colour, v.uv});
    for (const std::uint16_t i : p.indices)
        indices.push_back(static_cast<std::uint16_t>(i + base));
}

// Describes one 48-byte vertex: position at 0, normal at 12, colour at 24, uv at 40. The offsets
// have to follow the layout of TunnelVertex. The instanced form adds three Float4 from buffer slot
// 1 that advance once per ring instead of once per vertex.
Gfx::InputLayoutDesc TunnelLayout(bool instanced)
{
    Gfx::InputLayoutDesc d{};
    d.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
    d.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float3, .offset = 12};
    d.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float4, .offset = 24};
    d.elements[3] = {.location = 3, .format = Gfx::VertexFormat::Float2, .offset = 40};
    if (instanced)
    {
        d.elements[4] = {.location = 4,
                         .format = Gfx::VertexFormat::Float4,
                         .bufferSlot = 1,
                         .offset = 0,
                         .perInstance = true};
        d.elements[5] = {.location = 5,
                         .format = Gfx::VertexFormat::Float4,
                         .bufferSlot = 1,
                         .offset = 16,
                         .perInstance = true};
        d.elements[6] = {.location = 6,
                         .format = Gfx::VertexFormat::Float4,
                         .bufferSlot = 1,
                         .offset = 32,
                         .perInstance = true};
    }
    d.label = instanced ? "tunnel" : "junction";
    return d;
}
} // namespace

void BuildTunnelMesh(std::vector<TunnelVertex>& vertices, std::vector<std::uint16_t>& indices)
{
    vertices.clear();
    indices.clear();
    // The panels: a box moved out to the ring's radius, turned by -45 degrees about
    // the ring's axis before each copy.
    Primitive panel = MakeBox({9.5f, 1.0f, 5.0f});
    // The offset is baked in while the panel is still unrotated, so the turns below, made about
    // the origin, swing the panel around the ring rather than spin it in place.
    for (SceneVertex& v : panel.vertices)
        v.position = v.position + PanelOffset;
    const Quaternion step = QuaternionRotationNormal({0, 0, 1}, -std::numbers::pi_v<float> / 4);
    for (int i = 0; i < 8; ++i)
    {
        // The panel is turned in place, so the turns add up: copy 0 sits at -45 degrees, copy 1 at
        // -90, and copy 7 at -360, back at the starting angle, which closes the ring.
        for (SceneVertex& v : panel.vertices)
        {
            v.position = Vector3Rotate(v.position, step);
            v.normal = Vector3Rotate(v.normal, step);
        }
        Append(vertices, indices, panel,
               i % 2 == 0 ? Float4{1, 0.5490196f, 0, 1} : Float4{0.4f, 0.4f, 0.4f, 1});
    }
    // The centre marker, its poles along the axis.
    Primitive marker = MakeSphere(0.5f, 4);
    // A quarter turn about X: sine and cosine of the 45-degree half angle are both sqrt(0.5). It
    // carries Y onto Z, the axis the panels are turned about.
    const Quaternion turn{std::sqrt(0.5f), 0, 0, std::sqrt(0.5f)};
    for (SceneVertex& v : marker.vertices)
    {
        v.position = Vector3Rotate(v.position, turn);
        v.normal = Vector3Rotate(v.normal, turn);
    }
    Append(vertices, indices, marker, {0, 1, 1, 1});
}

QRXTunnel::QRXTunnel(Gfx::Device* device) : m_objects(device)
{
    Gfx::Device& d = *device;
    m_texture = m_objects.Add(LoadSceneTexture(d, "metal.dds"));
    m_sampler = m_objects.Add(d.CreateSampler(SceneLinearWrap()));
    std::vector<TunnelVertex> vertices;
    std::vector<std::uint16_t> indices;
    BuildTunnelMesh(vertices, indices);
    m_vertices = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, vertices, "tunnel ring");
    m_indices = MakeImmutableBuffer(m_objects, Gfx::BindIndexBuffer, indices, "tunnel ring indices");
    m_indexCount = static_cast<std::uint32_t>(indices.size());
    m_shader = m_objects.Add(LoadSceneShader(d, "TunnelVS", "TunnelPS"));
    m_layout = m_objects.Add(d.CreateInputLayout(TunnelLayout(true)));
    // Dynamic, since Render rewrites it on each call.
    m_viewProjection = m_objects.Add(d.CreateBuffer(
        {.size = sizeof(Matrix), .bindFlags = Gfx::BindConstantBuffer, .usage = Gfx::Usage::Dynamic}));
    const std::vector<TunnelRingInstance>& rings = TunnelRings();
    // The buffer is immutable, so a later change to the ring table would not show until the object
    // is built again. TunnelRingInstance must match the three Float4 of the instanced layout.
    m_instances = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, rings, "tunnel rings");
    m_ringCount = static_cast<std::uint32_t>(rings.size());
}

void QRXTunnel::Render(Gfx::Device& device, const Matrix& view, const Matrix& projection)
{
    const Matrix viewProjection = view * projection;
    device.UpdateBuffer(m_viewProjection, &viewProjection, sizeof(viewProjection));
    device.SetTopology(Gfx::Topology::TriangleList);
    device.SetInputLayout(m_layout);
    device.SetVertexBuffer(0, m_vertices, sizeof(TunnelVertex));
    device.SetVertexBuffer(1, m_instances, sizeof(TunnelRingInstance));
    device.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt16);
    device.SetConstantBuffer(0, m_viewProjection);
    device.SetShader(m_shader);
    device.SetTexture(0, m_texture);
    device.SetSampler(0, m_sampler);
    device.DrawIndexedInstanced(m_indexCount, m_ringCount);
}

// ---- junction

void BuildJunctionMesh(std::vector<TunnelVertex>& vertices, std::vector<std::uint32_t>& indices)
{
    // Everything goes into one mesh in world space, a sphere per node and a cone per link, so
    // moving a node means rebuilding the mesh. Indices are 32-bit, and Render has to bind them as
    // such.
    vertices.clear();
    indices.clear();
    const Primitive sphere = MakeSphere(0.5f, 6);
    const Primitive cone = MakeCone(0.5f, 8.0f, 8);
    // 22.5 degrees about Y, the cone's own axis, applied before the cone is aimed, so it does not
    // change where the cone points.
    const Quaternion eighth = QuaternionRotationNormal({0, 1, 0}, -std::numbers::pi_v<float> / 8);
    for (const TunnelNode& node : TunnelNodes())
    {
        const Float3 at{node.position.x, node.position.y, node.position.z};
        const Float4 colour = node.kind == 1 ? Float4{0, 0.502f, 0, 1} : Float4{1, 0, 0, 1};
        auto base = static_cast<std::uint32_t>(vertices.size());
        for (const SceneVertex& v : sphere.vertices)
            vertices.push_back({v.position * 2.5f + at, v.normal, colour, {0, 0}});
        for (const std::uint16_t i : sphere.indices)
            indices.push_back(i + base);
        for (const JunctionLink& link : LinkVectors(node))
        {
            const Float3 v{link.x, link.y, link.z};
            const float along = Dot(Float3{0, 1, 0}, v);
            // The shortest turn between opposite directions has no unique axis, so links along Y
            // are handled apart. For v = (0, -1, 0) the dot product is -1 and a half turn about Z
            // is used. The thresholds expect v to have unit length.
            Quaternion onto = along > 0.999999f ? Quaternion{0, 0, 0, 1}
                              : along < -0.999999f
                                  ? QuaternionRotationNormal({0, 0, 1}, std::numbers::pi_v<float>)
                                  : QuaternionFromTo({0, 1, 0}, v);
            const Quaternion r = QuaternionMultiply(eighth, onto);
            base = static_cast<std::uint32_t>(vertices.size());
            // Rotation and scale come before the move, because both work about the origin. With a
            // unit link vector the cone ends up 40 units from the node's centre.
            for (const SceneVertex& c : cone.vertices)
                vertices.push_back({Vector3Rotate(c.position, r) * 2.5f + at + v * 40.0f,
                                    Vector3Rotate(c.normal, r),
                                    {1, 0.549f, 0, 1},
                                    c.uv});
            for (const std::uint16_t i : cone.indices)
                indices.push_back(i + base);
        }
    }
}

QRXJunction::QRXJunction(Gfx::Device* device) : m_objects(device)
{
    Gfx::Device& d = *device;
    std::vector<TunnelVertex> vertices;
    std::vector<std::uint32_t> indices;
    BuildJunctionMesh(vertices, indices);
    m_texture = m_objects.Add(LoadSceneTexture(d, "metal.dds"));
    m_sampler = m_objects.Add(d.CreateSampler(SceneLinearWrap()));
    m_shader = m_objects.Add(LoadSceneShader(d, "JunctionVS", "JunctionPS"));
    m_layout = m_objects.Add(d.CreateInputLayout(TunnelLayout(false)));
    m_vertices = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, vertices, "junction");
    m_indices = MakeImmutableBuffer(m_objects, Gfx::BindIndexBuffer, indices, "junction indices");
    m_indexCount = static_cast<std::uint32_t>(indices.size());
    // Three matrices of 64 bytes, the size of the block Render uploads; both must change together.
    m_constants = m_objects.Add(d.CreateBuffer({.size = 192, .bindFlags = Gfx::BindConstantBuffer}));
}

void QRXJunction::Render(Gfx::Device& device, const Matrix& view, const Matrix& projection)
{
    // The first matrix is the identity because BuildJunctionMesh has already placed the vertices
    // in the world.
    const Matrix block[3] = {MatrixIdentity(), view, projection};
    device.UpdateBuffer(m_constants, block, sizeof(block));
    device.SetTopology(Gfx::Topology::TriangleList);
    device.SetInputLayout(m_layout);
    device.SetVertexBuffer(0, m_vertices, sizeof(TunnelVertex));
    device.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt32);
    device.SetConstantBuffer(0, m_constants);
    device.SetShader(m_shader);
    device.SetTexture(0, m_texture);
    device.SetSampler(0, m_sampler);
    device.DrawIndexed(m_indexCount);
}
