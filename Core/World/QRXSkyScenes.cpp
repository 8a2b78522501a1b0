// The sky, the satellite, the road markings and the mirrors.
#include "Core/World/Scenes.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"

#include <cmath>
#include <numbers>

using namespace QRX::Math;

namespace
{
// Draws what surrounds the players: a sky cube, a lit satellite with three light markers, the road
// markings on the arena walls and four mirror panels. Each class makes its GPU objects in its
// constructor and rewrites its constant buffer when it draws. The road geometry sits in shared
// arrays built from ArenaWalls and kept between devices, and the mirror placements in a shared
// array that follows the last size given. Mirrors need an order: size the slots, then per slot
// begin the pass, draw, end it, resolve, and draw the panel in another pass.
Gfx::InputLayoutDesc SceneVertexLayout(const char* label)
{
    Gfx::InputLayoutDesc d{};
    d.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
    d.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float3, .offset = 12};
    d.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float2, .offset = 24};
    d.label = label;
    return d;
}

Matrix MatrixRotationX(float angle)
{
    return MatrixRotationAxis({1, 0, 0}, angle);
}

// Sets only the geometry state that sky and satellite share; shader, texture, sampler and
// constants remain the caller's to bind.
void BindCube(Gfx::Device& device, Gfx::InputLayoutId layout, Gfx::BufferId vertices, Gfx::BufferId indices)
{
    device.SetInputLayout(layout);
    device.SetTopology(Gfx::Topology::TriangleList);
    device.SetVertexBuffer(0, vertices, sizeof(SceneVertex));
    device.SetIndexBuffer(indices, Gfx::IndexFormat::UInt16);
}
} // namespace

// ---- sky

QRXSkybox::QRXSkybox(Gfx::Device* device, std::string_view cubeMap) : m_objects(device)
{
    Gfx::Device& d = *device;
    m_texture = m_objects.Add(LoadSceneTexture(d, cubeMap, true));
    m_sampler = m_objects.Add(d.CreateSampler(SceneLinearWrap()));
    m_shader = m_objects.Add(LoadSceneShader(d, "SkyboxVS", "SkyboxPS"));
    m_layout = m_objects.Add(d.CreateInputLayout(SceneVertexLayout("sky")));
    m_vertices =
        MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer,
                            std::vector<SceneVertex>(CubeVertices.begin(), CubeVertices.end()), "sky");
    m_indices = MakeImmutableBuffer(m_objects, Gfx::BindIndexBuffer,
                                    std::vector<std::uint16_t>(CubeIndices.begin(), CubeIndices.end()),
                                    "sky indices");
    m_viewProjection = m_objects.Add(d.CreateBuffer(
        {.size = sizeof(Matrix), .bindFlags = Gfx::BindConstantBuffer, .usage = Gfx::Usage::Dynamic}));
}

// Uses the view as given and removes no translation itself, so a sky that should stay centred on
// the camera needs the matrix from SkyView.
void QRXSkybox::Render(Gfx::Device& device, const Matrix& view, const Matrix& projection)
{
    const Matrix viewProjection = view * projection;
    device.UpdateBuffer(m_viewProjection, &viewProjection, sizeof(viewProjection));
    BindCube(device, m_layout, m_vertices, m_indices);
    device.SetTexture(0, m_texture);
    device.SetSampler(0, m_sampler);
    device.SetConstantBuffer(0, m_viewProjection);
    device.SetShader(m_shader);
    device.DrawIndexed(36);
}

// Builds the view for the sky: a turn of the sky itself, followed by the camera's rotation without
// its position.
Matrix SkyView(const Matrix& view, bool turning, double time)
{
    Matrix still = view;
    // Row 3 holds the translation, as vectors are rows here. Without it the camera stays in the
    // middle of the sky cube and can never approach a side.
    still.r[3] = {0, 0, 0, 1};
    static const Matrix fixedTurn = MatrixRotationX(std::numbers::pi_v<float> / 2);
    // The turn stands on the left, so it acts on the sky before the camera's rotation does. The
    // angle falls by 1 radian every 80 seconds, from 1 at time 0 to 0 at 80, and a full turn takes
    // about 503 seconds. The fixed variant is a quarter turn about X, computed once.
    return (turning ? MatrixRotationY(static_cast<float>(1.0 - time / 80.0)) : fixedTurn) * still;
}

// ---- satellite

