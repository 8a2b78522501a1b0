/*
 * Creates a fixed set of blend, depth, rasterizer and sampler states once, so that drawing code
 * can share them. The constructor makes them all through two small descriptor builders, and the
 * destructor gives them back to the same device, which must therefore outlive this object.
 */
#include "Platform/Toolkit/CommonStates.h"

namespace Toolkit
{
namespace
{
// Colour and alpha get the same factors, and only render target 0 is set up.
Gfx::BlendDesc Blend(Gfx::BlendFactor src, Gfx::BlendFactor dest)
{
    Gfx::BlendDesc desc{};
    desc.target[0].enable = true;
    desc.target[0].src = desc.target[0].srcAlpha = src;
    desc.target[0].dest = desc.target[0].destAlpha = dest;
    return desc;
}

Gfx::SamplerDesc Sampler(Gfx::Filter filter, Gfx::AddressMode mode)
{
    Gfx::SamplerDesc desc{};
    desc.filter = filter;
    desc.addressU = desc.addressV = desc.addressW = mode;
    desc.maxAnisotropy = filter == Gfx::Filter::Anisotropic ? 16 : 1;
    // Far above the level count of any real texture, so the sampler does not cut off the smaller
    // mip levels.
    desc.maxLod = 1000.0f;
    return desc;
}
} // namespace

CommonStates::CommonStates(Gfx::Device& device) : m_device(device)
{
    using F = Gfx::BlendFactor;
    m_opaque = device.CreateBlendState({});
    // Expects premultiplied colour, so the source counts in full: at alpha 0.5 the weights are 1
    // and 0.5. With m_nonPremultiplied they are 0.5 and 0.5, which would darken premultiplied
    // edges.
    m_alphaBlend = device.CreateBlendState(Blend(F::One, F::InvSrcAlpha));
    m_additive = device.CreateBlendState(Blend(F::SrcAlpha, F::One));
    m_nonPremultiplied = device.CreateBlendState(Blend(F::SrcAlpha, F::InvSrcAlpha));

    m_depthNone = device.CreateDepthStencilState({});
    m_depthDefault = device.CreateDepthStencilState(
        {.depthEnable = true, .depthWrite = true, .depthFunc = Gfx::CompareFunc::LessEqual});
    // Tests against the depth buffer without writing it, so surfaces drawn this way do not hide
    // what is drawn after them.
    m_depthRead = device.CreateDepthStencilState(
        {.depthEnable = true, .depthWrite = false, .depthFunc = Gfx::CompareFunc::LessEqual});

    m_cullNone = device.CreateRasterizerState({.cull = Gfx::CullMode::None});
    m_cullClockwise = device.CreateRasterizerState({.cull = Gfx::CullMode::Front});
    m_cullCounterClockwise = device.CreateRasterizerState({.cull = Gfx::CullMode::Back});
    m_wireframe = device.CreateRasterizerState({.fill = Gfx::FillMode::Wireframe, .cull = Gfx::CullMode::Back});

    using A = Gfx::AddressMode;
    m_pointWrap = device.CreateSampler(Sampler(Gfx::Filter::Point, A::Wrap));
    m_pointClamp = device.CreateSampler(Sampler(Gfx::Filter::Point, A::Clamp));
    m_linearWrap = device.CreateSampler(Sampler(Gfx::Filter::Linear, A::Wrap));
    m_linearClamp = device.CreateSampler(Sampler(Gfx::Filter::Linear, A::Clamp));
    m_anisotropicWrap = device.CreateSampler(Sampler(Gfx::Filter::Anisotropic, A::Wrap));
    m_anisotropicClamp = device.CreateSampler(Sampler(Gfx::Filter::Anisotropic, A::Clamp));
}
CommonStates::~CommonStates()
{
    // These lists are written out by hand: a state added to the constructor must be added here
    // too, or it is never destroyed.
    for (Gfx::BlendStateId id : {m_opaque, m_alphaBlend, m_additive, m_nonPremultiplied})
        m_device.Destroy(id);
    for (Gfx::DepthStencilStateId id : {m_depthNone, m_depthDefault, m_depthRead})
        m_device.Destroy(id);
    for (Gfx::RasterizerStateId id : {m_cullNone, m_cullClockwise, m_cullCounterClockwise, m_wireframe})
        m_device.Destroy(id);
    for (Gfx::SamplerId id :
         {m_pointWrap, m_pointClamp, m_linearWrap, m_linearClamp, m_anisotropicWrap, m_anisotropicClamp})
        m_device.Destroy(id);
}
} // namespace Toolkit
