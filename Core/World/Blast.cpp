/*
 * Runs up to ten timed blasts, each pairing a record with the physics box set of the same slot
 * number. Add claims a slot and launches its boxes through BlastPhysics. Render then ages each
 * live record, poses the three spheres with SetupRing, gathers the boxes with UpdateBoxInstances
 * and draws them with DrawBoxes, and on the first call after the four seconds are up hands the set
 * back through BlastPhysics.remove. The effects, instance lists and instance buffer are shared by
 * all slots and refilled for each, so one blast has to be drawn before the next is prepared.
 */
#include "Core/World/Blast.h"

#include "Core/Assets.h"
#include "Core/QRXMath.h"
#include "Core/World/Physics.h"
#include "Platform/Toolkit/DdsDx10.h"

#include <algorithm>
#include <cmath>

BlastBoxSets PhysicsBlastBoxSets()
{
    // The poses of a set, refilled for each read: the blast draws one set at a time.
    static std::vector<BlastBox> poses;
    // The pointer given out by boxes leads to the one static vector, so its contents last only
    // until boxes is called again, for whichever slot.
    BlastBoxSets sets;
    sets.launch = [](int slot, QRX::Math::Float4 position, int id)
    {
        const BoxLaunch launch = LaunchBoxSet(slot, position, id);
        return std::pair{launch.velocity, launch.valid};
    };
    sets.boxes = [](int slot) -> const std::vector<BlastBox>*
    {
        // The range test comes before the cast, since a negative slot would turn into a huge
        // unsigned index.
        if (slot < 0 || slot >= BoxSetCount) return nullptr;
        const BoxSet& set = BoxSets[static_cast<std::size_t>(slot)];
        // Body 0 stands for the whole set: if it is null the set counts as absent, and if not, all
        // BoxesPerSet bodies are read without a further test.
        if (!set.bodies[0]) return nullptr;
        poses.resize(BoxesPerSet);
        for (std::size_t i = 0; i < BoxesPerSet; ++i)
            poses[i] = {BodyRotation(set.bodies[i]), BodyPosition(set.bodies[i]), set.records[i].scale,
                        set.records[i].r};
        return &poses;
    };
    sets.remove = [](int slot) { RetireBoxSet(slot); };
    return sets;
}

// Each callback may be empty; Add, Render and UpdateBoxInstances test the one they use before
// calling it.
BlastBoxSets BlastPhysics = PhysicsBlastBoxSets();
std::uint64_t BlastCounter = 0;

