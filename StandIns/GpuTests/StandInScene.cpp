/*
 * Builds small meshes on the CPU and draws one of them, instanced, from a camera circling the
 * origin. RunStandIn wraps a test's description in a scene and hands it to the test kit, which
 * drives the scene through its callbacks. Creating the device loads the shader and uploads the
 * mesh, resizing sets the projection, and each frame derives the camera from the elapsed time
 * alone. The projection must therefore be set before the first frame is drawn. The mesh makers
 * with solid shapes share one helper that settles winding and flat normals.
 */
#include "StandIns/GpuTests/StandInScene.h"

#include "Benchmarks/Gpu/GpuTestKit.h"
#include "Platform/Math.h"

#include <cmath>
#include <string>
#include <utility>

namespace
{

using namespace QRX::Math;

// Copied byte for byte into the constant buffer, so order and sizes must match the block in
// StandInCommon.glsl. One matrix of 64 bytes and four vectors of 16 make 128, with no padding for
// std140 to add.
struct Constants
{
    Matrix mViewProj;
    float vEyeTime[4];
    float vRight[4];
    float vUp[4];
    float vParams[4];
};
static_assert(sizeof(Constants) == 128);

class StandInScene final : public GpuTest::Scene
{
public:
    explicit StandInScene(const StandInDesc& desc) : m_desc(desc) {}

    void OnCreateDevice(Gfx::Device& device, const std::filesystem::path& folder) override
    {
        m_device = &device;
        std::string effect = GpuTest::ReadEffectFile(folder / (std::string(m_desc.name) + ".glsl"));
        const std::string common = GpuTest::ReadEffectFile(folder / "StandInCommon.glsl");
        // GLSL wants the version directive ahead of any declaration, so the shared text goes in
        // after the first line break and not at the very front.
        effect.insert(effect.find('\n') + 1, common);
        const std::string vs = GpuTest::StageSource(effect, {"VERTEX_SHADER"});
        const std::string fs = GpuTest::StageSource(effect, {"FRAGMENT_SHADER"});
        m_shader = device.CreateShader(
            {.vertexSource = vs.c_str(), .fragmentSource = fs.c_str(), .label = m_desc.name});
        const StandInMesh mesh = m_desc.makeMesh();
        m_vertices = device.CreateBuffer(
            {.size = static_cast<std::uint32_t>(mesh.vertices.size() * sizeof(StandInVertex)),
             .bindFlags = Gfx::BindVertexBuffer,
             .usage = Gfx::Usage::Immutable,
             .initialData = mesh.vertices.data()});
        m_indices = device.CreateBuffer({.size = static_cast<std::uint32_t>(mesh.indices.size() * 4),
                                         .bindFlags = Gfx::BindIndexBuffer,
                                         .usage = Gfx::Usage::Immutable,
                                         .initialData = mesh.indices.data()});
        m_indexCount = static_cast<std::uint32_t>(mesh.indices.size());
        m_constants = device.CreateBuffer(
            {.size = sizeof(Constants), .bindFlags = Gfx::BindConstantBuffer, .usage = Gfx::Usage::Dynamic});
        Gfx::InputLayoutDesc layout{};
        // Position fills bytes 0 to 11 and the normal bytes 12 to 23, which matches StandInVertex
        // and the stride given when drawing.
        layout.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
        layout.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float3, .offset = 12};
        m_layout = device.CreateInputLayout(layout);
        // Adding colours gives the same sum in any order, so the instances need no sorting. Depth
        // writes are off so that one glowing instance does not hide another, and culling is off so
        // that a quad shows from both sides. Opaque tests leave m_blend and m_raster as default
        // ids.
        if (m_desc.additive)
        {
            Gfx::BlendDesc blend{};
            blend.target[0] = {.enable = true, .src = Gfx::BlendFactor::One, .dest = Gfx::BlendFactor::One};
            m_blend = device.CreateBlendState(blend);
            m_depth = device.CreateDepthStencilState({.depthEnable = true, .depthWrite = false});
            m_raster = device.CreateRasterizerState({.cull = Gfx::CullMode::None});
        }
        else
            m_depth = device.CreateDepthStencilState({.depthEnable = true, .depthWrite = true});
    }

    void OnResized(std::uint32_t width, std::uint32_t height) override
    {
        // The field of view is a third of pi, or 60 degrees. The aspect ratio is divided as
        // floats, since whole numbers would turn 1920 / 1080 into 1.
        m_proj = MatrixPerspectiveFovLH(3.14159265f / 3,
                                        static_cast<float>(width) / static_cast<float>(height), 0.1f, 500.0f);
    }

    // Keeps the total time and ignores the frame's own duration, so the camera path does not
    // depend on the frame rate.
    void OnFrameMove(double totalSeconds, float) override { m_time = static_cast<float>(totalSeconds); }

