// Lit effects for meshes of position, normal and texture coordinate (32-byte
// vertices): the normal-map effect (texture, normal map, ambient and three
// directional lights) and the PBR effect (albedo, normal, occlusion-roughness-
// metallic and emissive maps, image-based lighting, three lights), with factories
// that the model loader asks for one effect per mesh part.
//
//     Toolkit::PBREffect effect(device);
//     effect.SetIBLTextures(radiance, device.Describe(radiance).mipLevels, irradiance);
//     effect.SetSurfaceTextures(albedo, normal, orm);
//     effect.SetMatrices(world, view, projection);
//     effect.Apply(device);      // shader, constants (binding 0), textures 0-5 and their samplers
//
// Lights start as the default three-light rig; their directions, colours and
// switches are set through IEffectLights. Both effects keep clear of constant
// binding 2 (the players' positions). Output is premultiplied by alpha. Effects hold
// device objects: destroy them before their device. Main thread only.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"

#include <array>
#include <memory>

namespace Toolkit
{
class IEffect
{
public:
    virtual ~IEffect() = default;
    virtual void Apply(Gfx::Device& context) = 0;
    virtual void SetMatrices(const QRX::Math::Matrix& world, const QRX::Math::Matrix& view,
                             const QRX::Math::Matrix& projection) = 0;
};

class IEffectLights
{
public:
    virtual ~IEffectLights() = default;
    virtual void SetLightEnabled(int which, bool on) = 0;
    virtual void SetLightDirection(int which, QRX::Math::Float3 direction) = 0;
    // Also switches the light on.
    virtual void SetLightDiffuseColor(int which, QRX::Math::Float3 colour) = 0;
};

// The common part of both effects: constants, lights, the shader and the samplers.
class LitEffectBase : public IEffect, public IEffectLights
{
public:
    ~LitEffectBase() override;
    LitEffectBase(const LitEffectBase&) = delete;
    LitEffectBase& operator=(const LitEffectBase&) = delete;

    void Apply(Gfx::Device& context) override;
    void SetMatrices(const QRX::Math::Matrix& world, const QRX::Math::Matrix& view,
                     const QRX::Math::Matrix& projection) override;
    void SetWorld(const QRX::Math::Matrix& world) { m_world = world; }
    void SetView(const QRX::Math::Matrix& view) { m_view = view; }
    void SetProjection(const QRX::Math::Matrix& projection) { m_projection = projection; }

    void SetLightEnabled(int which, bool on) override;
    void SetLightDirection(int which, QRX::Math::Float3 direction) override;
    void SetLightDiffuseColor(int which, QRX::Math::Float3 colour) override;
    void SetLightSpecularColor(int which, QRX::Math::Float3 colour);
    void SetAlpha(float alpha) { m_diffuse.w = alpha; }
    void SetDiffuseColor(QRX::Math::Float3 c) { m_diffuse = {c.x, c.y, c.z, m_diffuse.w}; }
    void SetEmissiveColor(QRX::Math::Float3 c) { m_emissive = {c.x, c.y, c.z, 0}; }
    void SetAmbientLightColor(QRX::Math::Float3 c) { m_ambient = {c.x, c.y, c.z, 0}; }
    void SetSpecularPower(float power) { m_specular.w = power; }

    bool LightEnabled(int which) const { return m_lightOn[static_cast<std::size_t>(which)]; }
    float Alpha() const { return m_diffuse.w; }
    const QRX::Math::Matrix& World() const { return m_world; }
    QRX::Math::Float3 AmbientLightColor() const { return {m_ambient.x, m_ambient.y, m_ambient.z}; }

protected:
    LitEffectBase(Gfx::Device& device, bool pbr);

    Gfx::Device& m_device;
    bool m_pbr;
    QRX::Math::Matrix m_world = QRX::Math::MatrixIdentity(), m_view = QRX::Math::MatrixIdentity(),
                      m_projection = QRX::Math::MatrixIdentity();
    QRX::Math::Float4 m_diffuse{1, 1, 1, 1}, m_emissive{}, m_ambient{0.05333332f, 0.09882354f, 0.1819608f, 0},
        m_specular{1, 1, 1, 16};
    std::array<QRX::Math::Float3, 3> m_lightDirection, m_lightDiffuse, m_lightSpecular;
    std::array<bool, 3> m_lightOn{true, true, true};
    // albedo, normal, occlusion-roughness-metallic, emissive, radiance, irradiance
    std::array<Gfx::TextureId, 6> m_textures{};
    float m_radianceMips = 1, m_constantRoughness = -1;

private:
    Gfx::ShaderId m_shader{};
    Gfx::BufferId m_constants{};
    Gfx::SamplerId m_surfaceSampler{}, m_cubeSampler{};
};

class NormalMapEffect : public LitEffectBase
{
public:
    explicit NormalMapEffect(Gfx::Device& device) : LitEffectBase(device, false) {}
    void SetTexture(Gfx::TextureId texture) { m_textures[0] = texture; }
    void SetNormalTexture(Gfx::TextureId texture) { m_textures[1] = texture; }
};

class PBREffect : public LitEffectBase
{
public:
    explicit PBREffect(Gfx::Device& device) : LitEffectBase(device, true) {}
    void SetIBLTextures(Gfx::TextureId radiance, std::uint32_t radianceMips, Gfx::TextureId irradiance);
    void SetSurfaceTextures(Gfx::TextureId albedo, Gfx::TextureId normal, Gfx::TextureId roughnessMetallicAO);
    void SetEmissiveTexture(Gfx::TextureId emissive) { m_textures[3] = emissive; }
    void SetConstantRoughness(float roughness) { m_constantRoughness = roughness; }
};

// What a mesh's material asks of its effect (the model loader's material record).
struct EffectInfo
{
    std::string name;
    QRX::Math::Float3 diffuseColor{1, 1, 1};
    float alpha = 1.0f;
};

class IEffectFactory
{
public:
    virtual ~IEffectFactory() = default;
    virtual std::shared_ptr<IEffect> CreateEffect(const EffectInfo& info) = 0;
};

// Makes PBR effects; with sharing on (the default) equal names get one effect.
class PBREffectFactory : public IEffectFactory
{
public:
    explicit PBREffectFactory(Gfx::Device& device) : m_device(device) {}
    std::shared_ptr<IEffect> CreateEffect(const EffectInfo& info) override;
    void SetSharing(bool on) { m_sharing = on; }

private:
    Gfx::Device& m_device;
    bool m_sharing = true;
    std::vector<std::pair<std::string, std::shared_ptr<IEffect>>> m_shared;
};

class EffectFactory : public IEffectFactory
{
public:
    explicit EffectFactory(Gfx::Device& device) : m_device(device) {}
    std::shared_ptr<IEffect> CreateEffect(const EffectInfo& info) override;

private:
    Gfx::Device& m_device;
};
} // namespace Toolkit
