/*
 * Simulates explosions as fluid grids on the GPU and draws each one as a cube filled from its
 * display volume. The set creates one shared bundle of shaders, cube and samplers, then a main
 * explosion, a pool for hits and, on demand, a stress explosion, which each own their volumes. A
 * start method places an explosion and restarts it; the set's render then ages it, steps its grid
 * at intervals and draws it every frame. An age of -1 marks an idle explosion. While explosions
 * are disabled the start methods do nothing.
 */
#include "Core/World/Explosion.h"

#include "Core/Assets.h"
#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Plumbing/DeviceResources.h"

#include <cmath>
#include <string>

// Decided by the QRXExplosionSet constructor: true only when the feature level suffices and the
// programs, the main explosion and the pool could all be created.
bool ExplosionsEnabled = false;
// Six faces of two triangles give 6 * 6 = 36. The ExplosionPrograms constructor sets it again from
// the index list it builds, so the draw call follows the real cube.
std::uint32_t ExplosionIndexCount = 36;

namespace
{
using namespace QRX::Math;

// Indexed by the Pass values below, so both lists must keep the same order. The name also becomes
// the shader's label.
const char* const PassFiles[7] = {"E_AdvectCS.glsl",     "E_AdvectBackCS.glsl", "E_MacCormackCS.glsl",
                                  "E_ForceCS.glsl",      "E_DivergenceCS.glsl", "E_JaccobiCS.glsl",
                                  "E_ProjectCS.glsl"};
enum Pass
{
    Advect,
    AdvectBack,
    MacCormack,
    Force,
    DivergencePass,
    Jacobi,
    Project
};

std::string ShaderText(const char* name)
{
    const std::vector<std::uint8_t> bytes = ReadFile(BinaryPath(name));
    return std::string(bytes.begin(), bytes.end());
}

// The rotation of -90 degrees about x that stands a stress explosion's plume upright.
const Quaternion QuarterTurn{-std::sqrt(0.5f), 0.0f, 0.0f, std::sqrt(0.5f)};

// A scope that names a range of GPU work, through the device resources when there
// are some (they keep the annotation log), else on the device itself.
class Event
{
public:
    // The same condition picks the target in the constructor and the destructor, so each begin is
    // ended on the object that received it.
    Event(QRX::DeviceResources* resources, Gfx::Device& device, const char* name)
        : m_resources(resources), m_device(device)
    {
        if (m_resources)
            m_resources->PIXBeginEvent(name);
        else
            m_device.BeginEvent(name);
    }
    ~Event()
    {
        if (m_resources)
            m_resources->PIXEndEvent();
        else
            m_device.EndEvent();
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

private:
    QRX::DeviceResources* m_resources;
    Gfx::Device& m_device;
};
} // namespace

ExplosionPrograms::ExplosionPrograms(Gfx::Device& d) : device(d)
{
    try
    {
        // The source strings must stay alive until CreateShader returns, because the description
        // holds only pointers into them.
        const std::string vs = ShaderText("ExplosionVS.glsl"), ps = ShaderText("ExplosionPS.glsl");
        draw = device.CreateShader({.vertexSource = vs.c_str(), .fragmentSource = ps.c_str(), .label = "Explosion"});
        for (std::size_t i = 0; i < passes.size(); ++i)
        {
            const std::string cs = ShaderText(PassFiles[i]);
            passes[i] = device.CreateShader({.label = PassFiles[i], .computeSource = cs.c_str()});
        }
        Gfx::InputLayoutDesc l{};
        l.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3};
        l.label = "Explosion";
        layout = device.CreateInputLayout(l);
        // The unit cube, corners at +-0.5: 24 vertices (four a face), 36 indices,
        // clockwise from outside.
        std::vector<Float3> corners;
        std::vector<std::uint16_t> index;
        const Float3 normals[6] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
        for (const Float3& n : normals)
        {
            // side1 must not be parallel to n, or the cross product would be zero: the two y faces
            // take the x axis and the other four take the y axis.
            const Float3 side1 = n.y != 0 ? Float3{1, 0, 0} : Float3{0, 1, 0};
            const Float3 side2 = Cross(n, side1);
            // Read before this face's corners are added, so it is the index of the first of them:
            // the third face has base 8 and gives 8, 10, 9, 8, 11, 10. The largest index is 23,
            // well inside 16 bits.
            const auto base = static_cast<std::uint16_t>(corners.size());
            for (std::uint16_t i : {0, 2, 1, 0, 3, 2})
                index.push_back(static_cast<std::uint16_t>(base + i));
            corners.push_back((n - side1 - side2) * 0.5f);
            corners.push_back((n - side1 + side2) * 0.5f);
            corners.push_back((n + side1 + side2) * 0.5f);
            corners.push_back((n + side1 - side2) * 0.5f);
        }
        ExplosionIndexCount = static_cast<std::uint32_t>(index.size());
        vertices = device.CreateBuffer({.size = static_cast<std::uint32_t>(corners.size() * sizeof(Float3)),
                                        .bindFlags = Gfx::BindVertexBuffer,
                                        .usage = Gfx::Usage::Immutable,
                                        .initialData = corners.data()});
        indices = device.CreateBuffer({.size = static_cast<std::uint32_t>(index.size() * 2),
                                       .bindFlags = Gfx::BindIndexBuffer,
                                       .usage = Gfx::Usage::Immutable,
                                       .initialData = index.data()});
        Gfx::SamplerDesc s{.filter = Gfx::Filter::Linear,
                           .addressU = Gfx::AddressMode::Border,
                           .addressV = Gfx::AddressMode::Border,
                           .addressW = Gfx::AddressMode::Border,
                           .maxAnisotropy = 16,
                           .compare = Gfx::CompareFunc::Default,
                           .borderColour = {1, 1, 1, 1}};
        drawSampler = device.CreateSampler(s);
        // Outside the grid the simulation reads zero.
        s.borderColour = {0, 0, 0, 0};
        simulationSampler = device.CreateSampler(s);
    }
    catch (...)
    {
        // A destructor does not run for an object whose constructor threw, so what was created so
        // far has to be released here.
        Free();
        throw;
    }
}

