// The device resources on the null graphics device: start-up checks, sizes, and the
// recovery from a lost device.
#include "Plumbing/DeviceResources.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using QRX::DeviceResources;

// Writes down the order of the notices and what the device looked like during each.
// OnDeviceRestored reads the new device's back buffer, so that notice must come after the device
// and its size-dependent parts exist.
class Recorder : public QRX::IDeviceNotify
{
public:
    explicit Recorder(DeviceResources& resources) : m_resources(resources) {}
    void OnDeviceLost(bool expected) override
    {
        events.push_back(expected ? "lost expected" : "lost");
        // The old device is still there to give back what was made on it.
        hadDeviceWhenLost = m_resources.GetD3DDevice() != nullptr;
    }
    void OnDeviceRestored() override
    {
        events.push_back("restored");
        restoredSize = m_resources.GetD3DDevice()->BackBufferWidth();
    }
    std::vector<std::string> events;
    bool hadDeviceWhenLost = false;
    std::uint32_t restoredSize = 0;

private:
    DeviceResources& m_resources;
};

// Any non-null window handle: the null device never looks at it.
WindowHandle FakeWindow()
{
    // Static, so the address stays valid for the whole run and is the same on each call.
    static int object;
    return reinterpret_cast<WindowHandle>(&object);
}


// The feature level is checked when the device is created, not in the constructor. A device can be
// made without a window; the missing handle is reported only when the size-dependent resources are
// asked for.
TEST(DeviceResourcesTest, StartUpChecks)
{
    DeviceResources tooHigh(2, 0xc000);
    tooHigh.SetBackend(Gfx::Backend::Null);
    try
    {
        tooHigh.CreateDeviceResources();
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "minFeatureLevel too high");
    }

    DeviceResources noWindow;
    noWindow.SetBackend(Gfx::Backend::Null);
    noWindow.CreateDeviceResources();
    EXPECT_EQ(noWindow.GetDeviceFeatureLevel(), DeviceResources::FeatureLevel11_1);
    // The null device has no tearing: the frame loop presents with synchronisation.
    EXPECT_EQ(noWindow.GetDeviceOptions() & DeviceResources::AllowTearing, 0u);
    EXPECT_NE(noWindow.GetAdapterText().find("GPU:Null device"), std::string::npos);
    try
    {
        noWindow.CreateWindowSizeDependentResources();
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Call SetWindow with a valid Win32 window handle");
    }
}

// A window of 0 by 0 still gets a 1 by 1 back buffer. WindowSizeChanged returns true only if it
// rebuilt something.
TEST(DeviceResourcesTest, SizesAreAtLeastOnePixelAndOnlyChangesRebuild)
{
    DeviceResources resources;
    resources.SetBackend(Gfx::Backend::Null);
    resources.SetWindow(FakeWindow(), 0, 0);
    resources.CreateDeviceResources();
    resources.CreateWindowSizeDependentResources();
    EXPECT_EQ(resources.GetScreenViewport().width, 1.0f);
    EXPECT_EQ(resources.GetD3DDevice()->BackBufferHeight(), 1u);

    EXPECT_TRUE(resources.WindowSizeChanged(320, 200));
    EXPECT_EQ(resources.GetD3DDevice()->BackBufferWidth(), 320u);
    EXPECT_EQ(resources.GetScreenViewport().height, 200.0f);
    // Empties the record, so that any call found below must come from the repeated size.
    resources.GetD3DDevice()->ClearRecordedCalls();
    EXPECT_FALSE(resources.WindowSizeChanged(320, 200));
    EXPECT_TRUE(resources.GetD3DDevice()->RecordedCalls().empty());
}

// The window and its size survive the loss: the new device comes back 640 wide without another
// SetWindow, and the generation count rises to 2.
TEST(DeviceResourcesTest, ALostDeviceIsMadeAnewBetweenTheTwoNotices)
{
    DeviceResources resources;
    Recorder recorder(resources);
    resources.RegisterDeviceNotify(&recorder);
    resources.SetBackend(Gfx::Backend::Null);
    resources.SetWindow(FakeWindow(), 640, 480);
    resources.CreateDeviceResources();
    resources.CreateWindowSizeDependentResources();
    EXPECT_EQ(resources.Present(), QRX::ResultOk);
    EXPECT_TRUE(recorder.events.empty());

    resources.GetD3DDevice()->ForceDeviceLoss();
    // Present notices the loss and recovers before it returns, but still reports the removed
    // device for this frame. The next Present, on the new device, succeeds.
    EXPECT_EQ(resources.Present(), QRX::ResultDeviceRemoved);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"lost", "restored"}));
    EXPECT_TRUE(recorder.hadDeviceWhenLost);
    EXPECT_EQ(recorder.restoredSize, 640u);
    EXPECT_EQ(resources.GetDeviceGeneration(), 2);
    // The device is fetched again, because a pointer taken before the loss would refer to the old
    // one.
    EXPECT_FALSE(resources.GetD3DDevice()->DeviceLost());
    EXPECT_EQ(resources.Present(), QRX::ResultOk);
}

// Works before a device exists: neither a backend nor a window is set here. Just the begin calls
// write a name to the log, so one begin and two ends leave one entry.
TEST(DeviceResourcesTest, AnnotationsRecordThePassNames)
{
    DeviceResources resources;
    std::vector<std::string> log;
    resources.SetAnnotationLog(&log);
    resources.PIXBeginEvent("RenderCubes");
    resources.PIXEndEvent();
    resources.PIXEndEvent(); // an extra end is harmless
    EXPECT_EQ(log, (std::vector<std::string>{"RenderCubes"}));
}
} // namespace