    void OnFrameRender(Gfx::Device& device, double, float) override
    {
        // The angle is in radians: at a speed of 0.3, four seconds turn the camera by 1.2, about
        // 69 degrees. At angle 0 the eye stands on the negative z side, looking towards +z.
        const float a = m_time * m_desc.orbitSpeed;
        const Float3 eye{m_desc.orbitRadius * std::sin(a), m_desc.eyeHeight,
                         -m_desc.orbitRadius * std::cos(a)};
        const Matrix view = MatrixLookAtLH(eye, {0, m_desc.lookHeight, 0}, {0, 1, 0});
        Constants c{};
        // Vectors are rows here, so the view comes first and the projection second; swapping them
        // would give a different transform.
        c.mViewProj = view * m_proj;
        c.vEyeTime[0] = eye.x, c.vEyeTime[1] = eye.y, c.vEyeTime[2] = eye.z, c.vEyeTime[3] = m_time;
        // The view's first two columns are the camera's right and up axes in the world.
        c.vRight[0] = view.r[0].x, c.vRight[1] = view.r[1].x, c.vRight[2] = view.r[2].x;
        c.vUp[0] = view.r[0].y, c.vUp[1] = view.r[1].y, c.vUp[2] = view.r[2].y;
        // Tells the vertex shader how many instances it has to place. The other three parts stay
        // zero from the initialiser above.
        c.vParams[0] = static_cast<float>(m_desc.instances);
        device.UpdateBuffer(m_constants, &c, sizeof(c));

        Gfx::PassDesc pass{};
        pass.target = device.BackBuffer();
        pass.colourLoad[0] = Gfx::LoadAction::Clear;
        pass.clearColour[0] = m_desc.clearColour;
        pass.depthLoad = Gfx::LoadAction::Clear;
        pass.clearDepth = 1.0f;
        device.BeginPass(pass);
        device.SetShader(m_shader);
        device.SetInputLayout(m_layout);
        device.SetConstantBuffer(0, m_constants);
        device.SetBlendState(m_blend);
        device.SetDepthStencilState(m_depth);
        device.SetRasterizerState(m_raster);
        device.SetVertexBuffer(0, m_vertices, sizeof(StandInVertex));
        device.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt32);
        device.DrawIndexedInstanced(m_indexCount, m_desc.instances);
        device.EndPass();
    }

    // Each id is emptied as its object is released, and the device pointer is cleared last, so a
    // second call returns at once and a later OnCreateDevice starts from empty ids.
    void OnDestroyDevice() override
    {
        if (!m_device) return;
        m_device->Destroy(std::exchange(m_shader, {}));
        m_device->Destroy(std::exchange(m_vertices, {}));
        m_device->Destroy(std::exchange(m_indices, {}));
        m_device->Destroy(std::exchange(m_constants, {}));
        m_device->Destroy(std::exchange(m_layout, {}));
        m_device->Destroy(std::exchange(m_blend, {}));
        m_device->Destroy(std::exchange(m_depth, {}));
        m_device->Destroy(std::exchange(m_raster, {}));
        m_device = nullptr;
    }

private:
    // A copy of the description, but its name is still a borrowed pointer that must outlive the
    // scene. The tests pass string literals.
    StandInDesc m_desc;
    Gfx::Device* m_device = nullptr;
    Gfx::ShaderId m_shader{};
    Gfx::BufferId m_vertices{}, m_indices{}, m_constants{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BlendStateId m_blend{};
    Gfx::DepthStencilStateId m_depth{};
    Gfx::RasterizerStateId m_raster{};
    std::uint32_t m_indexCount = 0;
    Matrix m_proj{};
    float m_time = 0;
};

// Adds a flat triangle, ordered clockwise as seen from the side its normal faces.
void FlatTriangle(StandInMesh& m, Float3 a, Float3 b, Float3 c, Float3 outward)
{
    // The order of the corners decides which way this normal points. When it disagrees with the
    // outward hint, swapping two corners reverses the winding and negating the normal keeps the
    // two in step. The hint needs no unit length, as just the sign of the dot product counts.
    Float3 n = Normalize(Cross(b - a, c - a));
    if (Dot(n, outward) < 0)
    {
        std::swap(b, c);
        n = -n;
    }
    for (const Float3& p : {a, b, c})
    {
        // Corners are not shared between triangles, because each vertex carries its own triangle's
        // normal; sharing them would smooth the edges. The index is taken before the push, so it
        // names the vertex about to be added.
        m.indices.push_back(static_cast<std::uint32_t>(m.vertices.size()));
        m.vertices.push_back({{p.x, p.y, p.z}, {n.x, n.y, n.z}});
    }
}

} // namespace

int RunStandIn(int argc, char** argv, const StandInDesc& desc)
{
    StandInScene scene(desc);
    return GpuTest::Run(argc, argv, {desc.name, desc.name}, scene);
}

