// The basic effect: positions through world, view and projection, coloured by a
// diffuse colour and alpha, optionally by the vertex colours and a texture.
//
//     Toolkit::BasicEffect effect(device);
//     effect.SetVertexColorEnabled(true);
//     effect.SetMatrices(world, view, projection);     // row vectors: v * W * V * P
//     effect.SetAlpha(0.5f);
//     effect.Apply(device);                            // shader, constants, texture
//
// The output colour is premultiplied by the alpha (pair it with AlphaBlend). Vertex
// inputs: location 0 position, 1 colour, 2 texture coordinate (VertexTypes.h).
// Releases its shader and constants with the object, which must go before its device.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"

namespace Toolkit
{
class BasicEffect
{
public:
    explicit BasicEffect(Gfx::Device& device);
    ~BasicEffect();
    BasicEffect(const BasicEffect&) = delete;
    BasicEffect& operator=(const BasicEffect&) = delete;

    void SetWorld(const QRX::Math::Matrix& world) { m_world = world; }
    void SetView(const QRX::Math::Matrix& view) { m_view = view; }
    void SetProjection(const QRX::Math::Matrix& projection) { m_projection = projection; }
    void SetMatrices(const QRX::Math::Matrix& world, const QRX::Math::Matrix& view,
                     const QRX::Math::Matrix& projection);
    void SetDiffuseColor(QRX::Math::Float3 colour) { m_diffuse = colour; }
    void SetAlpha(float alpha) { m_alpha = alpha; }
    void SetColorAndAlpha(QRX::Math::Float4 colour);
    void SetVertexColorEnabled(bool on) { m_vertexColour = on; }
    void SetTextureEnabled(bool on) { m_textureEnabled = on; }
    void SetTexture(Gfx::TextureId texture) { m_texture = texture; }

    // Binds the shader to the device, the constants to slot 0 and the texture (when
    // enabled) to slot 0.
    void Apply(Gfx::Device& context);

private:
    Gfx::Device& m_device;
    Gfx::ShaderId m_shader{};
    Gfx::BufferId m_constants{};
    QRX::Math::Matrix m_world = QRX::Math::MatrixIdentity();
    QRX::Math::Matrix m_view = QRX::Math::MatrixIdentity();
    QRX::Math::Matrix m_projection = QRX::Math::MatrixIdentity();
    QRX::Math::Float3 m_diffuse{1, 1, 1};
    float m_alpha = 1.0f;
    bool m_vertexColour = false;
    bool m_textureEnabled = false;
    Gfx::TextureId m_texture{};
};
} // namespace Toolkit
