/*
 * Draws with one shader and one constant buffer, both made in the constructor. The setters only
 * store values; Apply combines them, uploads the block and binds everything, so a change made
 * after Apply has no effect until the next call.
 */
#include "Platform/Toolkit/BasicEffect.h"

#include "ToolkitShaders.h"

#include <cstdint>

namespace Toolkit
{
namespace
{
// The shader's constant block (std140).
struct Constants
{
    QRX::Math::Matrix worldViewProjection;
    QRX::Math::Float4 diffuse;
    std::int32_t features[4];
};
// 64 bytes of matrix plus two 16-byte vectors; a change to this layout has to be matched in the
// shader.
static_assert(sizeof(Constants) == 96);
} // namespace

BasicEffect::BasicEffect(Gfx::Device& device) : m_device(device)
{
    m_shader = device.CreateShader(
        {.vertexSource = Shaders::Basic_VS, .fragmentSource = Shaders::Basic_PS, .label = "basic effect"});
    m_constants = device.CreateBuffer({.size = sizeof(Constants),
                                       .bindFlags = Gfx::BindConstantBuffer,
                                       .usage = Gfx::Usage::Dynamic,
                                       .label = "basic effect"});
}

BasicEffect::~BasicEffect()
{
    m_device.Destroy(m_shader);
    m_device.Destroy(m_constants);
}

void BasicEffect::SetMatrices(const QRX::Math::Matrix& world, const QRX::Math::Matrix& view,
                              const QRX::Math::Matrix& projection)
{
    m_world = world;
    m_view = view;
    m_projection = projection;
}

void BasicEffect::SetColorAndAlpha(QRX::Math::Float4 colour)
{
    m_diffuse = {colour.x, colour.y, colour.z};
    m_alpha = colour.w;
}

void BasicEffect::Apply(Gfx::Device& context)
{
    using namespace QRX::Math;
    Constants c{};
    c.worldViewProjection = MatrixMultiply(MatrixMultiply(m_world, m_view), m_projection);
    // Premultiplies: diffuse (1, 0.5, 0) at alpha 0.5 becomes (0.5, 0.25, 0, 0.5).
    c.diffuse = {m_diffuse.x * m_alpha, m_diffuse.y * m_alpha, m_diffuse.z * m_alpha, m_alpha};
    c.features[0] = m_vertexColour ? 1 : 0;
    // Enabling textures without setting one leaves the flag 0, and slot 0 is then not touched.
    c.features[1] = m_textureEnabled && m_texture.id ? 1 : 0;
    context.UpdateBuffer(m_constants, &c, sizeof c);
    context.SetShader(m_shader);
    context.SetConstantBuffer(0, m_constants);
    if (c.features[1]) context.SetTexture(0, m_texture);
}
} // namespace Toolkit
