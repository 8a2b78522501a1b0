/*
 * Keeps one graphics device for the window and rebuilds it after a loss. The window and size are
 * set first, the device is made from them, and then the back buffer and viewport are matched to
 * m_outputSize. WindowSizeChanged repeats only that last step, while HandleDeviceLost, reached
 * from Present, repeats the last two between its notifications. m_annotationDepth ties open event
 * ranges to the current device.
 */
#include "Plumbing/DeviceResources.h"

#include "Core/Log.h"
#include "Platform/GraphicsCards.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace QRX
{
namespace
{
// Feature levels from the highest down; only those at or above the minimum are asked.
constexpr std::array<std::uint32_t, 7> FeatureLevels{0xb100, 0xb000, 0xa100, 0xa000, 0x9300, 0x9200, 0x9100};
} // namespace

DeviceResources::DeviceResources(std::uint32_t backBufferCount, std::uint32_t minFeatureLevel,
                                 std::uint32_t options)
    : m_backBufferCount(backBufferCount), m_minFeatureLevel(minFeatureLevel), m_options(options)
{
}

DeviceResources::~DeviceResources() = default;

void DeviceResources::SetWindow(WindowHandle window, int width, int height)
{
    m_window = window;
    m_outputSize = {0, 0, width, height};
}

void DeviceResources::CreateDeviceResources()
{
    // The table falls from high to low, so this counts the levels that meet the minimum: 0xa100
    // gives 3, and FeatureLevels[2] is the lowest accepted.
    std::size_t levels = 0;
    while (levels < FeatureLevels.size() && FeatureLevels[levels] >= m_minFeatureLevel)
        ++levels;
    // Thrown before the old device is dropped, so a minimum above 0xb100 leaves an existing device
    // in place.
    if (levels == 0) throw std::out_of_range("minFeatureLevel too high");

    // The old device goes before its successor is made on the same window; if creation then
    // throws, m_device stays null.
    m_device.reset();
    Gfx::DeviceDesc desc;
    desc.backend = m_backend;
    desc.width = static_cast<std::uint32_t>(std::max(m_outputSize.right - m_outputSize.left, 1));
    desc.height = static_cast<std::uint32_t>(std::max(m_outputSize.bottom - m_outputSize.top, 1));
    desc.title = "Tarvoset";
    desc.sdlWindow = m_backend == Gfx::Backend::OpenGL ? GraphicsSurface(m_window) : nullptr;
    // Presenting without waiting for the display is what tearing allows; the frame
    // loop paces itself.
    desc.vsync = (m_options & AllowTearing) == 0;
    try
    {
        m_device = Gfx::CreateDevice(desc);
        m_annotationDepth = 0;
    }
    catch (const com_exception& e)
    {
        LogLine("E: {}", e.what());
        // The result code is kept, while the original text survives only in the log line.
        throw com_exception(e.result(), "Failed to create DX 10_1 device");
    }
    if (m_backend == Gfx::Backend::Null) m_options &= ~AllowTearing;
    // No HDR output on this platform.
    m_options &= ~EnableHdr;
    // With a minimum of 0xa100 this is max(0xb100, 0xa100) = 0xb100: the minimum is a floor, not
    // the level reported.
    m_featureLevel = std::max(DeviceFeatureLevel, FeatureLevels[levels - 1]);
    ++m_generation;
    DescribeAdapter();
}

void DeviceResources::DescribeAdapter()
{
    const Gfx::DeviceInfo& info = m_device->Info();
    unsigned index = 0;
    std::uint16_t vendor = 0, device = 0;
    std::string name = info.renderer;
    if (!info.software && m_backend == Gfx::Backend::OpenGL)
    {
        PciIds pciIds("/usr/share/misc/pci.ids");
        const std::vector<GraphicsCard> cards = ListGraphicsCards("/sys/class/drm", pciIds);
        for (unsigned i = 0; i < cards.size(); ++i)
            if (cards[i].vendorId != 0)
            {
                index = i;
                vendor = cards[i].vendorId;
                device = cards[i].deviceId;
                name = cards[i].caption;
                break;
            }
    }
    // A software renderer is no hardware device, but it draws everything Tarvoset
    // needs: it is used, and said so.
    if (info.software) LogLine("W: No hardware graphics device, drawing with {}", info.renderer);
    char text[256];
    // Ids are padded to four hex digits, 0x1A as 001A, and a long name is cut to keep the text
    // within 255 characters.
    std::snprintf(text, sizeof text, "Display:%u VID:%04X PID:%04X GPU:%s", index, vendor, device, name.c_str());
    m_adapterText = text;
}

void DeviceResources::CreateWindowSizeDependentResources()
{
    if (m_window == nullptr) throw std::runtime_error("Call SetWindow with a valid Win32 window handle");
    const int width = std::max(m_outputSize.right - m_outputSize.left, 1);
    const int height = std::max(m_outputSize.bottom - m_outputSize.top, 1);
    // A device just made at this size needs no resize; without a device only the viewport is
    // updated.
    if (m_device && (m_device->BackBufferWidth() != static_cast<std::uint32_t>(width) ||
                     m_device->BackBufferHeight() != static_cast<std::uint32_t>(height)))
        m_device->ResizeBackBuffer(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    m_screenViewport = {0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
}

bool DeviceResources::WindowSizeChanged(int width, int height)
{
    const OutputRect next{0, 0, width, height};
    if (next.right == m_outputSize.right && next.bottom == m_outputSize.bottom &&
        next.left == m_outputSize.left && next.top == m_outputSize.top)
        return false;
    m_outputSize = next;
    CreateWindowSizeDependentResources();
    return true;
}

void DeviceResources::HandleDeviceLost()
{
    // The old device still exists during this call. OnDeviceRestored is reached only if neither
    // rebuilding step throws.
    if (m_deviceNotify != nullptr) m_deviceNotify->OnDeviceLost(false);
    m_device.reset();
    m_annotationDepth = 0;
    CreateDeviceResources();
    CreateWindowSizeDependentResources();
    if (m_deviceNotify != nullptr) m_deviceNotify->OnDeviceRestored();
}

void DeviceResources::ReleaseDevice()
{
    m_device.reset();
    m_window = nullptr;
}

Result DeviceResources::Present()
{
    if (!m_device) return ResultOk;
    // A loss already known skips presenting; the second check catches one that shows up while
    // presenting.
    if (!m_device->DeviceLost()) m_device->Present();
    if (m_device->DeviceLost())
    {
        HandleDeviceLost();
        return ResultDeviceRemoved;
    }
    return ResultOk;
}

void DeviceResources::PIXBeginEvent(const char* name)
{
    ++m_annotationDepth;
    if (m_annotationLog) m_annotationLog->emplace_back(name);
    if (m_device) m_device->BeginEvent(name);
}

void DeviceResources::PIXEndEvent()
{
    // Remaking the device zeroes the count, so a late end for a range opened on the old device
    // stops here and never reaches the new one.
    if (m_annotationDepth > 0)
    {
        --m_annotationDepth;
        if (m_device) m_device->EndEvent();
    }
}
} // namespace QRX