namespace
{
using namespace QRX::Math;

struct Palette
{
    Float3 first, second;
};
constexpr Palette RobotPalette{{0.4452f, 0.0160f, 0.0160f}, {0.1f, -0.5238f, -0.9f}};
constexpr Palette FlagPalette{{2.2159f, 2.2159f, 2.2159f}, {-1.0869f, -1.0869f, -1.0869f}};
constexpr Palette PlainPalette{{1.5f, 0.7623f, 0.5f}, {-0.6769f, -0.3895f, -0.9681f}};

// (1.41, 1.41, 1, 1.41) + k (-1.41, -2.82, -4, -1.81), clamped: yellow-white to black.
Float4 Ambient(float k)
{
    auto c = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    // For k = 0.25 this gives (1, 0.705, 0, 0.9575): blue is gone first, then green at k = 0.5,
    // and red last at k = 1.
    return {c(1.41f - 1.41f * k), c(1.41f - 2.82f * k), c(1.0f - 4.0f * k), c(1.41f - 1.81f * k)};
}

std::string ShaderText(const char* name)
{
    // Going through a string adds the terminating zero, which the constructor needs because it
    // passes the sources as c_str() without a length.
    const std::vector<std::uint8_t> bytes = ReadFile(BinaryPath(name));
    return {bytes.begin(), bytes.end()};
}

BlastFrameConstants MakeConstants()
{
    // The braces zero whatever is not set below, so the second light has no specular part and both
    // fog vectors stay zero.
    BlastFrameConstants c{};
    c.diffuse = {0.75f, 0.75f, 0.75f, 0};
    c.emissive = {0.75f, 0.75f, 0.75f, 0};
    c.specular = {1, 1, 1, 16};
    c.lightDirection[0] = {-0.5265408f, -0.5735765f, -0.6275069f, 0};
    c.lightDirection[1] = {0.7198464f, 0.3420201f, 0.6040227f, 0};
    c.lightDirection[2] = {0.4545195f, -0.7660444f, 0.4545195f, 0};
    c.lightDiffuse[0] = {1, 0.9607844f, 0.8078432f, 0};
    c.lightDiffuse[1] = {0.9647059f, 0.7607844f, 0.4078432f, 0};
    c.lightDiffuse[2] = {0.3231373f, 0.3607844f, 0.3937255f, 0};
    c.lightSpecular[0] = {1, 0.9607844f, 0.8078432f, 0};
    c.lightSpecular[2] = {0.3231373f, 0.3607844f, 0.3937255f, 0};
    // World stays identity because the box poses arrive in world space with each instance;
    // DrawBoxes changes only the eye and worldViewProjection.
    c.world = MatrixIdentity();
    c.worldInverseTranspose[0] = {1, 0, 0, 0};
    c.worldInverseTranspose[1] = {0, 1, 0, 0};
    c.worldInverseTranspose[2] = {0, 0, 1, 0};
    return c;
}
BlastFrameConstants FrameConstants = MakeConstants();

// The eye: translation of the inverse view (the view is a rotation then a translation).
Float3 EyeOf(const Matrix& v)
{
    // Row 3 holds the translation t, and the eye is -t turned back by the transposed rotation.
    // With no rotation and t = (0, 0, 5) the eye is (0, 0, -5). A view with scale in it would give
    // a wrong point.
    const Float3 t{v.r[3].x, v.r[3].y, v.r[3].z};
    return {-(t.x * v.r[0].x + t.y * v.r[0].y + t.z * v.r[0].z), -(t.x * v.r[1].x + t.y * v.r[1].y + t.z * v.r[1].z),
            -(t.x * v.r[2].x + t.y * v.r[2].y + t.z * v.r[2].z)};
}
} // namespace

