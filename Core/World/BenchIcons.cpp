/*
 * Builds six icon models, moves them as one cube and draws them. Each Update advances the mode's
 * clock, then either eases the cube towards a set pose or, once the ease of mode 0 is over, lets
 * the mouse, the toggle timers and a self-righting pull turn it. From that pose it derives
 * groupWorld, arrSpin and the plume values, so Render has to follow Update within a frame. The
 * pose is file-level state that outlives the object. Whoever changes iconMode must also set
 * iconModeTime to 0, or the mode's start step is skipped.
 */
#include "Core/World/BenchIcons.h"

#include "Core/Assets.h"
#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Core/TextRating.h"
#include "Platform/Toolkit/DdsDx10.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>

// Added to only during free spin and only by absolute amounts, so turning back does not lower
// them.
float IconTurnsAboutY = 0, IconTurnsAboutX = 0;

namespace
{
using namespace QRX::Math;
constexpr float Pi = 3.14159265358979f;

// Seconds the ease of each mode takes; a mode not listed here gets 1.0.
const std::map<int, double> IconModeDurations{{0, 1.0}, {1, 2.0}, {2, 1.0}, {3, 16.0},
                                              {4, 15.0}, {5, 24.0}, {6, 11.0}};

// Animation state kept across rebuilds of the object.
struct Animation
{
    Quaternion orientation = QuaternionIdentity();
    // The turn made by the last free-spin update, applied again in the next one: this is the
    // cube's momentum.
    Quaternion step = QuaternionIdentity();
    double spinAngle = 0;
    // Radians per 1/60 second, so it is multiplied by f wherever it is applied.
    float spinRate = 0;
    std::array<float, 2> horizontal{}, vertical{}; // last, previous
    float activityLevel = 0;
    int flashFrames = 0;
    float glowLevel = 0;
    float arrSmoothing = 0;
};
Animation State;
// Gives toggleTimers a valid target until the application points it at its own array; Update and
// Render dereference it unchecked.
std::array<float, 4> OwnToggleTimers{};

Matrix RotX(float a)
{
    return MatrixRotationNormal({1, 0, 0}, a);
}
Matrix RotZ(float a)
{
    return MatrixRotationNormal({0, 0, 1}, a);
}

// Turns a mouse coordinate into a spin rate. It answers only to movement away from zero, and only
// if the previous sample moved too, so a single jump gives nothing. Positions 0.2, 0.3, 0.4 give d
// = 0.1 and (2.5 * 0.4)^2 * 0.1 = 0.1, returned as -0.1 because the sign opposes the movement.
float Spring(std::array<float, 2>& history, float x)
{
    float result = 0;
    if (history[1] != history[0] && history[0] != x)
    {
        const float d = x - history[0];
        if (x * d > 0) result = (2.5f * x) * (2.5f * x) * std::fabs(d) * (d > 0 ? -1.0f : 1.0f);
        if (std::fabs(result) < 0.00001f) result = 0;
    }
    history = {x, history[0]};
    return result;
}

bool Selected(int component)
{
    switch (component)
    {
    case 0: return BenchSelection.cpu;
    case 1: return BenchSelection.gpu;
    case 2: return BenchSelection.ssd;
    default: return BenchSelection.ram;
    }
}

// Reads in the order of application: a first, then b. The long chains in Update depend on this
// order.
Quaternion Then(Quaternion a, Quaternion b)
{
    return QuaternionMultiply(a, b);
}
} // namespace

std::string FormatIconTurns()
{
    // X carries the turns about the y axis, as a horizontal mouse move turns the cube about y.
    // Rounds to the nearest turn: 10 radians are 1.59 turns and print as 2.
    return fmt::format("X{:.0f} Y{:.0f}", IconTurnsAboutY / 6.2831855f, IconTurnsAboutX / 6.2831855f);
}