std::array<Float4, 3> SatelliteLights(double time)
{
    // Light 1 circles the Y axis at 2 radians per second, once round in about 3.14 seconds,
    // starting from {0, 0, -1}. Lights 0 and 2 stay put above and below at length 0.75.
    const Matrix r2 = MatrixRotationY(static_cast<float>(-2.0 * time));
    const Float4 circling = Vector3Transform({0, 0, -1}, r2);
    return {Float4{0, 0.75f, 0, 1}, Float4{circling.x, circling.y, circling.z, 1}, Float4{0, -0.75f, 0, 1}};
}

// Places the marker cube of light i, with i from 0 to 2, where SatelliteLights has that light at
// the same time, so markers and lighting agree.
Matrix SatelliteMarkerWorld(double time, int i)
{
    const Float4 light = SatelliteLights(time)[static_cast<std::size_t>(i)];
    // Read from left to right: shrink the cube to half, push it out five times along the light
    // vector, then apply the satellite's own scale and position. The fixed markers so end up 3.75
    // * SatelliteScale from the centre and the circling one 5 * SatelliteScale. The satellite's
    // spin is left out, so the markers do not turn with it.
    return MatrixScaling(0.5f, 0.5f, 0.5f) * MatrixTranslation(5 * light.x, 5 * light.y, 5 * light.z) *
           MatrixScaling(SatelliteScale, SatelliteScale, SatelliteScale) *
           MatrixTranslation(SatellitePosition);
}

QRXSatellite::QRXSatellite(Gfx::Device* device) : m_objects(device)
{
    Gfx::Device& d = *device;
    m_texture = m_objects.Add(LoadSceneTexture(d, "bench-speed_nt.dds"));
    m_sampler = m_objects.Add(d.CreateSampler(SceneLinearWrap()));
    m_lit = m_objects.Add(LoadSceneShader(d, "SatelliteVS", "SatellitePS"));
    m_solid = m_objects.Add(LoadSceneShader(d, "SatelliteVS", "SatellitePSSolid"));
    m_layout = m_objects.Add(d.CreateInputLayout(SceneVertexLayout("satellite")));
    m_vertices =
        MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer,
                            std::vector<SceneVertex>(CubeVertices.begin(), CubeVertices.end()), "satellite");
    m_indices = MakeImmutableBuffer(m_objects, Gfx::BindIndexBuffer,
                                    std::vector<std::uint16_t>(CubeIndices.begin(), CubeIndices.end()),
                                    "satellite indices");
    // One block serves all four draws of a Render and is rewritten before each of them.
    m_constants = m_objects.Add(
        d.CreateBuffer({.size = sizeof(SatelliteConstants), .bindFlags = Gfx::BindConstantBuffer}));
}

// Draws the satellite with the lit shader and then the three markers with the solid one, all from
// the same cube mesh. Both shaders share the vertex stage and the constant block.
void QRXSatellite::Render(double time, Gfx::Device& device, const Matrix& view, const Matrix& projection)
{
    BindCube(device, m_layout, m_vertices, m_indices);
    device.SetTexture(0, m_texture);
    device.SetSampler(0, m_sampler);
    device.SetConstantBuffer(0, m_constants);

    constexpr Float4 orange{1.0f, 0.5490196f, 0.0f, 1.0f};
    SatelliteConstants c{};
    c.view = view;
    c.projection = projection;
    c.lightDirection = SatelliteLights(time);
    c.lightColour = {orange, orange, orange};
    c.outputColour = {1, 1, 1, 1}; // not read by the lit shader; defined all the same
    // Scale and spin come before the translation, so the satellite turns about its own centre at 1
    // radian per second and does not swing around the world's origin.
    c.world = MatrixScaling(SatelliteScale, SatelliteScale, SatelliteScale) *
              MatrixRotationY(static_cast<float>(time)) * MatrixTranslation(SatellitePosition);
    device.UpdateBuffer(m_constants, &c, sizeof(c));
    device.SetShader(m_lit);
    device.DrawIndexed(36);

    device.SetShader(m_solid);
    for (int i = 0; i < 3; ++i)
    {
        // Only the world matrix and the colour change per marker; view, projection and lights are
        // kept from the lit draw.
        c.world = SatelliteMarkerWorld(time, i);
        c.outputColour = c.lightColour[static_cast<std::size_t>(i)];
        device.UpdateBuffer(m_constants, &c, sizeof(c));
        device.DrawIndexed(36);
    }
}

// ---- road

std::vector<RoadVertex> RoadVertices;
// Indices into RoadVertices as a whole, not per wall. Each wall adds 24 vertices, so 16 bits reach
// as far as 2730 walls.
std::vector<std::uint16_t> RoadIndices;

