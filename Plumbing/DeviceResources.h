// The graphics device of Tarvoset's window: device, immediate context, swap chain,
// back buffer and viewport, and the recovery from a lost device, which it reports to
// its IDeviceNotify (the application object).
//
//     DeviceResources resources;                 // two buffers, min level 10_1, flip + tearing
//     resources.RegisterDeviceNotify(app);
//     resources.SetWindow(window, 1280, 720);
//     resources.CreateDeviceResources();
//     resources.CreateWindowSizeDependentResources();
//     ... resources.Present() once a frame ...
//
// This is the null device: it creates nothing, draws nothing and presents nothing,
// so the application runs its frame without a GPU. The graphics layer fills in the
// device and context types and the steps below; the shape (members, order of calls,
// device-lost path) is the one the application relies on.
//
// Main thread only.
#pragma once

#include "Core/ComException.h"
#include "Platform/Window.h"

#include <cstdint>
#include <string>

namespace QRX
{
class IDeviceNotify
{
public:
    virtual void OnDeviceLost(bool expected) = 0;
    virtual void OnDeviceRestored() = 0;

protected:
    ~IDeviceNotify() = default;
};

// The device and its immediate context, as the objects that draw receive them.
struct GfxDevice
{
};
struct GfxContext
{
};

struct OutputRect
{
    int left = 0;
    int top = 0;
    int right = 1;
    int bottom = 1;
};

struct Viewport
{
    float topLeftX = 0, topLeftY = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1;
};

class DeviceResources
{
public:
    static constexpr std::uint32_t FlipPresent = 1;
    static constexpr std::uint32_t AllowTearing = 2;
    static constexpr std::uint32_t EnableHdr = 4;
    static constexpr std::uint32_t FeatureLevel10_1 = 0xa100;

    explicit DeviceResources(std::uint32_t backBufferCount = 2,
                             std::uint32_t minFeatureLevel = FeatureLevel10_1,
                             std::uint32_t options = FlipPresent | AllowTearing);
    ~DeviceResources();
    DeviceResources(const DeviceResources&) = delete;
    DeviceResources& operator=(const DeviceResources&) = delete;

    void RegisterDeviceNotify(IDeviceNotify* notify) { m_deviceNotify = notify; }
    void SetWindow(WindowHandle window, int width, int height);
    void CreateDeviceResources();
    // Throws std::runtime_error without a window.
    void CreateWindowSizeDependentResources();
    // True when the size changed and the size-dependent resources were rebuilt.
    bool WindowSizeChanged(int width, int height);
    void HandleDeviceLost();
    // The result of presenting; a removed or reset device has been handled already.
    Result Present();

    GfxDevice* GetD3DDevice() { return m_deviceCreated ? &m_device : nullptr; }
    GfxContext* GetD3DDeviceContext() { return m_deviceCreated ? &m_context : nullptr; }
    OutputRect GetOutputSize() const { return m_outputSize; }
    Viewport GetScreenViewport() const { return m_screenViewport; }
    std::uint32_t GetDeviceOptions() const { return m_options; }
    std::uint32_t GetDeviceFeatureLevel() const { return m_featureLevel; }
    std::uint32_t GetBackBufferCount() const { return m_backBufferCount; }
    const std::string& GetAdapterText() const { return m_adapterText; }
    WindowHandle GetWindow() const { return m_window; }

private:
    WindowHandle m_window = nullptr;
    std::string m_adapterText;
    GfxDevice m_device;
    GfxContext m_context;
    bool m_deviceCreated = false;
    Viewport m_screenViewport;
    std::uint32_t m_backBufferCount;
    std::uint32_t m_minFeatureLevel;
    std::uint32_t m_featureLevel = 0x9100;
    OutputRect m_outputSize;
    std::uint32_t m_options;
    IDeviceNotify* m_deviceNotify = nullptr;
};
} // namespace QRX
