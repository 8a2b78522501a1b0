// The graphics device of Tarvoset's window: device, immediate context, swap chain,
// back buffer and viewport, and the recovery from a lost device, which it reports to
// its IDeviceNotify (the application object).
//
//     DeviceResources resources;                 // two buffers, min level 10_1, flip + tearing
//     resources.RegisterDeviceNotify(app);
//     resources.SetWindow(window, 1280, 720);   // a window made with WindowDesc::graphics
//     resources.CreateDeviceResources();
//     resources.CreateWindowSizeDependentResources();
//     ... draw into GetD3DDevice()->BackBuffer(), then resources.Present() once a frame ...
//
// The device is the graphics layer (Platform/Gfx.h): its OpenGL back-end on the
// window's surface, or its null back-end (SetBackend), which draws nothing and lets
// the whole application run without a GPU. "Device" and "immediate context" are the
// same object there; both accessors hand it out. The back buffer is RGBA8 and the
// swap chain is the window's surface: presenting copies the back buffer into it.
//
// A lost context (Gfx::Device::DeviceLost, seen after Present) is a lost device: the
// notify target hears OnDeviceLost, the whole device is made anew (every resource
// of the old one is gone with it) and OnDeviceRestored follows. The notify target
// must let go of every object that holds ids of the old device in OnDeviceLost.
//
// Main thread only.
#pragma once

#include "Core/ComException.h"
#include "Platform/Gfx.h"
#include "Platform/Window.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
using GfxDevice = Gfx::Device;
using GfxContext = Gfx::Device;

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
    static constexpr std::uint32_t FeatureLevel11_1 = 0xb100;
    static constexpr std::uint32_t FeatureLevel10_1 = 0xa100;
    // What an OpenGL 4.5 core context offers, in the feature levels' terms.
    static constexpr std::uint32_t DeviceFeatureLevel = FeatureLevel11_1;

    explicit DeviceResources(std::uint32_t backBufferCount = 2,
                             std::uint32_t minFeatureLevel = FeatureLevel10_1,
                             std::uint32_t options = FlipPresent | AllowTearing);
    ~DeviceResources();
    DeviceResources(const DeviceResources&) = delete;
    DeviceResources& operator=(const DeviceResources&) = delete;

    // The back-end of the devices made from now on (OpenGL unless told).
    void SetBackend(Gfx::Backend backend) { m_backend = backend; }
    Gfx::Backend GetBackend() const { return m_backend; }

    void RegisterDeviceNotify(IDeviceNotify* notify) { m_deviceNotify = notify; }
    void SetWindow(WindowHandle window, int width, int height);
    // Throws std::out_of_range "minFeatureLevel too high", or QRX::com_exception
    // "Failed to create DX 10_1 device" when no device can be made.
    void CreateDeviceResources();
    // Throws std::runtime_error without a window.
    void CreateWindowSizeDependentResources();
    // True when the size changed and the size-dependent resources were rebuilt.
    bool WindowSizeChanged(int width, int height);
    void HandleDeviceLost();
    // Lets go of the device and the window (an OpenGL context cannot outlive its
    // window's surface); the owner has released what it made on the device.
    void ReleaseDevice();
    // Shows the back buffer (nothing without a device). A lost device is rebuilt here and reported as
    // ResultDeviceRemoved, which the caller takes as handled.
    Result Present();

    // GPU event ranges around the drawing passes. The names go to the annotation log
    // when one is set (tests and diagnostics read the pass order from it).
    void PIXBeginEvent(const char* name);
    void PIXEndEvent();
    void SetAnnotationLog(std::vector<std::string>* log) { m_annotationLog = log; }

    GfxDevice* GetD3DDevice() { return m_device.get(); }
    GfxContext* GetD3DDeviceContext() { return m_device.get(); }
    Gfx::RenderTargetId GetRenderTargetView() const
    {
        return m_device ? m_device->BackBuffer() : Gfx::RenderTargetId{};
    }
    OutputRect GetOutputSize() const { return m_outputSize; }
    Viewport GetScreenViewport() const { return m_screenViewport; }
    Gfx::Format GetBackBufferFormat() const { return Gfx::Format::RGBA8_UNorm; }
    std::uint32_t GetDeviceOptions() const { return m_options; }
    std::uint32_t GetDeviceFeatureLevel() const { return m_featureLevel; }
    std::uint32_t GetBackBufferCount() const { return m_backBufferCount; }
    const std::string& GetAdapterText() const { return m_adapterText; }
    WindowHandle GetWindow() const { return m_window; }
    // How many devices have been made (1 after start-up, +1 per recovery).
    int GetDeviceGeneration() const { return m_generation; }

private:
    void DescribeAdapter();

    WindowHandle m_window = nullptr;
    std::string m_adapterText;
    std::unique_ptr<Gfx::Device> m_device;
    Viewport m_screenViewport;
    std::uint32_t m_backBufferCount;
    std::uint32_t m_minFeatureLevel;
    std::uint32_t m_featureLevel = 0x9100;
    OutputRect m_outputSize;
    std::uint32_t m_options;
    IDeviceNotify* m_deviceNotify = nullptr;
    Gfx::Backend m_backend = Gfx::Backend::OpenGL;
    std::vector<std::string>* m_annotationLog = nullptr;
    int m_annotationDepth = 0;
    int m_generation = 0;
};
} // namespace QRX