ExplosionPrograms::~ExplosionPrograms()
{
    Free();
}

// Shared by the destructor and the failed constructor. Each handle is emptied once destroyed, so
// none is left pointing at a dead object.
void ExplosionPrograms::Free()
{
    device.Destroy(simulationSampler);
    device.Destroy(drawSampler);
    simulationSampler = drawSampler = {};
    for (Gfx::ShaderId& p : passes)
    {
        device.Destroy(p);
        p = {};
    }
    device.Destroy(indices);
    device.Destroy(vertices);
    device.Destroy(layout);
    device.Destroy(draw);
    indices = vertices = {};
    layout = {};
    draw = {};
}

// Creates the constants and the volumes but starts nothing: the set gives the explosion its pose
// and then calls Restart. The shared pointer keeps the shaders and the device reference available
// until this explosion is gone.
QRXExplosion::QRXExplosion(QRX::DeviceResources* resources, std::shared_ptr<ExplosionPrograms> programs,
                           Float3 gridSize, std::uint8_t explosionKind)
    : size(gridSize), kind(explosionKind), m_resources(resources), m_programs(std::move(programs))
{
    Gfx::Device& device = m_programs->device;
    m_cells = {static_cast<std::uint32_t>(size.x), static_cast<std::uint32_t>(size.y),
               static_cast<std::uint32_t>(size.z)};
    try
    {
        m_constants = device.CreateBuffer({.size = sizeof(ExplosionConstants),
                                           .bindFlags = Gfx::BindConstantBuffer,
                                           .usage = Gfx::Usage::Dynamic,
                                           .label = "ExplosionConstants"});
        for (int v = 0; v < VolumeCount; ++v)
        {
            // Volumes numbered from Divergence on are a quarter as wide: 128 cells become 32
            // texels, whose four channels in the RGBA format still give 128 values a row.
            const bool quarter = v >= Divergence;
            const bool scalar = v == Display;
            m_volumes[v] = device.CreateTexture(
                {.type = Gfx::TextureType::Texture3D,
                 .width = quarter ? m_cells[0] / 4 : m_cells[0],
                 .height = m_cells[1],
                 .arraySize = m_cells[2],
                 .format = scalar ? Gfx::Format::R16_Float : Gfx::Format::RGBA16_Float,
                 .bindFlags = Gfx::BindShaderResource | Gfx::BindUnorderedAccess,
                 .label = "ExplosionVolume"});
            // Zeros from the GPU's own clear: no block of zeros on the CPU (a gigabyte
            // at 512 cells a side).
            if (v != Display) device.ClearTextureFloat(m_volumes[v], {0, 0, 0, 0});
        }
    }
    catch (...)
    {
        Release();
        throw;
    }
}

