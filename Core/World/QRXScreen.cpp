// The multisampled scene target: the world draws into it and the frame resolves it
// into the back buffer.
#include "Core/World/World.h"

#include <algorithm>

QRXScreen::QRXScreen(std::uint32_t colourFormat, std::uint32_t colourViewFormat, std::uint32_t depthFormat,
                     std::uint32_t samples)
    : m_colourFormat(colourFormat), m_colourViewFormat(colourViewFormat), m_depthFormat(depthFormat),
      m_samples(samples)
{
}

void QRXScreen::SetDevice(QRX::GfxDevice* device)
{
    FreeTargets();
    m_device = device;
    MakeTargets();
}

void QRXScreen::CreateWindowSizeDependentResources(std::uint32_t width, std::uint32_t height)
{
    FreeTargets();
    m_width = width;
    m_height = height;
    MakeTargets();
}

void QRXScreen::ReleaseDevice()
{
    FreeTargets();
    m_device = nullptr;
}

void QRXScreen::MakeTargets()
{
    if (!m_device || m_width == 0 || m_height == 0) return;
    // At least two samples: the frame resolves the target, which needs a multisampled source.
    m_samplesUsed = std::max(2u, std::min(m_samples, m_device->Info().maxSamples));
    // The resolve goes into the back buffer, so the colour takes its format; the
    // sRGB view of the design is the back buffer's business.
    m_colour = m_device->CreateTexture({.width = m_width,
                                        .height = m_height,
                                        .mipLevels = 1,
                                        .format = m_device->BackBufferFormat(),
                                        .sampleCount = m_samplesUsed,
                                        .bindFlags = Gfx::BindRenderTarget,
                                        .label = "scene colour"});
    m_depth = m_device->CreateTexture({.width = m_width,
                                       .height = m_height,
                                       .mipLevels = 1,
                                       .format = Gfx::Format::D32_Float,
                                       .sampleCount = m_samplesUsed,
                                       .bindFlags = Gfx::BindDepthStencil,
                                       .label = "scene depth"});
    Gfx::RenderTargetDesc target{};
    target.colour[0].texture = m_colour;
    target.depthStencil.texture = m_depth;
    target.label = "scene";
    m_target = m_device->CreateRenderTarget(target);
}

void QRXScreen::FreeTargets()
{
    if (!m_device) return;
    m_device->Destroy(m_target);
    m_device->Destroy(m_colour);
    m_device->Destroy(m_depth);
    m_target = {};
    m_colour = m_depth = {};
}
