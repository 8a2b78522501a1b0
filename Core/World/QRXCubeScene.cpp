// The cube field of the cubes and ships games: 999 cubes in one instanced draw, 60
// of them targets that light the others.
#include "Core/World/Scenes.h"

#include <algorithm>
#include <cmath>

using namespace QRX::Math;

// Simulates and draws a field of tumbling cubes in which entries 1 to Targets can be shot. The
// constructor makes the GPU objects and fixes the colours, Randomize deals out sizes, spins and
// velocities and starts a burst, and Update moves the cubes while HitTest takes targets out
// between updates. The arrays on the CPU side hold the state: Update copies them into the buffers
// that Render reads, so a hit shows only after a later Update. ShipsSceneActive picks one of two
// colour streams at draw time, without rebuilding anything.
bool ShipsSceneActive = false;

namespace
{
// Seconds the spin accumulator runs before the cubes turn one step; shared by every
// cube scene, as the process has one.
double SpinAccumulator = 0.0;

// Red goes into the lowest byte and alpha into the highest, which a little-endian machine stores
// as R, G, B, A, the order in which the UByte4Norm element of CubeLayout reads it.
std::uint32_t PackColour(Float4 c)
{
    // Clamping keeps a channel outside 0 to 1 from spilling into its neighbour's byte. 0.5 gives
    // 127.5, which lround takes to 128.
    auto channel = [](float v)
    { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return channel(c.x) | channel(c.y) << 8 | channel(c.z) << 16 | channel(c.w) << 24;
}

// Scales each channel's distance from mid-grey 0.5 and leaves alpha alone. At contrast 0.85 a
// channel of 1 becomes 0.925 and one of 0 becomes 0.075.
Float4 AdjustContrast(Float4 c, float contrast)
{
    return {0.5f + (c.x - 0.5f) * contrast, 0.5f + (c.y - 0.5f) * contrast, 0.5f + (c.z - 0.5f) * contrast,
            c.w};
}

Gfx::InputLayoutDesc CubeLayout()
{
    // Slot 0 advances per vertex, slots 1 and 2 per cube. The offsets have to follow the member
    // order of SceneVertex and CubeInstance; the instance's second Float4, at 16, takes position
    // and size together.
    Gfx::InputLayoutDesc d{};
    d.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .bufferSlot = 0, .offset = 0};
    d.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float3, .bufferSlot = 0, .offset = 12};
    d.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float2, .bufferSlot = 0, .offset = 24};
    d.elements[3] = {.location = 3,
                     .format = Gfx::VertexFormat::Float4,
                     .bufferSlot = 1,
                     .offset = 0,
                     .perInstance = true};
    d.elements[4] = {.location = 4,
                     .format = Gfx::VertexFormat::Float4,
                     .bufferSlot = 1,
                     .offset = 16,
                     .perInstance = true};
    d.elements[5] = {.location = 5,
                     .format = Gfx::VertexFormat::UByte4Norm,
                     .bufferSlot = 2,
                     .offset = 0,
                     .perInstance = true};
    d.label = "cube scene";
    return d;
}
} // namespace

