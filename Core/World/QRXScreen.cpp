// The multisampled scene target and the common states.
#include "Core/World/QRXScreen.h"

#include <exception>

namespace QRX
{
// Adds one depth state to the toolkit's set and manages the multisampled colour and depth target
// of a scene. QRXScreen takes its formats at construction, checks them against the device in
// SetDevice, which also settles the sample count, and allocates only once a size is given. Both
// classes keep a plain pointer to the device and destroy their objects through it, so they must be
// gone or released before the device is.
QRXCommonStates::QRXCommonStates(GfxDevice* device) : Toolkit::CommonStates(*device), m_device(device)
{
    m_depthAlways = device->CreateDepthStencilState(
        {.depthEnable = true, .depthWrite = true, .depthFunc = Gfx::CompareFunc::Always});
}

QRXCommonStates::~QRXCommonStates()
{
    m_device->Destroy(m_depthAlways);
}

std::unique_ptr<QRXCommonStates> MakeCommonStates(GfxDevice* device)
{
    return std::make_unique<QRXCommonStates>(device);
}
} // namespace QRX

namespace
{
// The graphics layer's format for a DXGI number; Unknown for what it cannot hold.
// The typeless RGBA8 texture is stored as UNorm and viewed as sRGB.
Gfx::Format ToGfx(std::uint32_t dxgi)
{
    switch (dxgi)
    {
    case FormatR8G8B8A8Typeless:
    case FormatR8G8B8A8Unorm:
        return Gfx::Format::RGBA8_UNorm;
    case FormatR8G8B8A8UnormSrgb:
        return Gfx::Format::RGBA8_UNorm_sRGB;
    case FormatD32Float:
        return Gfx::Format::D32_Float;
    // Depth format 0 also ends up here; SetDevice accepts that as a target without depth.
    default:
        return Gfx::Format::Unknown;
    }
}
} // namespace

QRXScreen::QRXScreen(std::uint32_t textureFormat, std::uint32_t targetFormat, std::uint32_t depthFormat,
                     std::uint32_t maxSamples)
    : m_textureFormat(textureFormat), m_targetFormat(targetFormat), m_depthFormat(depthFormat),
      m_maxSamples(maxSamples)
{
}

QRXScreen::~QRXScreen()
{
    ReleaseDevice();
}

// The old device is released before the new one is checked, so a throw leaves the screen with no
// device at all, not with the previous one. A null device throws too, unless none was bound.
void QRXScreen::SetDevice(QRX::GfxDevice* device)
{
    if (device == m_device) return;
    if (m_device) ReleaseDevice();
    const Gfx::Format texture = ToGfx(m_textureFormat), target = ToGfx(m_targetFormat),
                      depth = ToGfx(m_depthFormat);
    // The target must draw and resolve; the depth, when there is one, must be a depth format.
    if (!device || target == Gfx::Format::Unknown || texture == Gfx::Format::Unknown ||
        Gfx::IsDepthFormat(target) || (m_depthFormat != 0 && !Gfx::IsDepthFormat(depth)))
        throw std::exception();
    std::uint32_t samples = m_maxSamples;
    // Colour and depth need the same count, so both must support it. With a maximum of 8 and a
    // device that offers 4 but nothing higher, the loop tries 8, 7, 6, 5 and stops at 4.
    while (samples > 1 && !(device->SupportsSampleCount(texture, samples) &&
                            (m_depthFormat == 0 || device->SupportsSampleCount(depth, samples))))
        --samples;
    // A maximum of 0 or 1 ends here as well, since a resolve needs a multisampled source.
    if (samples <= 1) throw std::exception();
    m_sampleCount = samples;
    m_device = device;
}

void QRXScreen::CreateWindowSizeDependentResources(std::uint32_t width, std::uint32_t height)
{
    if (!m_device || (width == m_width && height == m_height)) return;
    // Cleared first so that, if a creation below throws, the size does not match and the next call
    // with the same size tries again.
    m_width = m_height = 0;
    FreeTargets();
    const Gfx::Format texture = ToGfx(m_textureFormat), target = ToGfx(m_targetFormat);
    m_colour = m_device->CreateTexture({.width = width,
                                        .height = height,
                                        .mipLevels = 1,
                                        .format = texture,
                                        .sampleCount = m_sampleCount,
                                        .bindFlags = Gfx::BindRenderTarget,
                                        .label = "scene colour"});
    // Without a separate view m_view stays empty and RenderTargetView() answers the texture
    // itself, so this has to come before the target description is filled.
    if (target != texture) m_view = m_device->CreateTextureView(m_colour, target, "scene colour view");
    Gfx::RenderTargetDesc desc{};
    desc.colour[0].texture = RenderTargetView();
    if (m_depthFormat != 0)
    {
        m_depth = m_device->CreateTexture({.width = width,
                                           .height = height,
                                           .mipLevels = 1,
                                           .format = ToGfx(m_depthFormat),
                                           .sampleCount = m_sampleCount,
                                           .bindFlags = Gfx::BindDepthStencil,
                                           .label = "scene depth"});
        desc.depthStencil.texture = m_depth;
    }
    desc.label = "scene";
    m_target = m_device->CreateRenderTarget(desc);
    m_width = width;
    m_height = height;
}

void QRXScreen::ReleaseDevice()
{
    // Needs m_device, so it runs before the pointer is cleared.
    FreeTargets();
    m_device = nullptr;
    m_width = m_height = 0;
}

void QRXScreen::FreeTargets()
{
    if (!m_device) return;
    // The target goes before the textures it refers to, and the view before the texture it looks
    // into. Clearing the ids afterwards keeps a second call from destroying them again.
    m_device->Destroy(m_target);
    m_device->Destroy(m_view);
    m_device->Destroy(m_depth);
    m_device->Destroy(m_colour);
    m_target = {};
    m_colour = m_view = m_depth = {};
}
