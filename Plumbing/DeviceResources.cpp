#include "Plumbing/DeviceResources.h"

#include <algorithm>
#include <stdexcept>

namespace QRX
{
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
    // The null device offers no tearing and no HDR; it reaches the lowest level asked.
    m_options &= ~(AllowTearing | EnableHdr);
    m_featureLevel = m_minFeatureLevel;
    m_deviceCreated = true;
}

void DeviceResources::CreateWindowSizeDependentResources()
{
    if (m_window == nullptr) throw std::runtime_error("Call SetWindow with a valid Win32 window handle");
    const int width = std::max(m_outputSize.right - m_outputSize.left, 1);
    const int height = std::max(m_outputSize.bottom - m_outputSize.top, 1);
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
    if (m_deviceNotify != nullptr) m_deviceNotify->OnDeviceLost(false);
    m_deviceCreated = false;
    CreateDeviceResources();
    CreateWindowSizeDependentResources();
    if (m_deviceNotify != nullptr) m_deviceNotify->OnDeviceRestored();
}

Result DeviceResources::Present()
{
    const Result result = ResultOk;
    if (result == ResultDeviceRemoved || result == ResultDeviceReset) HandleDeviceLost();
    return result;
}
} // namespace QRX
