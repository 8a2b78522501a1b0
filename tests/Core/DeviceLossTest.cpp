// The application object on the null device: the frame's passes, and the recovery
// from a lost device, after which every drawing object and the interface are new
// and drawing goes on. (Leaks of the old objects show under the sanitizer build.)
#include "AppFixture.h"

#include "Platform/Toolkit/Plot.h"

#include <imgui.h>

namespace
{
// The tests check drawing through the device's list of recorded calls, each a line of text.
// DrawFrame returns the list for one frame and Find turns a call's name into its index, so the
// order of passes is checked by comparing indices.
class DeviceLossTest : public AppFixture
{
protected:
    // Clearing the record first leaves only this frame's calls in the result. The device is
    // fetched on each call instead of being kept, so the helper also works after a recovery or a
    // resize.
    std::vector<std::string> DrawFrame()
    {
        Gfx::Device* device = m_app->Resources().GetD3DDevice();
        device->ClearRecordedCalls();
        m_app->RenderBenchScene(1.0 / 60.0, 1.0);
        return device->RecordedCalls();
    }

    // Gives the index of the first call at or after `from` that starts with the prefix, or -1. The
    // start is inclusive: to find a second call of the same name, pass an index beyond the first.
    // A `from` of -1 becomes a huge unsigned value, so the loop is skipped and the result is -1
    // again.
    static std::ptrdiff_t Find(const std::vector<std::string>& calls, const std::string& prefix,
                               std::ptrdiff_t from = 0)
    {
        for (auto i = static_cast<std::size_t>(from); i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
};

TEST_F(DeviceLossTest, TheSceneIsClearedResolvedAndTheInterfaceDrawnOnTop)
{
    m_app->SetInterfaceWindows([](QRXGPUBench&, double, double) { ImGui::Text("probe"); });
    std::vector<std::string> annotations;
    m_app->Resources().SetAnnotationLog(&annotations);
    const std::vector<std::string> calls = DrawFrame();
    // The log points at a local vector, so it is detached before that vector goes out of scope.
    m_app->Resources().SetAnnotationLog(nullptr);

    const auto clearPass = Find(calls, "BeginPass");
    ASSERT_GE(clearPass, 0);
    EXPECT_NE(calls[static_cast<std::size_t>(clearPass)].find("load0=1 depthLoad=1"), std::string::npos);
    const auto resolve = Find(calls, "ResolveTexture", clearPass);
    ASSERT_GT(resolve, clearPass);
    // Searching from the resolve skips the scene's own pass, which was recorded before it.
    const auto backPass = Find(calls, "BeginPass", resolve);
    ASSERT_GT(backPass, resolve);
    // The space after "Draw" keeps out longer call names that merely begin with it.
    EXPECT_GT(Find(calls, "Draw ", backPass), backPass) << "the interface draws into the back buffer";
    EXPECT_EQ(calls.back(), "EndPass");
    // The bench scene: the benchmark logo over the cleared target.
    EXPECT_EQ(annotations, (std::vector<std::string>{"ResetRenderStates", "RenderModelBenchLogo"}));
}

TEST_F(DeviceLossTest, ALostDeviceRebuildsEverythingAndDrawingGoesOn)
{
    QRX::DeviceResources& resources = m_app->Resources();
    // Counted before the loss, as the baseline for the count after recovery.
    const std::uint32_t live = resources.GetD3DDevice()->LiveResourceCount();
    ASSERT_NE(ImGui::GetCurrentContext(), nullptr);
    ASSERT_TRUE(m_app->m_spriteBatch && m_app->m_lineBatch && m_app->m_laserBatch);

    resources.GetD3DDevice()->ForceDeviceLoss();
    // Present reports the loss, and the recovery has already run when it returns: the checks below
    // make no further call to start it.
    EXPECT_EQ(resources.Present(), QRX::ResultDeviceRemoved);

    EXPECT_EQ(resources.GetDeviceGeneration(), 2);
    EXPECT_TRUE(LogHas("D: OnDeviceLost"));
    EXPECT_TRUE(LogHas("E: GPU disconnected unexpectedly. Check thermals, power supply and drivers."));
    EXPECT_TRUE(LogHas("D: OnDeviceRestored"));
    EXPECT_NE(ImGui::GetCurrentContext(), nullptr);
    EXPECT_TRUE(Plot::HasContext());
    EXPECT_TRUE(m_app->m_spriteBatch && m_app->m_lineBatch && m_app->m_laserBatch && m_app->m_lineEffect);
    EXPECT_TRUE(m_app->Screen().Target().id != 0);
    // The same objects again, none twice.
    EXPECT_EQ(resources.GetD3DDevice()->LiveResourceCount(), live);

    m_app->SetInterfaceWindows([](QRXGPUBench&, double, double) { ImGui::Text("after"); });
    const std::vector<std::string> calls = DrawFrame();
    EXPECT_GE(Find(calls, "ResolveTexture"), 0);
    EXPECT_GE(Find(calls, "Draw "), 0);
    EXPECT_EQ(resources.Present(), QRX::ResultOk);
}

TEST_F(DeviceLossTest, ALossWithoutAnInterfaceSaysSo)
{
    // A second loss notice in a row finds no interface context left.
    m_app->OnDeviceLost(true);
    m_app->OnDeviceLost(true);
    EXPECT_TRUE(LogHas("E: Unexpected null context, ignoring"));
    // One restore is enough after two loss notices.
    m_app->OnDeviceRestored();
    EXPECT_NE(ImGui::GetCurrentContext(), nullptr);
}
} // namespace

namespace
{
TEST_F(DeviceLossTest, AResizeRebuildsTheSizedTargetsAndDrawingGoesOn)
{
    struct Case
    {
        int width, height;
        std::uint32_t expectedWidth, expectedHeight;
    };
    // A minimised window (0 x 0) still gets one pixel.
    for (const Case& c : {Case{640, 360, 640, 360}, Case{0, 0, 1, 1}, Case{1280, 720, 1280, 720}})
    {
        // The last case grows the targets again from the single pixel left by the 0 x 0 case.
        m_app->OnWindowSizeChanged(c.width, c.height);
        Gfx::Device* device = m_app->Resources().GetD3DDevice();
        EXPECT_EQ(device->BackBufferWidth(), c.expectedWidth);
        EXPECT_EQ(device->BackBufferHeight(), c.expectedHeight);
        EXPECT_EQ(m_app->Screen().Width(), c.expectedWidth);
        EXPECT_EQ(m_app->m_outputHeight, c.expectedHeight);
        EXPECT_GE(Find(DrawFrame(), "ResolveTexture"), 0) << c.width;
    }
}
} // namespace