QRXModelBenchIcons::QRXModelBenchIcons(Gfx::Device* device) : toggleTimers(&OwnToggleTimers), m_device(device)
{
    // Entries 0 to 3 are the sides, in the order of the toggle timers and of Selected; 4 and 5
    // share the underside. Those two have no tangent because only the sides are ever kicked. The
    // tables are filled without a device too, since Update needs the normals.
    const Float3 normals[6] = {{0, 0, -1}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, -1, 0}};
    const Float3 tangents[6] = {{1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, -1}, {}, {}};
    const Matrix placements[6] = {MatrixTranslation(0, 0, -0.7f),
                                  MatrixRotationY(-Pi / 2) * MatrixTranslation(0.7f, 0, 0),
                                  MatrixRotationY(Pi) * MatrixTranslation(0, 0, 0.7f),
                                  MatrixRotationY(Pi / 2) * MatrixTranslation(-0.7f, 0, 0),
                                  RotX(-Pi / 2) * MatrixTranslation(0, -0.7f, 0),
                                  RotX(-Pi / 2) * MatrixTranslation(0, -0.7f, 0)};
    for (int i = 0; i < 6; ++i)
        m_icons[static_cast<std::size_t>(i)] = {nullptr, placements[i], tangents[i], normals[i]};
    if (device)
    {
        try
        {
            auto load = [&](const char* name, bool srgb)
            {
                // Recorded as soon as it is loaded, so the destructor also frees the textures
                // loaded before a later file failed.
                m_textures.push_back(
                    Toolkit::LoadDdsTexture(*device, MediaPath(std::string_view(name)), {.forceSrgb = srgb}));
                return m_textures.back();
            };
            const Gfx::TextureId radiance = load("PBR/specularIBL_B1.dds", false);
            const Gfx::TextureId irradiance = load("PBR/diffuseIBL_B1.dds", false);
            const Gfx::TextureId albedo = load("PBR/BI/bi_albedo.dds", true);
            const Gfx::TextureId normal = load("PBR/BI/bi_normal.dds", false);
            const Gfx::TextureId orm = load("PBR/BI/bi_orm.dds", false);
            const std::uint32_t mips = device->Describe(radiance).mipLevels;
            Toolkit::PBREffectFactory factory(*device);
            // Each model needs effects of its own: SetLights gives every icon a different light
            // direction, and with shared effects the last icon's would apply to all.
            factory.SetSharing(false);
            for (std::size_t i = 0; i < 6; ++i)
            {
                const std::string code(BenchIconCodes[i]);
                Icon& icon = m_icons[i];
                icon.model = Toolkit::Model::CreateFromSDKMESH(*device, MediaPath("Bench" + code + ".sdkmesh"),
                                                               factory, Toolkit::ModelLoader_CounterClockwise);
                icon.model->UpdateEffects(
                    [&](Toolkit::IEffect* e)
                    {
                        if (auto* pbr = dynamic_cast<Toolkit::PBREffect*>(e))
                        {
                            for (int l = 0; l < 3; ++l)
                                pbr->SetLightEnabled(l, false);
                            pbr->SetIBLTextures(radiance, mips, irradiance);
                            pbr->SetSurfaceTextures(albedo, normal, orm);
                            pbr->SetConstantRoughness(0.5f);
                        }
                    });
                const Toolkit::ModelMesh& mesh = icon.model->meshes.front();
                const Float3 e = mesh.boundingBox.extents;
                LogLine("D: Build icon:{} t:{} c:{} r:{:.2f} ok", code, mesh.meshParts.front().indexCount / 3,
                        fmt::format("x={0:.{3}f} y={1:.{3}f} z={2:.{3}f}", e.x, e.y, e.z, 1), mesh.boundingSphere.radius);
            }
        }
        catch (const std::exception& e)
        {
            LogLine("E: Icons unavailable: {}", e.what());
            // One failure drops all six, so the cube is drawn whole or not at all and HasModels
            // can judge by icon 0 alone.
            for (Icon& icon : m_icons)
                icon.model.reset();
        }
    }
    iconMode = 0;
    iconModeTime = 0.0;
}

QRXModelBenchIcons::~QRXModelBenchIcons()
{
    // The models go first because their effects still refer to the textures destroyed below. The
    // device must outlive this object.
    for (Icon& icon : m_icons)
        icon.model.reset();
    if (m_device)
        for (Gfx::TextureId t : m_textures)
            m_device->Destroy(t);
}

void QRXModelBenchIcons::SetLights(const std::function<void(Toolkit::PBREffect&, int)>& setup)
{
    for (int i = 0; i < 6; ++i)
        if (m_icons[static_cast<std::size_t>(i)].model)
            m_icons[static_cast<std::size_t>(i)].model->UpdateEffects(
                [&](Toolkit::IEffect* e)
                {
                    if (auto* pbr = dynamic_cast<Toolkit::PBREffect*>(e)) setup(*pbr, i);
                });
}