QRXExplosion::QRXExplosion(QRXExplosion&& o) noexcept
    : tint(o.tint), orientation(o.orientation), position(o.position), size(o.size), kind(o.kind),
      velocity(o.velocity), age(o.age), accumulator(o.accumulator), m_resources(o.m_resources),
      m_programs(std::move(o.m_programs)), m_constants(o.m_constants), m_cells(o.m_cells), m_volumes(o.m_volumes)
{
    // The copied handles now belong to the new object. Emptying them here, with m_programs already
    // moved away, makes the old object's Release return without destroying them.
    o.m_constants = {};
    o.m_volumes = {};
}

QRXExplosion::~QRXExplosion()
{
    Release();
}

void QRXExplosion::Release()
{
    if (!m_programs) return;
    Gfx::Device& device = m_programs->device;
    for (int v = VolumeCount - 1; v >= 0; --v)
    {
        device.Destroy(m_volumes[v]);
        m_volumes[v] = {};
    }
    device.Destroy(m_constants);
    m_constants = {};
}

void QRXExplosion::Restart()
{
    age = 0.0;
    accumulator = 0.0;
    Gfx::Device& device = m_programs->device;
    // The other velocity volumes need no clear, since Simulate writes them before reading them.
    // Display must be cleared, or the previous run would be drawn until the first step.
    device.ClearTextureFloat(m_volumes[VelocityA], {0, 0, 0, 0});
    device.ClearTextureFloat(m_volumes[Display], {0, 0, 0, 0});
}

// Runs once per drawn frame, before the simulation and the draw, because both read this buffer.
void QRXExplosion::UploadConstants(Gfx::Device& context, const Matrix& view, const Matrix& projection, Float3 eye,
                                   Float3 scale)
{
    const Matrix rotation = MatrixRotationQuaternion(orientation);
    // Scaling comes first, so the cube grows about its own centre and along its own axes before it
    // is turned and moved.
    const Matrix world = MatrixScaling(scale.x, scale.y, scale.z) * rotation *
                         MatrixTranslation(position.x, position.y, position.z);
    ExplosionConstants c{};
    c.worldViewProjection = world * view * projection;
    c.world = world;
    c.eye = {eye.x, eye.y, eye.z, 0};
    c.gridSize = {size.x, size.y, size.z, 0};
    c.scale = {scale.x, scale.y, scale.z, 0};
    c.position = {position.x, position.y, position.z, 0};
    c.rotation = rotation;
    c.tint = kind == 1 ? tint : Float4{0, 0, 1, 1};
    context.UpdateBuffer(m_constants, &c, sizeof c);
}

// Inputs and outputs are indices into m_volumes, and a negative one binds nothing. A grid of 128
// cells a side dispatches 16 x 16 x 16 groups.
void QRXExplosion::RunPass(Gfx::Device& context, int shader, int input1, int input2, int output1, int output2)
{
    context.SetTexture(0, input1 >= 0 ? m_volumes[input1] : Gfx::TextureId{});
    context.SetTexture(1, input2 >= 0 ? m_volumes[input2] : Gfx::TextureId{});
    context.SetUnorderedAccess(0, output1 >= 0 ? m_volumes[output1] : Gfx::TextureId{});
    context.SetUnorderedAccess(1, output2 >= 0 ? m_volumes[output2] : Gfx::TextureId{});
    context.SetComputeShader(m_programs->passes[shader]);
    // One group per 8 x 8 x 8 cells of the full grid, for every pass.
    context.Dispatch(m_cells[0] / 8, m_cells[1] / 8, m_cells[2] / 8);
    // A volume written by one pass is often read by the next, and the other way round, so none may
    // stay bound in its old role.
    context.SetTexture(0, {});
    context.SetTexture(1, {});
    context.SetUnorderedAccess(0, {});
    context.SetUnorderedAccess(1, {});
}

