/*
 * Supplies the constants, shader, textures and samplers for drawing lit meshes. Both effects use
 * the same shader pair and differ in a flag, their starting ambient and the texture slots their
 * setters fill. Setters only store values; Apply packs them into the constant buffer and binds
 * everything, so a change shows from the next Apply on. The factories create effects for the model
 * loader, and PBREffectFactory can reuse them by name.
 */
#include "Platform/Toolkit/LitEffects.h"

#include "ToolkitShaders.h"

#include <cstdint>
#include <string>

namespace Toolkit
{
namespace
{
using namespace QRX::Math;

struct Constants
{
    Matrix world, worldViewProjection, worldInverseTranspose;
    Float4 eye, diffuse, emissive, ambient, specular;
    Float4 lightDirection[3], lightDiffuse[3], lightSpecular[3];
    Float4 options;
    std::int32_t maps[4];
    std::int32_t lighting[4];
};
// Three matrices (192 bytes), fourteen Float4 (224), options (16) and two rows of four integers
// (32) make 464. The struct is uploaded byte for byte, so its order and size must match the
// shader's block.
static_assert(sizeof(Constants) == 464);

// The inverse of the upper 3x3 (transposed back for row vectors), for normals.
Matrix InverseTransposeOf(const Matrix& m)
{
    const Float4 *r = m.r;
    const float a = r[0].x, b = r[0].y, c = r[0].z, d = r[1].x, e = r[1].y, f = r[1].z, g = r[2].x, h = r[2].y,
                i = r[2].z;
    const float A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const float det = a * A + b * B + c * C;
    // A flattening matrix has no inverse; a factor of 0 then gives zeros instead of infinities.
    // For a scale of (2, 1, 1), A = 1 and det = 2, so x is multiplied by 0.5 while y and z keep 1.
    const float s = det != 0 ? 1.0f / det : 0.0f;
    // inverse(M)^T in row-vector form: the cofactor matrix / det.
    return {{{A * s, B * s, C * s, 0},
             {-(b * i - c * h) * s, (a * i - c * g) * s, -(a * h - b * g) * s, 0},
             {(b * f - c * e) * s, -(a * f - c * d) * s, (a * e - b * d) * s, 0},
             {0, 0, 0, 1}}};
}

// The eye: the translation of the inverse view.
Float3 EyeOf(const Matrix& view)
{
    // This holds only for a view without scale, where the transpose of R is its inverse. With no
    // rotation and t = (0, 0, 5) the eye is at (0, 0, -5).
    const Float3 t{view.r[3].x, view.r[3].y, view.r[3].z};
    // view = R * T with R orthonormal: eye = -t * R^T.
    return {-(t.x * view.r[0].x + t.y * view.r[0].y + t.z * view.r[0].z),
            -(t.x * view.r[1].x + t.y * view.r[1].y + t.z * view.r[1].z),
            -(t.x * view.r[2].x + t.y * view.r[2].y + t.z * view.r[2].z)};
}
} // namespace

LitEffectBase::LitEffectBase(Gfx::Device& device, bool pbr) : m_device(device), m_pbr(pbr)
{
    // The default three-light rig.
    m_lightDirection = {{{-0.5265408f, -0.5735765f, -0.6275069f},
                         {0.7198464f, 0.3420201f, 0.6040227f},
                         {0.4545195f, -0.7660444f, 0.4545195f}}};
    m_lightDiffuse = {{{1, 0.9607844f, 0.8078432f}, {0.9647059f, 0.7607844f, 0.4078432f},
                       {0.3231373f, 0.3607844f, 0.3937255f}}};
    m_lightSpecular = {{{1, 0.9607844f, 0.8078432f}, {0, 0, 0}, {0.3231373f, 0.3607844f, 0.3937255f}}};
    // The normal-map effect keeps the ambient colour set in the class; PBR starts from none.
    if (pbr) m_ambient = {};
    m_shader = device.CreateShader({.vertexSource = Shaders::Lit_VS,
                                    .fragmentSource = Shaders::Lit_PS,
                                    .label = pbr ? "PBR effect" : "normal-map effect"});
    m_constants = device.CreateBuffer({.size = sizeof(Constants),
                                       .bindFlags = Gfx::BindConstantBuffer,
                                       .usage = Gfx::Usage::Dynamic,
                                       .label = "lit effect"});
    m_surfaceSampler = device.CreateSampler({.filter = Gfx::Filter::Anisotropic,
                                             .addressU = Gfx::AddressMode::Wrap,
                                             .addressV = Gfx::AddressMode::Wrap,
                                             .addressW = Gfx::AddressMode::Wrap});
    m_cubeSampler = device.CreateSampler({.filter = Gfx::Filter::Linear});
}

LitEffectBase::~LitEffectBase()
{
    m_device.Destroy(m_cubeSampler);
    m_device.Destroy(m_surfaceSampler);
    m_device.Destroy(m_constants);
    m_device.Destroy(m_shader);
}

void LitEffectBase::SetMatrices(const Matrix& world, const Matrix& view, const Matrix& projection)
{
    m_world = world;
    m_view = view;
    m_projection = projection;
}

// An index outside 0 to 2 is ignored, here and in the other light setters.
void LitEffectBase::SetLightEnabled(int which, bool on)
{
    if (which >= 0 && which < 3) m_lightOn[static_cast<std::size_t>(which)] = on;
}
void LitEffectBase::SetLightDirection(int which, Float3 direction)
{
    if (which >= 0 && which < 3) m_lightDirection[static_cast<std::size_t>(which)] = direction;
}
void LitEffectBase::SetLightDiffuseColor(int which, Float3 colour)
{
    if (which < 0 || which >= 3) return;
    m_lightDiffuse[static_cast<std::size_t>(which)] = colour;
    // To recolour a light that should stay dark, call SetLightEnabled(which, false) afterwards.
    m_lightOn[static_cast<std::size_t>(which)] = true;
}
void LitEffectBase::SetLightSpecularColor(int which, Float3 colour)
{
    if (which >= 0 && which < 3) m_lightSpecular[static_cast<std::size_t>(which)] = colour;
}

void LitEffectBase::Apply(Gfx::Device& context)
{
    Constants c{};
    c.world = m_world;
    // Vectors are rows, so the matrix applied first stands on the left.
    c.worldViewProjection = m_world * m_view * m_projection;
    c.worldInverseTranspose = InverseTransposeOf(m_world);
    const Float3 eye = EyeOf(m_view);
    c.eye = {eye.x, eye.y, eye.z, 1};
    c.diffuse = m_diffuse;
    c.emissive = m_emissive;
    c.ambient = m_ambient;
    c.specular = m_specular;
    for (std::size_t i = 0; i < 3; ++i)
    {
        c.lightDirection[i] = {m_lightDirection[i].x, m_lightDirection[i].y, m_lightDirection[i].z, 0};
        // The switch travels in w, so a light turned off keeps its colour for later.
        c.lightDiffuse[i] = {m_lightDiffuse[i].x, m_lightDiffuse[i].y, m_lightDiffuse[i].z, m_lightOn[i] ? 1.0f : 0.0f};
        c.lightSpecular[i] = {m_lightSpecular[i].x, m_lightSpecular[i].y, m_lightSpecular[i].z, 0};
    }
    c.options = {m_pbr ? 1.0f : 0.0f, m_radianceMips, m_constantRoughness, 0};
    // Tells the shader which of the first four textures are set; an id of 0 means none.
    for (int i = 0; i < 4; ++i)
        c.maps[i] = m_textures[static_cast<std::size_t>(i)].id != 0;
    // Image-based lighting needs both the radiance and the irradiance map, so one without the
    // other counts as none.
    c.lighting[0] = m_pbr && m_textures[4].id != 0 && m_textures[5].id != 0;
    context.UpdateBuffer(m_constants, &c, sizeof c);
    context.SetShader(m_shader);
    context.SetConstantBuffer(0, m_constants);
    // Unset slots are written too, so a draw does not depend on what an earlier effect bound
    // there.
    for (std::uint32_t i = 0; i < 6; ++i)
    {
        context.SetTexture(i, m_textures[i]);
        context.SetSampler(i, i < 4 ? m_surfaceSampler : m_cubeSampler);
    }
}

void PBREffect::SetIBLTextures(Gfx::TextureId radiance, std::uint32_t radianceMips, Gfx::TextureId irradiance)
{
    m_textures[4] = radiance;
    m_textures[5] = irradiance;
    m_radianceMips = static_cast<float>(radianceMips);
}

void PBREffect::SetSurfaceTextures(Gfx::TextureId albedo, Gfx::TextureId normal, Gfx::TextureId roughnessMetallicAO)
{
    m_textures[0] = albedo;
    m_textures[1] = normal;
    m_textures[2] = roughnessMetallicAO;
}

// A shared hit returns the effect as it stands, so the colour and alpha in info are ignored. The
// factory holds a reference to each shared effect, so it too must go before the device.
std::shared_ptr<IEffect> PBREffectFactory::CreateEffect(const EffectInfo& info)
{
    if (m_sharing)
        for (const auto& [name, effect] : m_shared)
            if (name == info.name) return effect;
    auto effect = std::make_shared<PBREffect>(m_device);
    effect->SetDiffuseColor(info.diffuseColor);
    effect->SetAlpha(info.alpha);
    if (m_sharing) m_shared.emplace_back(info.name, effect);
    return effect;
}

std::shared_ptr<IEffect> EffectFactory::CreateEffect(const EffectInfo& info)
{
    auto effect = std::make_shared<NormalMapEffect>(m_device);
    effect->SetDiffuseColor(info.diffuseColor);
    effect->SetAlpha(info.alpha);
    return effect;
}
} // namespace Toolkit