void QRXModelBenchIcons::Update(double elapsed, float mouseX, float mouseY, bool explosionOn)
{
    Animation& a = State;
    std::array<float, 4>& timers = *toggleTimers;
    // 1. Mode start.
    if (iconModeTime == 0.0)
    {
        const auto found = IconModeDurations.find(iconMode);
        m_duration = found != IconModeDurations.end() ? found->second : 1.0;
        // These are the slots free spin keeps setting; without this they would hold their last
        // level after the mode changes.
        if (!AudioOff)
            for (int slot : {4, 8, 9})
                SetSoundSlot(slot, 0.0f, 0.0f, 0.0f);
        if (iconMode == 0)
        {
            a.orientation = a.step = QuaternionIdentity();
            // With an empty history, Spring returns 0 for the first sample, so the mouse's resting
            // position is not taken for a movement.
            a.horizontal = a.vertical = {};
            a.spinAngle = 0;
        }
        else
        {
            SetLights(
                [](Toolkit::PBREffect& e, int)
                {
                    e.SetLightEnabled(0, false);
                    e.SetLightEnabled(1, false);
                });
            // From mode 3 on the angle starts at 10 radians while its target starts at 0, so the
            // cube first turns back and then forward as the target grows, to 1.25 * 16 = 20
            // radians in mode 3.
            a.spinAngle = iconMode <= 2 ? 0.0 : 10.0;
        }
    }
    // 2.-4. The mode's clock and the spin.
    iconModeTime += elapsed;
    // Elapsed time in units of 1/60 second: a frame of 1/30 second gives 2.
    const float f = static_cast<float>(elapsed * 60.0);
    const double p = std::min(iconModeTime / m_duration, 1.0);
    // Starts slowly and ends fast: halfway through the mode e is 1 - cos(45 degrees), about 0.29.
    // The exact 1.0 at the end is what the comparisons with 1.0f below rely on.
    const float e = p >= 1.0 ? 1.0f : 1.0f - std::cos(static_cast<float>(p) * Pi / 2);
    const double target = (iconMode <= 2 ? 0.15 : 1.25) * e * m_duration;
    const bool freeSpin = e == 1.0f && iconMode == 0;
    double angle = a.spinAngle;
    Quaternion qX = QuaternionIdentity(), qY = QuaternionIdentity();
    float activity = 0;
    if (e < 1.0f)
    {
        // Closes 6 percent of the gap per 1/60 second. The rate is kept so that the spin coasts on
        // at the same speed once the ease is over; with no time elapsed the old rate stays, which
        // avoids dividing by zero.
        const double next = angle + (target - angle) * (0.06 * f);
        a.spinRate = f > 0 ? static_cast<float>((next - angle) / f) : a.spinRate;
        angle = next;
    }
    else
    {
        if (freeSpin)
        {
            // 5. Mouse control.
            const float verticalRate = Spring(a.vertical, mouseY);
            qX = QuaternionRotationNormal({1, 0, 0}, verticalRate * f);
            a.spinRate = Spring(a.horizontal, mouseX);
            qY = QuaternionRotationNormal({0, 1, 0}, a.spinRate * f);
            activity = std::clamp((std::fabs(verticalRate) + std::fabs(a.spinRate)) * 800.0f, 0.0f, 1.0f);
            a.activityLevel = 0.2f * activity + 0.8f * a.activityLevel;
            if (!AudioOff)
                SetSoundSlot(4, 2 * a.activityLevel, std::min(1.0f, 0.75f + 0.25f * a.activityLevel), 0.0f);
        }
        angle += a.spinRate * f;
    }
    a.spinAngle = angle;
    // 6. The face to show.
    Quaternion align;
    Float3 axis;
    if (iconMode <= 1)
    {
        // The underside is turned towards -n. At e = 0 n is (-1, 0, 0); at e = 1 it is about
        // (-0.04, 0.99, 0.13), so the cube ends nearly upright, ready for free spin in mode 0.
        const Float3 n = Normalize(Float3{-std::cos(5 * e), 7.5f * e, -std::sin(5 * e)});
        align = Then(Then(QuaternionFromTo({0, -1, 0}, -n), QuaternionRotationNormal(n, -Pi / 2)),
                     Quaternion{0, std::sqrt(0.5f), 0, std::sqrt(0.5f)});
        axis = n;
    }
    else
    {
        // The chosen face is turned towards v, which swings from halfway between +y and -z to
        // almost straight along -z.
        const Float3 v = Normalize(Float3{std::sin(5 * e), std::cos(5 * e), -(1 + 7.5f * e)});
        // Modes 2 and 3 show face 0, and modes 4, 5 and 6 show faces 1, 2 and 3. The result
        // indexes m_icons, so the mode must stay within 0 to 6.
        const int face = iconMode <= 3 ? 0 : iconMode - 3;
        align = QuaternionFromTo(m_icons[static_cast<std::size_t>(face)].faceNormal, v);
        axis = v;
    }
    float spinLevel = 0, facing = 0;
    // Here the pose is computed afresh each time, not accumulated. The step stays at identity from
    // the start of mode 0, so free spin begins without momentum.
    if (!freeSpin)
        a.orientation = Then(align, QuaternionRotationNormal(axis, static_cast<float>(angle)));
    else
    {
        // 8. Free spin: toggles and kicks, self-righting, decay of the spin.
        Quaternion kick = QuaternionIdentity();
        for (int i = 0; i < 4; ++i)
        {
            float& t = timers[static_cast<std::size_t>(i)];
            if (!(t > 0)) continue;
            bool kicked = false;
            // Exactly 1.0 marks the first update after a switch. A component switched off kicks
            // the cube now, as its icon leaves; one switched on kicks it below, when its timer
            // runs out and the icon has arrived.
            if (t == 1.0f)
            {
                if (!Selected(i))
                {
                    if (!AudioOff) PlayWaveSound(7, 1.0f, 0.0f, 0.0f);
                    kicked = true;
                    a.flashFrames = 4;
                }
                else if (!AudioOff)
                    PlayWaveSound(13, 1.0f, 0.0f, 0.0f);
            }
            t -= static_cast<float>(elapsed);
            if (t <= 0 && Selected(i))
            {
                if (!AudioOff) PlayWaveSound(3, 0.75f, 1.0f, 0.0f);
                kicked = true;
                a.flashFrames = 20;
            }
            if (kicked) kick = Then(kick, QuaternionRotationNormal(m_icons[static_cast<std::size_t>(i)].tangent, -0.05f));
        }
        // Pulls the underside back towards straight down. The strength follows the squared sine of
        // the tilt: 0.0025 radians per 1/60 second at 90 degrees, nothing when upright or exactly
        // upside down. In those two cases the cross product is zero and cannot be normalised,
        // hence the identity.
        const Float3 down = Vector3Rotate({0, -1, 0}, a.orientation);
        const Float3 c = Cross(down, {0, -1, 0});
        const Quaternion upright = c.x == 0 && c.y == 0 && c.z == 0
                                       ? QuaternionIdentity()
                                       : QuaternionRotationNormal(Normalize(c), 0.0025f * f * (down.x * down.x + down.z * down.z));
        facing = std::clamp(-down.z, 0.0f, 1.0f);
        if (!AudioOff) SetSoundSlot(8, 0.6f * facing, facing - 1, 0.0f);
        const Quaternion old = a.orientation;
        // The kick comes before the old pose because its tangent is in the cube's own axes; the
        // mouse turns, the righting and the momentum follow it because they are about world axes.
        a.orientation = Then(Then(Then(Then(Then(kick, a.orientation), qX), qY), upright), a.step);
        const Quaternion delta = Then(QuaternionConjugate(old), a.orientation);
        const Quaternion id = QuaternionIdentity();
        // Keeps 99.5 percent of the whole change, including the previous momentum. The loss is per
        // call, not per second: left alone, the momentum halves in about 138 updates.
        a.step = QuaternionNormalize(id + (delta - id) * 0.995f);
        // Clamped: a step of w just above 1 from rounding would make acos NaN.
        const float theta = 2 * std::acos(std::clamp(a.step.w, -1.0f, 1.0f));
        spinLevel = std::clamp(2.25f * theta, 0.0f, 1.0f);
        if (!AudioOff) SetSoundSlot(9, spinLevel, spinLevel, 0.0f);
        const Quaternion s = QuaternionNormalize(a.step);
        IconTurnsAboutY += std::fabs(s.y) * theta;
        IconTurnsAboutX += std::fabs(s.x) * theta;
    }
    if (explosionOn)
    {
        const float act = activity > 0 ? std::max(0.15f, 0.25f * activity) : 0.0f;
        // Counted down before the test, and only while the explosion is on: a value of 4 lights
        // three updates and 20 lights nineteen.
        a.flashFrames -= 1;
        const float g = a.flashFrames > 0 ? 0.2f : 0.0f;
        const float x = 0.3f * spinLevel + 0.25f * facing + act + g;
        plumeTint = {0, 1, 0, 4.5f * x + 0.15f};
        // A running average with a sixth of the new value, so flashes swell and fade; the input
        // saturates once x reaches a third.
        a.glowLevel = std::clamp(3 * x, 0.0f, 1.0f) / 6 + a.glowLevel * 5 / 6;
        const Float3 glow{a.glowLevel, 0.26225072f * a.glowLevel, 0};
        const Float3 down = Vector3Rotate({0, -1, 0}, a.orientation);
        SetLights(
            [&](Toolkit::PBREffect& effect, int i)
            {
                effect.SetLightDiffuseColor(0, glow);
                effect.SetLightDirection(0, -down);
                effect.SetLightDiffuseColor(1, glow);
                effect.SetLightDirection(1, Vector3Rotate(m_icons[static_cast<std::size_t>(i)].faceNormal, a.orientation));
            });
        const Float4 d{down.x, down.y, down.z, 0};
        // At rest the plume sits 5 units from the cube's centre on its underside; as the spin
        // level rises, the offset blends into 5 times the step's components.
        plumePosition = d * (5 - 5 * spinLevel) + a.step * (5 * spinLevel) + Float4{0, 0, -179, 0};
        plumeOrientation = Then(Quaternion{1, 0, 0, 0}, a.orientation);
        // Scaled and rotated before it is moved, so the cube turns about its own centre. The size
        // shrinks from 5 at rest to 3.75 at full spin.
        groupWorld = MatrixScaling(5 * (1 - 0.25f * spinLevel), 5 * (1 - 0.25f * spinLevel), 5 * (1 - 0.25f * spinLevel)) *
                     MatrixRotationQuaternion(a.orientation) * MatrixTranslation(0, 0, -179);
        a.arrSmoothing = (freeSpin ? a.activityLevel : 0.0f) / 12 + a.arrSmoothing * 11 / 12;
        arrSpin = a.arrSmoothing;
    }
    else
    {
        // Without the explosion the size is fixed and the plume values keep what they last held.
        groupWorld = MatrixScaling(5, 5, 5) * MatrixRotationQuaternion(a.orientation) * MatrixTranslation(0, 0, -179);
        arrSpin = 0;
    }
}