// Lays out six strips on a unit square once, then copies them onto every arena wall by its world
// matrix. It clears the arrays first, so calling it again replaces the markings and does not
// double them.
void BuildRoads()
{
    RoadVertices.clear();
    RoadIndices.clear();
    // The walls are the world's, made once; the first scene to need them makes them.
    if (ArenaWalls.empty()) BuildArenaWalls();
    // The unit of strip width. The middle strips run from -1 to 1 of it, about 0.038 of the wall's
    // side.
    constexpr float r = 1.0f / 52.5f;
    // Lifts the strips off the local y = 0 plane, as a surface at the same depth would flicker
    // through them.
    constexpr float y = 0.001f;
    std::vector<RoadVertex> lines;
    std::vector<std::uint16_t> indices;
    // Adds four corners and two triangles, 0 1 2 and 0 2 3. The corners must go round the strip in
    // order, and both callers below use the same direction, so all strips face the same way.
    auto quad = [&](const std::array<Float3, 4>& corners, const std::array<Float2, 4>& uv)
    {
        const auto base = static_cast<std::uint16_t>(lines.size());
        for (int i = 0; i < 4; ++i)
            lines.push_back(
                {corners[static_cast<std::size_t>(i)], {0, 1, 0}, uv[static_cast<std::size_t>(i)]});
        for (const std::uint16_t i : {0, 1, 2, 0, 2, 3})
            indices.push_back(static_cast<std::uint16_t>(base + i));
    };
    // Makes a strip over the full length of Z, from a + b * r to a + c * r across X. The texture
    // spans the width once and repeats 130 times along the length.
    auto alongZ = [&](float a, float b, float c)
    {
        const float x0 = a + b * r, x1 = a + c * r;
        quad({Float3{x0, y, -0.5f}, {x0, y, 0.5f}, {x1, y, 0.5f}, {x1, y, -0.5f}},
             {Float2{0, 130}, {0, 0}, {1, 0}, {1, 130}});
    };
    auto alongX = [&](float a, float b, float c)
    {
        const float z0 = a + b * r, z1 = a + c * r;
        quad({Float3{-0.5f, y, z0}, {-0.5f, y, z1}, {0.5f, y, z1}, {0.5f, y, z0}},
             {Float2{0, 0}, {1, 0}, {1, 130}, {0, 130}});
    };
    // One strip in the middle and one along each edge. The edge strips grow inwards only, for
    // example from -0.5 to about -0.471, so they do not stick out over the wall.
    alongZ(0, -1, 1);
    alongZ(-0.5f, 0, 1.5f);
    alongZ(0.5f, -1.5f, 0);
    alongX(0, -1, 1);
    alongX(-0.5f, 0, 1.5f);
    alongX(0.5f, -1.5f, 0);
    for (const ArenaWall& wall : ArenaWalls)
    {
        // The strips' indices count from 0, so each wall shifts them by the vertices already
        // stored. It has to be read before this wall's vertices are added.
        const auto base = static_cast<std::uint16_t>(RoadVertices.size());
        for (const RoadVertex& v : lines)
        {
            // The position is moved into the world here, and the upward normal from the template
            // gives way to the wall's plane normal.
            const Float4 p = Vector3Transform(v.position, wall.world);
            RoadVertices.push_back({{p.x, p.y, p.z}, {wall.plane.x, wall.plane.y, wall.plane.z}, v.uv});
        }
        for (const std::uint16_t i : indices)
            RoadIndices.push_back(static_cast<std::uint16_t>(i + base));
    }
}

QRXRoad::QRXRoad(Gfx::Device* device) : m_objects(device)
{
    Gfx::Device& d = *device;
    // The arrays outlive the device, so a road made after a device change only uploads them again.
    if (RoadIndices.empty() || RoadVertices.empty())
    {
        LogLine("D: Initializing roads");
        BuildRoads();
    }
    m_shader = m_objects.Add(LoadSceneShader(d, "RoadVS", "RoadPS"));
    m_layout = m_objects.Add(d.CreateInputLayout(SceneVertexLayout("road")));
    // With no walls there is nothing to upload; the buffers stay empty and the index count of 0
    // makes Render return at once.
    if (!RoadVertices.empty())
    {
        m_vertices = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, RoadVertices, "road");
        m_indices = MakeImmutableBuffer(m_objects, Gfx::BindIndexBuffer, RoadIndices, "road indices");
    }
    m_indexCount = static_cast<std::uint32_t>(RoadIndices.size());
    // 192 bytes are the three 64-byte matrices that Render writes.
    m_constants = m_objects.Add(d.CreateBuffer({.size = 192, .bindFlags = Gfx::BindConstantBuffer}));
}