QRXCubeScene::QRXCubeScene(Gfx::Device* device)
    : m_objects(device), m_cubes(Count), m_spins(Count, Quaternion{0, 0, 0, 1}), m_velocities(Count)
{
    m_engine.seed(std::random_device{}());
    Gfx::Device& d = *device;
    m_texture = m_objects.Add(LoadSceneTexture(d, "bench-speed_nt.dds"));
    m_sampler = m_objects.Add(d.CreateSampler({.filter = Gfx::Filter::Linear,
                                               .addressU = Gfx::AddressMode::Wrap,
                                               .addressV = Gfx::AddressMode::Wrap,
                                               .addressW = Gfx::AddressMode::Wrap}));
    m_shader = m_objects.Add(LoadSceneShader(d, "CubeSceneVS", "CubeScenePS"));
    m_layout = m_objects.Add(d.CreateInputLayout(CubeLayout()));
    m_vertices =
        MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer,
                            std::vector<SceneVertex>(CubeVertices.begin(), CubeVertices.end()), "cube");
    // Dynamic because Update rewrites the whole array each time, while the mesh and colour buffers
    // are immutable.
    m_instances = m_objects.Add(d.CreateBuffer({.size = Count * sizeof(CubeInstance),
                                                .bindFlags = Gfx::BindVertexBuffer,
                                                .usage = Gfx::Usage::Dynamic,
                                                .label = "cube instances"}));

    // Colours: targets in their classes (stream B: one blue for all), the rest random.
    auto draw = [this] { return static_cast<float>(m_engine()) * 2.3283064e-10f; };
    m_coloursA.assign(Count, 0);
    m_coloursB.assign(Count, 0);
    m_coloursA[0] = m_coloursB[0] = PackColour({1, 1, 1, 0});
    for (int i = 1; i < Count; ++i)
    {
        if (i <= Targets)
        {
            // Entries 1 to 5 are red, 6 to 15 green and the remaining targets blue. HitTest
            // returns its class by the same bounds, so the two places have to change together.
            const Float4 base = i <= 5    ? Float4{1, 0, 0, 1}
                                : i <= 15 ? Float4{0, 1, 0, 1}
                                          : Float4{0.012983f, 0.278894f, 1, 1};
            const Float4 colour = AdjustContrast(base, 0.85f);
            // The shader's target arrays start at 0 but targets are numbered from 1, hence i - 1
            // here and in Randomize, Update and HitTest.
            m_constants.targetColour[static_cast<std::size_t>(i - 1)] = colour;
            m_coloursA[static_cast<std::size_t>(i)] = PackColour({colour.x, colour.y, colour.z, 1});
            m_coloursB[static_cast<std::size_t>(i)] = PackColour({0.0144438f, 0.376262f, 0.701102f, 1});
        }
        else
        {
            // The range 0.25 to 1 keeps these cubes from turning out nearly black. Their alpha is
            // 0 where the targets have 1.
            const float r = draw() * 0.75f + 0.25f, g = draw() * 0.75f + 0.25f, b = draw() * 0.75f + 0.25f;
            m_coloursA[static_cast<std::size_t>(i)] = m_coloursB[static_cast<std::size_t>(i)] =
                PackColour({r, g, b, 0});
        }
    }
    m_streamA = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, m_coloursA, "cube colours A");
    m_streamB = MakeImmutableBuffer(m_objects, Gfx::BindVertexBuffer, m_coloursB, "cube colours B");
    m_indices = MakeImmutableBuffer(m_objects, Gfx::BindIndexBuffer,
                                    std::vector<std::uint16_t>(CubeIndices.begin(), CubeIndices.end()),
                                    "cube indices");
    m_viewProjection = m_objects.Add(d.CreateBuffer(
        {.size = sizeof(Matrix), .bindFlags = Gfx::BindConstantBuffer, .usage = Gfx::Usage::Dynamic}));
    m_constantsBuffer = m_objects.Add(d.CreateBuffer({.size = sizeof(CubeSceneConstants),
                                                      .bindFlags = Gfx::BindConstantBuffer,
                                                      .usage = Gfx::Usage::Dynamic}));

    // Entry 0 is skipped by the loops and by the draw call, which lets the targets be numbered
    // from 1 and leaves 0 free to mean a miss in HitTest.
    m_cubes[0] = {{0, 0, 1, 0}, {0, 0, 0}, -100};
    const Float3 light = Normalize(Float3{1, 4, -2});
    m_constants.lightDirection = {light.x, light.y, light.z, 0};
    // Has to precede both uploads below, as it fills the cubes and the targets' positions and
    // sizes.
    Randomize();
    // Something defined to draw before the first update.
    d.UpdateBuffer(m_instances, m_cubes.data(), Count * sizeof(CubeInstance));
    d.UpdateBuffer(m_constantsBuffer, &m_constants, sizeof(m_constants));
}

// Puts every cube but entry 0 back at the origin with a new size, spin and velocity; the burst
// then spreads them out again. Targets that were hit get their size back, so HitTest can find them
// once more. Nothing is uploaded here.
void QRXCubeScene::Randomize()
{
    // The factor is about 1 / 2^32, so a 32-bit engine value becomes a float from 0 to 1; the top
    // end can round to exactly 1.
    auto draw = [this] { return static_cast<float>(m_engine()) * 2.3283064e-10f; };
    for (int i = 1; i < Count; ++i)
    {
        const float s = draw(), a = draw(), x1 = draw(), x2 = draw(), x3 = draw(), v1 = draw(), v2 = draw(),
                    v3 = draw();
        CubeInstance& cube = m_cubes[static_cast<std::size_t>(i)];
        cube = {{0, 0, 0, 1}, {0, 0, 0}, s * 0.4f + 0.1f};
        // Maps the draws to -1 to 1 per axis and normalises, because QuaternionRotationNormal
        // expects a unit axis. The angle of one spin step lies between 0.0025 and 0.25.
        const Float3 axis = Normalize(Float3{2 * x3 - 1, 2 * x2 - 1, 2 * x1 - 1});
        m_spins[static_cast<std::size_t>(i)] = QuaternionRotationNormal(axis, a * 0.2475f + 0.0025f);
        // At most 0.015 per axis either way. Update multiplies by 2000 for targets and 500 for the
        // rest, so outside a burst they reach 30 and 7.5 units per second on an axis.
        m_velocities[static_cast<std::size_t>(i)] = {v3 * 0.03f - 0.015f, v2 * 0.03f - 0.015f,
                                                     v1 * 0.03f - 0.015f, 0};
        if (i <= Targets)
        {
            // Targets share one size in place of the random 0.1 to 0.5, so they are equally hard
            // to hit.
            cube.size = 1.53f;
            m_constants.targetPosSize[static_cast<std::size_t>(i - 1)] = {0, 0, 0, cube.size};
        }
    }
    m_burst = 3.0;
}