// Makes 6 faces of 2 triangles, thus 36 vertices and as many indices. The corners are halved so
// that the edges have length 1.
StandInMesh MakeCube()
{
    StandInMesh m;
    const Float3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int axis = 0; axis < 3; ++axis)
        for (float side : {-1.0f, 1.0f})
        {
            // The other two axes follow in cyclic order. For axis 0 and side 1, n is (1, 0, 0), u
            // is (0, 1, 0) and v is (0, 0, 1), so the first corner is (1, -1, -1) before halving.
            // Side -1 reverses the winding, which FlatTriangle puts right from n.
            const Float3 n = axes[axis] * side, u = axes[(axis + 1) % 3], v = axes[(axis + 2) % 3];
            const Float3 p[4] = {n - u - v, n + u - v, n + u + v, n - u + v};
            FlatTriangle(m, p[0] * 0.5f, p[1] * 0.5f, p[2] * 0.5f, n);
            FlatTriangle(m, p[0] * 0.5f, p[2] * 0.5f, p[3] * 0.5f, n);
        }
    return m;
}

StandInMesh MakeStone()
{
    // An icosahedron with each face split in four, its corners pushed in and out by
    // a fixed pseudo-random amount.
    const float t = 1.618034f;
    std::vector<Float3> v = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                             {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    const int faces[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                              {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                              {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                              {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    // The radius, from 0.8 to 1.15, depends on the position alone. Neighbouring faces compute the
    // same midpoint and corners, so they get equal bumps and the surface has no cracks. Midpoints
    // must therefore be taken from the unbumped corners.
    auto bump = [](Float3 p)
    {
        const float h = std::sin(p.x * 12.9898f + p.y * 78.233f + p.z * 37.719f) * 43758.5453f;
        return Normalize(p) * (0.8f + 0.35f * (h - std::floor(h)));
    };
    StandInMesh m;
    for (const auto& f : faces)
    {
        const Float3 a = v[static_cast<std::size_t>(f[0])], b = v[static_cast<std::size_t>(f[1])],
                     c = v[static_cast<std::size_t>(f[2])];
        const Float3 ab = bump((a + b) * 0.5f), bc = bump((b + c) * 0.5f), ca = bump((c + a) * 0.5f);
        const Float3 ra = bump(a), rb = bump(b), rc = bump(c);
        // Three corner triangles and the middle one make 20 * 4 * 3 = 240 vertices. The origin
        // lies inside the stone, so the sum of a triangle's corners points outwards.
        for (const auto& tri : {std::array<Float3, 3>{ra, ab, ca}, std::array<Float3, 3>{ab, rb, bc},
                                std::array<Float3, 3>{ca, bc, rc}, std::array<Float3, 3>{ab, bc, ca}})
            FlatTriangle(m, tri[0], tri[1], tri[2], tri[0] + tri[1] + tri[2]);
    }
    return m;
}

StandInMesh MakeTetrahedron()
{
    const Float3 p[4] = {{0, 1, 0}, {0.94f, -0.33f, 0}, {-0.47f, -0.33f, 0.82f}, {-0.47f, -0.33f, -0.82f}};
    StandInMesh m;
    // Leaving out each corner in turn gives the face opposite to it. The shape surrounds the
    // origin, so the corner sum again serves as the outward hint.
    for (int skip = 0; skip < 4; ++skip)
    {
        Float3 c[3];
        int k = 0;
        for (int i = 0; i < 4; ++i)
            if (i != skip) c[k++] = p[i];
        FlatTriangle(m, c[0], c[1], c[2], c[0] + c[1] + c[2]);
    }
    return m;
}

// Four vertices shared by two triangles, which works because they have one normal. PLUSKA uses it
// with culling off, so the winding has no effect there.
StandInMesh MakeQuad()
{
    StandInMesh m;
    m.vertices = {{{-1, -1, 0}, {0, 0, -1}},
                  {{1, -1, 0}, {0, 0, -1}},
                  {{1, 1, 0}, {0, 0, -1}},
                  {{-1, 1, 0}, {0, 0, -1}}};
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

// Takes n of at least 1, as the positions are divided by it. There is one more vertex than cells
// along each side: n = 160 gives 161 * 161 = 25921 vertices and 160 * 160 * 6 = 153600 indices.
StandInMesh MakeGrid(int n)
{
    StandInMesh m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            m.vertices.push_back({{2.0f * static_cast<float>(i) / static_cast<float>(n) - 1, 0,
                                   2.0f * static_cast<float>(j) / static_cast<float>(n) - 1},
                                  {0, 1, 0}});
    // Must follow the order of the loops above, with i running fastest. For n = 160, at(2, 3) is 3
    // * 161 + 2 = 485.
    const auto at = [n](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            // Clockwise seen from above (+y), with x to the right and z away.
            m.indices.insert(m.indices.end(), {at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i, j),
                                               at(i + 1, j + 1), at(i + 1, j)});
    return m;
}