// Advances the grid by one step. VelocityA holds the current velocity on entry and again on
// return; swapping handles keeps that true without copying a texture.
void QRXExplosion::Simulate(Gfx::Device& context)
{
    constexpr int None = -1;
    context.SetSampler(0, m_programs->simulationSampler);
    context.SetConstantBuffer(0, m_constants);
    {
        Event e(m_resources, context, "ExplosionAdvect");
        RunPass(context, Advect, VelocityA, None, VelocityB, None);
    }
    {
        Event e(m_resources, context, "ExplosionMaccormack");
        // The advected result in VelocityB is traced back into VelocityC. The next pass compares
        // that with the untouched VelocityA and overwrites VelocityB with the corrected velocity.
        RunPass(context, AdvectBack, VelocityA, VelocityB, VelocityC, None);
        RunPass(context, MacCormack, VelocityA, VelocityC, VelocityB, None);
    }
    // Kind 1 is fed without end. Kind 0 is fed until 0.75 s and once more from 1.0 to 1.25 s: at
    // age 1.1 the remainder is 0.1, at 0.8 it is 0.3 and at 1.3 it is 0.3.
    const bool source = kind == 1 || age < 0.75 || (age < 1.5 && std::fmod(age, 0.5) < 0.25);
    // Both branches must leave the velocity in VelocityA, where the divergence pass reads it:
    // Force writes it there, and without a source the swap puts it there.
    if (source)
    {
        Event e(m_resources, context, "ExplosionSource");
        RunPass(context, Force, VelocityB, None, VelocityA, None);
    }
    else
        std::swap(m_volumes[VelocityA], m_volumes[VelocityB]);
    {
        Event e(m_resources, context, "ExplosionDivergence");
        RunPass(context, DivergencePass, VelocityA, None, Divergence, None);
    }
    {
        Event e(m_resources, context, "ExplosionJaccobi");
        // Ten iterations, bouncing between the two pressure volumes. The first starts from the
        // pressure the last step left in PressureB, and the even count ends in PressureB, which
        // Project reads.
        for (int i = 0; i < 5; ++i)
        {
            RunPass(context, Jacobi, Divergence, PressureB, PressureA, None);
            RunPass(context, Jacobi, Divergence, PressureA, PressureB, None);
        }
    }
    {
        Event e(m_resources, context, "ExplosionProject");
        RunPass(context, Project, VelocityA, PressureB, VelocityB, Display);
    }
    std::swap(m_volumes[VelocityA], m_volumes[VelocityB]);
}

bool QRXExplosion::Render(Gfx::Device& context, const Matrix& view, const Matrix& projection, Float3 eye,
                          double elapsed, Float3 scale)
{
    // Kind 0 ends at 8 seconds, and the negated comparison also ends one whose age is not a
    // number. Kind 1 has no end.
    if (age == -1.0 || (kind == 0 && !(age < 8.0))) return false;
    UploadConstants(context, view, projection, eye, scale);
    age += elapsed;
    accumulator += elapsed;
    // At most one step per frame, however long the frame was. With frames of exactly 1/60 s, two
    // add up to 1/30, which is not greater, so the step comes on the third with 0.05 s
    // accumulated.
    if (accumulator > 1.0 / 30.0)
    {
        Simulate(context);
        // The drift fades with the cube of the remaining life: at age 4 fade is 0.5, so 0.05 s
        // gives 0.05 * 200 * 0.125 = 1.25 times the velocity.
        const double fade = 1.0 - age * 0.125;
        const auto drift = static_cast<float>(accumulator * 200.0 * fade * fade * fade);
        // The constants are already uploaded, so the new position shows from the next frame on.
        position = position + velocity * drift;
        accumulator = 0.0;
    }
    {
        Event e(m_resources, context, "RenderExplosionIntoWorld");
        context.SetSampler(0, m_programs->drawSampler);
        context.SetConstantBuffer(0, m_constants);
        context.SetTexture(0, m_volumes[Display]);
        context.SetShader(m_programs->draw);
        context.SetInputLayout(m_programs->layout);
        context.SetVertexBuffer(0, m_programs->vertices, 12, 0);
        context.SetIndexBuffer(m_programs->indices, Gfx::IndexFormat::UInt16);
        context.SetTopology(Gfx::Topology::TriangleList);
        context.DrawIndexed(ExplosionIndexCount, 0, 0);
    }
    // Display must not stay bound for reading, since a later step writes it.
    for (std::uint32_t slot = 0; slot < 3; ++slot)
        context.SetTexture(slot, {});
    return true;
}