void QRXRoad::Render(Gfx::Device& device, const Matrix& view, const Matrix& projection)
{
    if (m_indexCount == 0) return; // no walls, no markings
    device.SetInputLayout(m_layout);
    device.SetVertexBuffer(0, m_vertices, sizeof(RoadVertex));
    device.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt16);
    // The world matrix is the identity because BuildRoads already stored world positions.
    const Matrix block[3] = {MatrixIdentity(), view, projection};
    device.UpdateBuffer(m_constants, block, sizeof(block));
    device.SetConstantBuffer(0, m_constants);
    device.SetShader(m_shader);
    device.DrawIndexed(m_indexCount);
}

// ---- mirrors

std::array<Matrix, 4> MirrorPlacements{};

// Sets the panels round the centre of the screen in clip space: 0 above, 1 right, 2 below, 3 left.
// Width and height must not be 0, as both are divisors.
void ComputeMirrorPlacements(std::uint32_t width, std::uint32_t height)
{
    const double w = width, h = height;
    // At 1920 the first term vanishes and mx is 315 / 1920 + 0.07, about 0.234; at 3840 it is
    // about 0.235, since the first term grows while the second shrinks. The same way my goes from
    // about 0.328 at 1080 to 0.283 at 2160.
    const auto mx = static_cast<float>((w / 1920 - 1) / 12 + (315 / w + 0.07));
    const auto my = static_cast<float>((h / 1080 - 1) / 12 + (279 / h + 0.07));
    const Float3 t[4] = {{0, my, 0}, {mx, 0, 0}, {0, -my, 0}, {-mx, 0, 0}};
    // The Z scale of 0 flattens the quad, whose corners lie at z = -1, onto depth 0.
    for (std::size_t i = 0; i < 4; ++i)
        MirrorPlacements[i] = MatrixScaling(0.07f, 0.07f, 0.0f) * MatrixTranslation(t[i]);
}

namespace
{
struct QuadVertex
{
    Float3 position;
    Float2 uv;
    Float3 normal;
};
// Guards the tight packing, 12 + 8 + 12 bytes, on which the layout offsets 0, 12 and 20 in
// QRXMirrors rely.
static_assert(sizeof(QuadVertex) == 32);

// Makes a square from -1 to 1, starting at the lower left and going clockwise. The mirrored form
// swaps left and right by turning u into 1 - u and leaves v alone. The normal simply repeats the
// position.
std::vector<QuadVertex> Quad(bool mirrored)
{
    const Float3 p[4] = {{-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1}};
    const Float2 plain[4] = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};
    const Float2 flipped[4] = {{1, 1}, {1, 0}, {0, 0}, {0, 1}};
    std::vector<QuadVertex> q;
    for (int i = 0; i < 4; ++i)
        q.push_back({p[i], mirrored ? flipped[i] : plain[i], p[i]});
    return q;
}
} // namespace

// Makes what does not depend on the window size. The slots stay empty until
// CreateWindowSizeDependentResources, which must run before BeginSlot.
QRXMirrors::QRXMirrors(Gfx::Device* device) : m_objects(device), m_device(device)
{
    Gfx::Device& d = *device;
    m_mirrored = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, Quad(true), "mirror quad, mirrored");
    m_plain = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, Quad(false), "mirror quad");
    // These indices are 32-bit, unlike the cubes' and the road's, and DrawPanel has to name the
    // same format.
    m_indices = MakeImmutableBuffer(m_objects, Gfx::BindIndexBuffer,
                                    std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}, "mirror indices");
    m_sampler = m_objects.Add(d.CreateSampler({.filter = Gfx::Filter::Linear,
                                               .addressU = Gfx::AddressMode::Border,
                                               .addressV = Gfx::AddressMode::Border,
                                               .addressW = Gfx::AddressMode::Wrap,
                                               .borderColour = {0, 0.1f, 0.1f, 0.5f}}));
    m_shader = m_objects.Add(LoadSceneShader(d, "MirrorsVS", "MirrorsPS"));
    Gfx::InputLayoutDesc layout{};
    layout.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
    layout.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float2, .offset = 12};
    layout.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float3, .offset = 20};
    layout.label = "mirror quad";
    m_layout = m_objects.Add(d.CreateInputLayout(layout));
    m_constants = m_objects.Add(d.CreateBuffer(
        {.size = sizeof(Matrix), .bindFlags = Gfx::BindConstantBuffer, .usage = Gfx::Usage::Dynamic}));
}

QRXMirrors::~QRXMirrors()
{
    // The slot textures are not registered with m_objects, so they have to be destroyed by hand.
    FreeSlots();
}