// A null device leaves a blast that still keeps its records and fills its instance lists but owns
// nothing on the GPU; Render tests m_sphere and m_shader.id before it draws.
QRXBlast::QRXBlast(Gfx::Device* device, Gfx::Device*) : m_device(device)
{
    for (int i = 0; i < 10; ++i)
        records[static_cast<std::size_t>(i)].slot = i;
    // Both lists get the full size up front, as UpdateBoxInstances writes by index and never grows
    // them.
    instances[0].resize(BlastBoxCount);
    instances[1].resize(BlastBoxCount);
    if (!device) return;
    try
    {
        m_colour = Toolkit::LoadDdsTexture(*device, MediaPath(std::string_view("fire/fire_color256.dds")));
        m_normal = Toolkit::LoadDdsTexture(*device, MediaPath(std::string_view("fire/fire_normal256.dds")));
        m_sphere = Toolkit::GeometricPrimitive::CreateSphere(*device, 1.0f, 10, true, false);
        for (auto& e : effects)
        {
            e = std::make_unique<Toolkit::NormalMapEffect>(*device);
            e->SetTexture(m_colour);
            e->SetNormalTexture(m_normal);
        }
        m_sphereLayout = Toolkit::GeometricPrimitive::CreateInputLayout(*device);
        // The shape number, 0 for cubes and 1 for tetrahedra, is also the index into instances and
        // instanceCounts.
        for (int shape = 0; shape < 2; ++shape)
        {
            Toolkit::MeshVertices v;
            Toolkit::MeshIndices i;
            if (shape == 0)
                Toolkit::ComputeCube(v, i, 1.0f, false);
            else
                Toolkit::ComputeTetrahedron(v, i, 1.0f, false);
            m_indexCounts[static_cast<std::size_t>(shape)] = static_cast<std::uint32_t>(i.size());
            m_shapeVertices[static_cast<std::size_t>(shape)] =
                device->CreateBuffer({.size = static_cast<std::uint32_t>(v.size() * 32),
                                      .bindFlags = Gfx::BindVertexBuffer,
                                      .usage = Gfx::Usage::Immutable,
                                      .initialData = v.data()});
            // The size is rounded up to a multiple of four: 3 indices take 6 bytes and get 8. The
            // data is therefore uploaded separately with its exact length, since the vector may be
            // shorter than the buffer.
            m_shapeIndices[static_cast<std::size_t>(shape)] =
                device->CreateBuffer({.size = static_cast<std::uint32_t>((i.size() * 2 + 3) / 4 * 4),
                                      .bindFlags = Gfx::BindIndexBuffer});
            device->UpdateBuffer(m_shapeIndices[static_cast<std::size_t>(shape)], i.data(),
                                 static_cast<std::uint32_t>(i.size() * 2));
        }
        const std::string vs = ShaderText("BlastVS.glsl"), ps = ShaderText("BlastPS.glsl");
        m_shader = device->CreateShader({.vertexSource = vs.c_str(), .fragmentSource = ps.c_str(), .label = "Blast"});
        Gfx::InputLayoutDesc l{};
        // Slot 0 is 12 + 12 + 8 = 32 bytes a vertex, which must agree with the v.size() * 32 above
        // and the stride in DrawBoxes.
        l.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
        l.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float3, .offset = 12};
        l.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float2, .offset = 24};
        // Locations 3 to 6 read the four Float4 of BlastInstance at offsets 0, 16, 32 and 48, so
        // reordering that struct means changing this too.
        for (std::uint32_t k = 0; k < 4; ++k)
            l.elements[3 + k] = {.location = 3 + k,
                                 .format = Gfx::VertexFormat::Float4,
                                 .bufferSlot = 1,
                                 .offset = 16 * k,
                                 .perInstance = true,
                                 .stepRate = 1};
        l.label = "Blast";
        m_layout = device->CreateInputLayout(l);
        m_instanceBuffer = device->CreateBuffer({.size = static_cast<std::uint32_t>(BlastBoxCount * sizeof(BlastInstance)),
                                                 .bindFlags = Gfx::BindVertexBuffer,
                                                 .usage = Gfx::Usage::Dynamic,
                                                 .label = "BlastInstances"});
        m_constants = device->CreateBuffer({.size = sizeof(BlastFrameConstants),
                                            .bindFlags = Gfx::BindConstantBuffer,
                                            .usage = Gfx::Usage::Dynamic,
                                            .label = "BlastFrameConstants"});
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the handles made
        // so far have to be given back here.
        Release();
        throw;
    }
}

QRXBlast::~QRXBlast()
{
    Release();
}

void QRXBlast::Release()
{
    // The effects were given the two textures, so they go before the textures are destroyed.
    for (auto& e : effects)
        e.reset();
    m_sphere.reset();
    if (!m_device) return;
    Gfx::Device& d = *m_device;
    d.Destroy(m_constants);
    d.Destroy(m_instanceBuffer);
    d.Destroy(m_layout);
    d.Destroy(m_shader);
    for (int s = 0; s < 2; ++s)
    {
        d.Destroy(m_shapeIndices[static_cast<std::size_t>(s)]);
        d.Destroy(m_shapeVertices[static_cast<std::size_t>(s)]);
    }
    d.Destroy(m_sphereLayout);
    d.Destroy(m_normal);
    d.Destroy(m_colour);
    // Clearing the handles keeps a later Release from passing on ids that are already destroyed.
    m_constants = m_instanceBuffer = {};
    m_layout = m_sphereLayout = {};
    m_shader = {};
    m_shapeIndices = m_shapeVertices = {};
    m_normal = m_colour = {};
}