// ---- the set

QRXExplosionSet::QRXExplosionSet(QRX::DeviceResources* resources)
{
    const std::uint32_t level = resources ? resources->GetDeviceFeatureLevel() : 0;
    // 0xb000 is Direct3D feature level 11.0. Without device resources the level stays 0 and
    // explosions are off.
    ExplosionsEnabled = resources != nullptr && resources->GetD3DDevice() != nullptr && level >= 0xb000;
    if (ExplosionsEnabled)
    {
        try
        {
            m_programs = std::make_shared<ExplosionPrograms>(*resources->GetD3DDevice());
            const Float3 grid{128, 128, 128};
            m_main = std::make_unique<QRXExplosion>(resources, m_programs, grid, 0);
            for (int i = 0; i < poolSize; ++i)
                m_pool.emplace_back(resources, m_programs, grid, 0);
        }
        catch (const std::exception& e)
        {
            // Like a device without compute: the program goes on without explosions.
            LogLine("E: Explosions unavailable: {}", e.what());
            m_pool.clear();
            m_main.reset();
            m_programs.reset();
            ExplosionsEnabled = false;
        }
    }
    LogLine("I: Detected DirectX:{:x}, explosions enabled:{}", level, ExplosionsEnabled);
}

QRXExplosionSet::~QRXExplosionSet()
{
    m_stress.reset();
    m_main.reset();
    m_pool.clear();
}

// Places a pool explosion at the target, with the cockpit's orientation turned about its up axis
// towards a blend of both ships' headings.
void QRXExplosionSet::Start(Quaternion cockpit, Float3 forward, Float3 up, Float3 right, Quaternion target,
                            Float3 targetPosition)
{
    if (!ExplosionsEnabled || m_pool.empty()) return;
    const Float3 hitForward = Vector3Rotate({0, 0, 1}, target);
    // For unit directions d is between 0.4 long (head-on) and 1 long (same heading), so Normalize
    // does not meet a zero vector.
    const Float3 d = hitForward * 0.3f + forward * 0.7f;
    const Float3 n = Normalize(d);
    // Rounding can push the dot product just past 1, where acos would return NaN. The angle has no
    // sign, so the next line takes it from the side of the cockpit on which n lies.
    float angle = std::acos(std::clamp(Dot(forward, n), -1.0f, 1.0f));
    if (!(Dot(n, right) > 0.0f)) angle = -angle;
    const Quaternion turn = QuaternionRotationNormal(up, angle);
    // Takes the pool in turn, so a full round later the oldest explosion is restarted even if it
    // is still running. Reset does not rewind it.
    static std::uint64_t cursor = 0;
    QRXExplosion& e = m_pool[cursor % m_pool.size()];
    ++cursor;
    e.orientation = QuaternionMultiply(cockpit, turn);
    e.position = {targetPosition.x, targetPosition.y, targetPosition.z, 0};
    // The squared length makes the speed depend on the headings: 1 for the same heading, 0.7 * 0.7
    // + 0.3 * 0.3 = 0.58 at right angles, 0.16 head-on.
    const Float3 drift = Vector3Rotate({0, 0, 1}, e.orientation) * LengthSquared(d);
    e.velocity = {drift.x, drift.y, drift.z, 0};
    e.Restart();
    ++active;
    ++started;
}