void QRXModelBenchIcons::Render(Gfx::Device& context, const Matrix& view, const Matrix& projection,
                                const Toolkit::CommonStates& states)
{
    const Matrix logo = MatrixScaling(1.5f, 1.5f, 3.0f);
    for (std::size_t i = 0; i < 6; ++i)
    {
        Icon& icon = m_icons[i];
        if (!icon.model) continue;
        Matrix local = MatrixIdentity();
        if (i < 4)
        {
            const float u = (*toggleTimers)[i];
            const bool selected = Selected(static_cast<int>(i));
            if (u > 0)
            {
                // For u = 0.5 a leaving icon has scale 0.0625, an arriving one 0.9375, and both
                // are lifted by 0.71. The turn is a full circle at scale 1 and none at 0, so an
                // arriving icon ends without a jump.
                float w1 = u * u * u * u;
                if (selected) w1 = 1 - w1;
                const float w2 = std::sin(u * Pi / 2);
                local = MatrixScaling(w1, w1, w1) * RotZ(2 * Pi * w1) * MatrixTranslation(0, w2, 0);
            }
            else if (!selected)
                continue;
        }
        else if (i == 4)
            local = logo;
        else
            local = arrSpin != 0 ? logo * RotZ(-Pi - 1.333f * Pi * arrSpin) : logo;
        // The pop or logo transform acts in the icon's own space, before the placement puts it on
        // its face and groupWorld moves the cube.
        icon.model->Draw(context, states, local * icon.placement * groupWorld, view, projection, false,
                         [&] { context.SetSampler(0, states.AnisotropicClamp()); });
    }
}