void QRXCubeScene::Update(double dt)
{
    Gfx::Device& device = m_objects.Device();
    // The frame draws the poses of the previous update.
    device.UpdateBuffer(m_instances, m_cubes.data(), Count * sizeof(CubeInstance));
    if (m_burst > 0) m_burst -= dt;
    SpinAccumulator += dt;
    // The remainder is dropped, so a long frame still turns the cubes by one step only. At 144
    // frames per second three frames make 20.8 ms, past the 16.7 ms limit, and the cubes turn on
    // every third frame.
    if (SpinAccumulator > 1.0 / 60) SpinAccumulator = 0;
    const bool spin = SpinAccumulator == 0;
    for (int j = 1; j < Count; ++j)
    {
        const auto at = static_cast<std::size_t>(j);
        CubeInstance& cube = m_cubes[at];
        const double base = j <= Targets ? 2000.0 : 500.0;
        // The speed falls evenly from double to normal during the burst: with 1.5 seconds left the
        // factor is 1.5.
        const double factor = m_burst > 0 ? m_burst / 3 + 1 : 1.0;
        const auto step = static_cast<float>(static_cast<float>(factor * base) * dt);
        Float4& v = m_velocities[at];
        cube.position = cube.position + Float3{v.x, v.y, v.z} * step;
        // A cube beyond a face of the field turns back in. Turning it only there
        // would trap one that a long frame carried further out than one step: it
        // would turn again and again outside.
        const auto inwards = [](float position, float& velocity)
        {
            if (position < -100) velocity = std::fabs(velocity);
            if (position > 100) velocity = -std::fabs(velocity);
        };
        // Runs after the move and changes only the velocity, so a cube may stand outside a face
        // until its next steps bring it back. A hit target waiting at z = 1000 has zero velocity
        // and stays there.
        inwards(cube.position.x, v.x);
        inwards(cube.position.y, v.y);
        inwards(cube.position.z, v.z);
        if (j <= Targets)
            m_constants.targetPosSize[at - 1] = {cube.position.x, cube.position.y, cube.position.z,
                                                 cube.size};
        // Normalising each time keeps rounding errors from building up over many multiplications.
        if (spin) cube.rotation = QuaternionNormalize(QuaternionMultiply(m_spins[at], cube.rotation));
    }
    device.UpdateBuffer(m_constantsBuffer, &m_constants, sizeof(m_constants));
}

// Takes out the first target in index order that the ray meets, without comparing distances, and
// returns its class: 1, 2 or 3, or 0 for a miss. At most one target goes per call.
int QRXCubeScene::HitTest(Float3 origin, Float3 direction)
{
    for (int i = 1; i <= Targets; ++i)
    {
        CubeInstance& cube = m_cubes[static_cast<std::size_t>(i)];
        // A target already hit waits outside the field with size 0 until the next
        // Randomize; it can be hit no more.
        if (cube.size <= 0) continue;
        // The conjugate is the inverse rotation only for a unit quaternion, so normalising comes
        // first. The origin is moved and rotated, the direction only rotated.
        const Quaternion q = QuaternionNormalize(cube.rotation);
        // The ray in the box's own frame against the box about the origin.
        const Quaternion back = QuaternionConjugate(q);
        const Float3 o = Vector3Rotate(origin - cube.position, back), d = Vector3Rotate(direction, back);
        float distance = 0;
        if (!RayIntersectsBox(o, d, {{0, 0, 0}, {cube.size, cube.size, cube.size}}, distance)) continue;
        m_velocities[static_cast<std::size_t>(i)] = {0, 0, 0, 0};
        // Zero velocity keeps the target parked here, and size 0 is what the check at the top of
        // the loop looks for.
        cube.position = {0, 0, 1000};
        cube.size = 0;
        m_constants.targetColour[static_cast<std::size_t>(i - 1)] = {0, 0, 0, 1};
        return i <= 5 ? 1 : i <= 15 ? 2 : 3;
    }
    return 0;
}

void QRXCubeScene::Render(Gfx::Device& device, const Matrix& view, const Matrix& projection)
{
    // View comes before projection because vectors are rows here, multiplied from the left.
    const Matrix viewProjection = view * projection;
    device.UpdateBuffer(m_viewProjection, &viewProjection, sizeof(viewProjection));
    device.SetInputLayout(m_layout);
    device.SetTopology(Gfx::Topology::TriangleList);
    device.SetVertexBuffer(0, m_vertices, sizeof(SceneVertex));
    device.SetVertexBuffer(1, m_instances, sizeof(CubeInstance));
    // The stride of 4 is one packed colour per cube.
    device.SetVertexBuffer(2, ShipsSceneActive ? m_streamB : m_streamA, 4);
    device.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt16);
    // One block binding per slot for both stages: the view-projection is the vertex
    // stage's b0, the constants the pixel stage's b0, so the constants go to b1.
    device.SetConstantBuffer(0, m_viewProjection);
    device.SetConstantBuffer(1, m_constantsBuffer);
    device.SetTexture(0, m_texture);
    device.SetSampler(0, m_sampler);
    device.SetShader(m_shader);
    // 36 indices are the 12 triangles of a cube. The last argument starts at instance 1, so Count
    // - 1 instances end exactly at the last cube.
    device.DrawIndexedInstanced(36, Count - 1, 0, 0, 1);
}