void QRXBlast::Add(Float4 position, bool paletteFlag, int id)
{
    // Slots are taken in turn, so counter 12 gives slot 2, and an eleventh blast within four
    // seconds restarts the oldest one's slot.
    const int slot = static_cast<int>(BlastCounter % 10);
    ++BlastCounter;
    BlastRecord& r = records[static_cast<std::size_t>(slot)];
    r.slot = slot;
    r.time = 0;
    r.position = position;
    r.velocity = {};
    // Set before the launch, so that without a launch callback Render falls back to its default
    // drift.
    r.velocityValid = false;
    if (BlastPhysics.launch)
    {
        const auto [velocity, valid] = BlastPhysics.launch(slot, position, id);
        r.velocity = {velocity.x, velocity.y, velocity.z, 0};
        r.velocityValid = valid;
    }
    r.paletteFlag = paletteFlag;
    r.robot = id < 0;
    // Raised here as well as in Render, because callers go by this flag to decide whether to call
    // Render at all.
    active = true;
}

void QRXBlast::SetupRing(double phase, Float4 centre)
{
    const float x = static_cast<float>(phase);
    // For the first fifth of the life the growth follows an ease that overshoots and settles back
    // to 0.2, where the straight line takes over without a jump.
    const float a = x >= 0.2f ? x : Tween(x, 0.0f, 0.2f, 0.0f, 0.2f, EaseOutBack);
    const auto alpha = static_cast<float>((1.0 - a) * 0.075);
    const float angle = 2 * x;
    const float m = a * 80;
    // The three scales grow at different rates: at phase 0.5, m is 40 and they are 42.5, 55 and
    // 67.5.
    const float s[3] = {m + 2.5f, m * 1.25f + 5.0f, m * 1.5f + 7.5f};
    const Matrix turns[3] = {MatrixRotationNormal({1, 0, 0}, angle), MatrixRotationNormal({0, 1, 0}, angle),
                             MatrixRotationNormal({0, 0, 1}, angle)};
    // Each sphere sits elsewhere on the ambient gradient. The first ends at only k = 0.35 and
    // keeps some red, while the other two reach 1, which is black.
    const float k[3] = {x * 0.25f + 0.1f, x, x * 0.8f + 0.2f};
    for (std::size_t i = 0; i < 3; ++i)
    {
        if (!effects[i]) continue;
        // Scale and spin come before the move, so each sphere turns about its own centre and not
        // about the world origin.
        effects[i]->SetWorld(MatrixScaling(s[i], s[i], s[i]) * turns[i] * MatrixTranslation(centre.x, centre.y, centre.z));
        const Float4 ambient = Ambient(k[i]);
        effects[i]->SetAmbientLightColor({ambient.x, ambient.y, ambient.z});
        effects[i]->SetAlpha(alpha);
    }
}

void QRXBlast::UpdateBoxInstances(int slot, double phase, bool paletteFlag, bool robot)
{
    // Cleared before the lookup, so a missing set leaves nothing to draw instead of the previous
    // blast's boxes.
    instanceCounts = {0, 0};
    const std::vector<BlastBox>* boxes = BlastPhysics.boxes ? BlastPhysics.boxes(slot) : nullptr;
    if (!boxes) return;
    const Palette& palette = robot ? RobotPalette : paletteFlag ? FlagPalette : PlainPalette;
    const auto fade = static_cast<float>(1.0 - phase * phase);
    const std::size_t count = std::min(boxes->size(), BlastBoxCount);
    for (std::size_t i = 0; i < count; ++i)
    {
        const BlastBox& box = (*boxes)[i];
        // Two of every five boxes are tetrahedra, which splits 343 into 207 cubes and 136
        // tetrahedra.
        const int shape = i % 5 == 3 || i % 5 == 4 ? 1 : 0;
        BlastInstance& out = instances[static_cast<std::size_t>(shape)][instanceCounts[static_cast<std::size_t>(shape)]++];
        out.rotation = box.rotation;
        out.posScale = {box.position.x, box.position.y, box.position.z, out.posScale.w};
        // The squared launch length against 34 squared places the box between the palette's
        // colours: a vector of length 17 gives k = 0.25, so slow boxes stay near the first colour.
        const float k = LengthSquared(box.random) / (34.0f * 34.0f);
        Float4 c{std::clamp(palette.first.x + (palette.second.x - palette.first.x) * k, 0.0f, 1.0f),
                 std::clamp(palette.first.y + (palette.second.y - palette.first.y) * k, 0.0f, 1.0f),
                 std::clamp(palette.first.z + (palette.second.z - palette.first.z) * k, 0.0f, 1.0f), 1};
        // Boxes 0, 70, 140, 210 and 280 turn cyan, and 80, 160, 240 and 320 take the second
        // accent. Box 0 divides by both and goes to the first test.
        if (i % 70 == 0)
            c = {0, 1, 1, 1};
        else if (i % 80 == 0)
            c = paletteFlag ? Float4{1, 0.0595f, 0, 1} : Float4{1, 0, 1, 1};
        // Colour is multiplied by the same fade as alpha, so it is premultiplied: cyan at phase
        // 0.5 becomes (0, 0.75, 0.75, 0.75).
        out.colour = {c.x * fade, c.y * fade, c.z * fade, fade};
        out.scale = {box.scale.x, box.scale.y, box.scale.z, 1};
    }
}

