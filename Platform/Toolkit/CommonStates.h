// The state objects most drawing needs, made once per device: blend, depth-stencil,
// rasteriser and sampler states under their usual names.
//
//     Toolkit::CommonStates states(device);
//     device.SetBlendState(states.AlphaBlend());
//     device.SetDepthStencilState(states.DepthRead());
//     device.SetSampler(0, states.LinearClamp());
//
// AlphaBlend expects premultiplied colours (source One, destination 1 - source
// alpha); NonPremultiplied is the straight-alpha form. Cull names say which winding
// is culled: CullCounterClockwise culls back faces, as fronts are clockwise.
// The states are released with the object, which must go before its device.
#pragma once

#include "Platform/Gfx.h"

namespace Toolkit
{
class CommonStates
{
public:
    explicit CommonStates(Gfx::Device& device);
    ~CommonStates();
    CommonStates(const CommonStates&) = delete;
    CommonStates& operator=(const CommonStates&) = delete;

    Gfx::BlendStateId Opaque() const { return m_opaque; }
    Gfx::BlendStateId AlphaBlend() const { return m_alphaBlend; }
    Gfx::BlendStateId Additive() const { return m_additive; }
    Gfx::BlendStateId NonPremultiplied() const { return m_nonPremultiplied; }

    Gfx::DepthStencilStateId DepthNone() const { return m_depthNone; }
    Gfx::DepthStencilStateId DepthDefault() const { return m_depthDefault; }
    Gfx::DepthStencilStateId DepthRead() const { return m_depthRead; }

    Gfx::RasterizerStateId CullNone() const { return m_cullNone; }
    Gfx::RasterizerStateId CullClockwise() const { return m_cullClockwise; }
    Gfx::RasterizerStateId CullCounterClockwise() const { return m_cullCounterClockwise; }
    Gfx::RasterizerStateId Wireframe() const { return m_wireframe; }

    Gfx::SamplerId PointWrap() const { return m_pointWrap; }
    Gfx::SamplerId PointClamp() const { return m_pointClamp; }
    Gfx::SamplerId LinearWrap() const { return m_linearWrap; }
    Gfx::SamplerId LinearClamp() const { return m_linearClamp; }
    Gfx::SamplerId AnisotropicWrap() const { return m_anisotropicWrap; }
    Gfx::SamplerId AnisotropicClamp() const { return m_anisotropicClamp; }

private:
    Gfx::Device& m_device;
    Gfx::BlendStateId m_opaque{}, m_alphaBlend{}, m_additive{}, m_nonPremultiplied{};
    Gfx::DepthStencilStateId m_depthNone{}, m_depthDefault{}, m_depthRead{};
    Gfx::RasterizerStateId m_cullNone{}, m_cullClockwise{}, m_cullCounterClockwise{}, m_wireframe{};
    Gfx::SamplerId m_pointWrap{}, m_pointClamp{}, m_linearWrap{}, m_linearClamp{}, m_anisotropicWrap{},
        m_anisotropicClamp{};
};
} // namespace Toolkit