// Destroys each render target before the textures it is built on and clears the ids, so that
// resizing and the destructor can both call it.
void QRXMirrors::FreeSlots()
{
    for (std::size_t i = 0; i < 4; ++i)
    {
        m_device->Destroy(m_targets[i]);
        m_device->Destroy(m_colour[i]);
        m_device->Destroy(m_depth[i]);
        m_device->Destroy(m_resolve[i]);
        m_targets[i] = {};
        m_colour[i] = m_depth[i] = m_resolve[i] = {};
    }
}

void QRXMirrors::CreateWindowSizeDependentResources(Gfx::Device* device, std::uint32_t width,
                                                    std::uint32_t height)
{
    (void)device; // the slots live on the device the mirrors were made on
    // Always rebuilds, even for an unchanged size.
    FreeSlots();
    // Takes the smaller of the wanted count and the device's limit, but at least 2, since
    // ResolveSlot needs a multisampled source. A wanted 8 on a device limited to 4 gives 4.
    const std::uint32_t samples = std::max(2u, std::min(SampleCount, m_device->Info().maxSamples));
    for (std::size_t i = 0; i < 4; ++i)
    {
        // The single-sample copy is the one DrawPanel can read as a texture; the multisampled pair
        // below is bound only for drawing.
        m_resolve[i] = m_device->CreateTexture({.width = width,
                                                .height = height,
                                                .mipLevels = 1,
                                                .format = Gfx::Format::RGBA8_UNorm,
                                                .bindFlags = Gfx::BindRenderTarget | Gfx::BindShaderResource,
                                                .label = "mirror"});
        m_colour[i] = m_device->CreateTexture({.width = width,
                                               .height = height,
                                               .mipLevels = 1,
                                               .format = Gfx::Format::RGBA8_UNorm,
                                               .sampleCount = samples,
                                               .bindFlags = Gfx::BindRenderTarget,
                                               .label = "mirror samples"});
        m_depth[i] = m_device->CreateTexture({.width = width,
                                              .height = height,
                                              .mipLevels = 1,
                                              .format = Gfx::Format::D32_Float,
                                              .sampleCount = samples,
                                              .bindFlags = Gfx::BindDepthStencil,
                                              .label = "mirror depth"});
        Gfx::RenderTargetDesc target{};
        target.colour[0].texture = m_colour[i];
        target.depthStencil.texture = m_depth[i];
        target.label = "mirror";
        m_targets[i] = m_device->CreateRenderTarget(target);
    }
    m_width = width;
    m_height = height;
    ComputeMirrorPlacements(width, height);
}

// Opens a pass on slot m, from 0 to 3, and leaves it open for the caller to draw the scene and end
// it. Slot 2, the lower panel, gets a lighter and more opaque background.
void QRXMirrors::BeginSlot(Gfx::Device& device, int m) const
{
    Gfx::PassDesc pass{};
    pass.target = m_targets[static_cast<std::size_t>(m)];
    pass.colourLoad[0] = Gfx::LoadAction::Clear;
    pass.clearColour[0] = m == 2 ? std::array<float, 4>{0.06f, 0.06f, 0.06f, 0.4f}
                                 : std::array<float, 4>{0.05f, 0.05f, 0.05f, 0.004f};
    pass.depthLoad = Gfx::LoadAction::Clear;
    pass.clearDepth = 1.0f;
    device.BeginPass(pass);
}

// Belongs after the slot's pass has ended and before DrawPanel, which would otherwise show the
// slot's previous picture.
void QRXMirrors::ResolveSlot(Gfx::Device& device, int m) const
{
    device.ResolveTexture(m_resolve[static_cast<std::size_t>(m)], m_colour[static_cast<std::size_t>(m)]);
}

// Draws one resolved slot as a panel into whatever pass the caller has open. That must not be the
// slot's own.
void QRXMirrors::DrawPanel(Gfx::Device& device, int m) const
{
    // Slot 2 is flipped left to right, as in a rear-view mirror; the others show their picture as
    // drawn.
    device.SetVertexBuffer(0, m == 2 ? m_mirrored : m_plain, sizeof(QuadVertex));
    device.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt32);
    device.SetTopology(Gfx::Topology::TriangleList);
    device.UpdateBuffer(m_constants, &MirrorPlacements[static_cast<std::size_t>(m)], sizeof(Matrix));
    device.SetConstantBuffer(0, m_constants);
    device.SetTexture(0, m_resolve[static_cast<std::size_t>(m)]);
    device.SetInputLayout(m_layout);
    device.SetSampler(0, m_sampler);
    device.SetShader(m_shader);
    device.DrawIndexed(6);
}

std::unique_ptr<QRXMirrors> MakeMirrors(Gfx::Device* device)
{
    return std::make_unique<QRXMirrors>(device);
}