void QRXBlast::DrawBoxes(Gfx::Device& context, const Matrix& view, const Matrix& projection,
                         const Toolkit::CommonStates& states)
{
    context.SetBlendState(states.AlphaBlend());
    const Float3 eye = EyeOf(view);
    FrameConstants.eye = {eye.x, eye.y, eye.z, 0};
    FrameConstants.worldViewProjection = view * projection;
    context.UpdateBuffer(m_constants, &FrameConstants, sizeof FrameConstants);
    context.SetConstantBuffer(1, m_constants);
    context.SetTopology(Gfx::Topology::TriangleList);
    context.SetInputLayout(m_layout);
    context.SetShader(m_shader);
    for (std::size_t shape = 0; shape < 2; ++shape)
    {
        if (instanceCounts[shape] == 0) continue;
        // Both shapes go through this one buffer, so each upload has to be followed by its own
        // draw before the next shape overwrites it.
        context.UpdateBuffer(m_instanceBuffer, instances[shape].data(),
                             instanceCounts[shape] * static_cast<std::uint32_t>(sizeof(BlastInstance)));
        context.SetVertexBuffer(0, m_shapeVertices[shape], 32, 0);
        context.SetVertexBuffer(1, m_instanceBuffer, 64, 0);
        context.SetIndexBuffer(m_shapeIndices[shape], Gfx::IndexFormat::UInt16);
        context.DrawIndexedInstanced(m_indexCounts[shape], instanceCounts[shape]);
    }
}

void QRXBlast::Render(Gfx::Device& context, const Matrix& view, const Matrix& projection,
                      const Toolkit::CommonStates& states, double elapsed)
{
    // Worked out afresh on each call. A record that passes 4.0 during this call still sets it,
    // which brings the caller back once more for the branch that retires the box set.
    active = false;
    for (BlastRecord& r : records)
    {
        if (r.time == -1.0) continue;
        if (r.time < 4.0)
        {
            active = true;
            r.time += elapsed;
            const auto t = static_cast<float>(r.time);
            const double phase = static_cast<float>(r.time * 0.25);
            const Float4 v = r.velocityValid ? r.velocity : Float4{1, 1, 1, 1};
            // The drift is 0.75 of the velocity per second, so after 2 s the centre has moved by
            // 1.5 times the velocity.
            const Float4 centre = r.position + v * (t * 0.375f / 0.5f);
            SetupRing(phase, centre);
            // A finished constructor has made either the sphere and all three effects or none of
            // them, so this one test covers the effects too.
            if (m_sphere)
                for (auto& e : effects)
                {
                    e->SetView(view);
                    e->SetProjection(projection);
                    m_sphere->Draw(context, states, *e, m_sphereLayout, true);
                }
            UpdateBoxInstances(r.slot, phase, r.paletteFlag, r.robot);
            if (m_shader.id) DrawBoxes(context, view, projection, states);
        }
        else
        {
            r.time = -1.0;
            if (BlastPhysics.remove) BlastPhysics.remove(r.slot);
        }
    }
}