// The main explosion stands still 7 units ahead of the given position, and Render flies a camera
// of its own from there towards it. The pool explosions are ended.
void QRXExplosionSet::StartMain(Float3 position, Float3 forward, Float3 up, Quaternion orientation)
{
    if (!ExplosionsEnabled || !m_main) return;
    m_driftPosition = position;
    m_driftDirection = forward;
    m_up = up;
    m_main->orientation = orientation;
    const Float3 at = position + forward * 7.0f;
    m_main->position = {at.x, at.y, at.z, 0};
    m_main->velocity = {};
    m_main->Restart();
    for (QRXExplosion& e : m_pool)
        e.age = -1.0;
    ++active;
}

void QRXExplosionSet::StartStressExplosion(QRX::DeviceResources* resources, int level)
{
    if (!ExplosionsEnabled || !m_programs) return;
    // Level 0 gives 128 cells a side, level 1 gives 256 and level 3 gives 512.
    const float side = level >= 0 && level <= 3 ? 128.0f * static_cast<float>(level + 1) : 0.0f;
    // A failed creation (no memory for the volumes) throws and keeps the old one.
    auto next = std::make_unique<QRXExplosion>(resources, m_programs, Float3{side, side, side}, 1);
    m_stress = std::move(next);
    m_stress->orientation = QuarterTurn;
    m_stress->position = {};
    m_stress->velocity = {};
    m_stress->Restart();
    ++active;
}

void QRXExplosionSet::EnsureStressExplosion(QRX::DeviceResources* resources)
{
    // A running stress explosion is kept whatever its level; only a new one gets level 0.
    if (!m_stress || m_stress->age == -1.0) StartStressExplosion(resources, 0);
}

// Pool and main explosion only go idle and keep their volumes for the next start, while the stress
// explosion is freed. The started count is left alone.
void QRXExplosionSet::Reset()
{
    for (QRXExplosion& e : m_pool)
        e.age = -1.0;
    if (m_main) m_main->age = -1.0;
    m_stress.reset();
    active = 0;
}

void QRXExplosionSet::Render(Gfx::Device& context, const Matrix& view, const Matrix& projection,
                             const Toolkit::CommonStates& states, Float3 eye, double elapsed, Float4 tint)
{
    context.SetBlendState(states.NonPremultiplied());
    context.SetDepthStencilState(states.DepthRead(), 0);
    // Front faces culled: the pixel shader runs on the far side of the volume.
    context.SetRasterizerState(states.CullClockwise());
    // Counted afresh from the explosions really drawn, replacing the increments the start methods
    // made since the last frame.
    active = 0;
    const Float3 poolScale{PoolExplosionScale, PoolExplosionScale, PoolExplosionScale};
    for (QRXExplosion& e : m_pool)
        active += e.Render(context, view, projection, eye, elapsed, poolScale);
    // Repeats the explosion's own test for being alive, so that the camera stops drifting once the
    // explosion is over.
    if (m_main && m_main->age != -1.0 && (m_main->kind == 1 || m_main->age < 8.0))
    {
        // The camera moves 480 / 125 = 3.84 units a second along a unit direction, so it reaches
        // the explosion's centre after about 1.8 seconds.
        m_driftPosition = m_driftPosition + m_driftDirection * (static_cast<float>(elapsed * 480.0) / 125.0f);
        const Matrix view2 = MatrixLookAtLH(m_driftPosition, m_driftPosition + m_driftDirection, m_up);
        active += m_main->Render(context, view2, projection, m_driftPosition, elapsed, poolScale);
    }
    if (m_stress)
    {
        m_stress->tint = tint;
        const Float3 s{StressExplosionScale, StressExplosionScale, StressExplosionScale};
        active += m_stress->Render(context, view, projection, eye, elapsed, s);
    }
    // Puts back the opaque, depth-writing and back-face culling states, so later draws do not
    // inherit the ones set above.
    context.SetBlendState(states.Opaque());
    context.SetDepthStencilState(states.DepthDefault(), 0);
    context.SetRasterizerState(states.CullCounterClockwise());
}
