// The two pieces of drawing plumbing every world object uses: the shared pipeline
// states and the multisampled scene target both 3D scenes draw into.
//
//     auto states = QRX::MakeCommonStates(device);          // per device
//     device->SetDepthStencilState(states->DepthAlways());  // test always, write all
//     QRXScreen screen(FormatR8G8B8A8Typeless, FormatR8G8B8A8UnormSrgb, FormatD32Float, 8);
//     screen.SetDevice(device);                             // throws without 2+ samples
//     screen.CreateWindowSizeDependentResources(1280, 720);
//     ... BeginPass({.target = screen.Target()}) ... EndPass();
//     device->ResolveTexture(device->BackBufferColour(), screen.ColourTexture());
//
// The scene target keeps Direct3D's arrangement: RGBA8 storage (the typeless
// texture) drawn through an sRGB view, so the frame is stored encoded and resolves
// byte for byte into the UNorm back buffer. Formats are given by their DXGI numbers.
// Main thread only; release everything before the device goes.
#pragma once

#include "Platform/Toolkit/CommonStates.h"
#include "Plumbing/DeviceResources.h"

#include <cstdint>
#include <memory>

namespace QRX
{
// The toolkit's common states plus one depth state: test always, write all.
class QRXCommonStates : public Toolkit::CommonStates
{
public:
    explicit QRXCommonStates(GfxDevice* device);
    ~QRXCommonStates();
    QRXCommonStates(const QRXCommonStates&) = delete;
    QRXCommonStates& operator=(const QRXCommonStates&) = delete;

    Gfx::DepthStencilStateId DepthAlways() const { return m_depthAlways; }

private:
    GfxDevice* m_device;
    Gfx::DepthStencilStateId m_depthAlways{};
};
std::unique_ptr<QRXCommonStates> MakeCommonStates(GfxDevice* device);
} // namespace QRX

// Formats of the scene target, by their DXGI numbers.
inline constexpr std::uint32_t FormatR8G8B8A8Typeless = 27;
inline constexpr std::uint32_t FormatR8G8B8A8Unorm = 28;
inline constexpr std::uint32_t FormatR8G8B8A8UnormSrgb = 29;
inline constexpr std::uint32_t FormatD32Float = 40;

// The multisampled scene target.
class QRXScreen
{
public:
    QRXScreen(std::uint32_t textureFormat, std::uint32_t targetFormat, std::uint32_t depthFormat,
              std::uint32_t maxSamples);
    ~QRXScreen();
    QRXScreen(const QRXScreen&) = delete;
    QRXScreen& operator=(const QRXScreen&) = delete;

    // Binds the device after checking the formats and choosing the most samples from
    // the maximum down to 2 that the colour (and depth) format allow; throws a plain
    // std::exception, binding nothing, when there are none. Same device: nothing.
    void SetDevice(QRX::GfxDevice* device);
    // (Re)makes the textures and views; the same size, or no device, does nothing.
    void CreateWindowSizeDependentResources(std::uint32_t width, std::uint32_t height);
    // Frees the textures and views and forgets the device; the size becomes 0 x 0.
    void ReleaseDevice();

    std::uint32_t Width() const { return m_width; }
    std::uint32_t Height() const { return m_height; }
    bool HasDevice() const { return m_device != nullptr; }
    std::uint32_t MaxSamples() const { return m_maxSamples; }
    std::uint32_t SampleCount() const { return m_sampleCount; }

    // The target over the colour view and the depth texture (0 until sized).
    Gfx::RenderTargetId Target() const { return m_target; }
    // The colour storage, the source of the resolve into the back buffer.
    Gfx::TextureId ColourTexture() const { return m_colour; }
    // What the target draws through: the sRGB view (the storage itself when the two
    // formats are the same).
    Gfx::TextureId RenderTargetView() const { return m_view.id ? m_view : m_colour; }
    Gfx::TextureId DepthTexture() const { return m_depth; }

private:
    void FreeTargets();

    std::uint32_t m_textureFormat, m_targetFormat, m_depthFormat;
    std::uint32_t m_maxSamples;
    std::uint32_t m_sampleCount = 0;
    QRX::GfxDevice* m_device = nullptr;
    std::uint32_t m_width = 0, m_height = 0;
    Gfx::TextureId m_colour{}, m_view{}, m_depth{};
    Gfx::RenderTargetId m_target{};
};
