// The scene target and the common states on null devices: the sample count chosen
// per format, the size rules, the views made. (The sRGB view drawn for real is in
// SceneRenderTest.cpp.)
#include "Core/World/QRXScreen.h"
#include "Platform/Gfx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>

namespace
{
// The null backend keeps its calls as text, which the tests read back through RecordedCalls;
// maxSamples is the limit that the screen's choice of sample count runs into.
std::unique_ptr<Gfx::Device> MakeNullDevice(std::uint32_t maxSamples)
{
    Gfx::DeviceDesc desc{};
    desc.backend = Gfx::Backend::Null;
    desc.width = 64;
    desc.height = 64;
    desc.maxSamples = maxSamples;
    return Gfx::CreateDevice(desc);
}

// A depth of 0 asks for a screen without a depth texture. The 8 is the sample count the choice
// starts from, so a device limit of 4 ends at 4.
QRXScreen MakeScreen(std::uint32_t depth = FormatD32Float)
{
    return QRXScreen(FormatR8G8B8A8Typeless, FormatR8G8B8A8UnormSrgb, depth, 8);
}

// Searching backwards from position 0 can match only at the start of a call. The prefix
// "CreateTexture " needs its trailing space, or it would count the CreateTextureView calls too.
int Count(const std::vector<std::string>& calls, const std::string& prefix)
{
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

TEST(ScreenTest, TheSampleCountIsTheMostTheDeviceAllowsFromEightDown)
{
    struct Case
    {
        std::uint32_t limit, expected; // 0: SetDevice throws
    };
    // A limit of 1 is refused with an exception: the screen does not fall back to a single sample.
    for (const Case c : {Case{8, 8}, Case{4, 4}, Case{1, 0}})
    {
        auto device = MakeNullDevice(c.limit);
        QRXScreen screen = MakeScreen();
        if (c.expected == 0)
        {
            EXPECT_THROW(screen.SetDevice(device.get()), std::exception) << c.limit;
            // A failed SetDevice leaves no device bound, so this case can skip ReleaseDevice.
            EXPECT_FALSE(screen.HasDevice());
            continue;
        }
        screen.SetDevice(device.get());
        EXPECT_EQ(screen.SampleCount(), c.expected) << c.limit;
        screen.ReleaseDevice();
    }
}

TEST(ScreenTest, SizesAreMadeOnceAndAgainAfterARelease)
{
    auto device = MakeNullDevice(8);
    QRXScreen screen = MakeScreen();
    screen.CreateWindowSizeDependentResources(64, 64); // no device: nothing
    EXPECT_EQ(screen.Width(), 0u);
    screen.SetDevice(device.get());
    // Drops what was recorded up to here, so the counts and made[0] below cover the sized
    // resources alone.
    device->ClearRecordedCalls();
    screen.CreateWindowSizeDependentResources(64, 32);
    const auto made = device->RecordedCalls();
    // One colour and one depth texture; with a depth format of 0 only the colour one remains.
    EXPECT_EQ(Count(made, "CreateTexture "), 2);
    EXPECT_EQ(Count(made, "CreateTextureView"), 1);
    EXPECT_EQ(Count(made, "CreateRenderTarget"), 1);
    // The colour texture comes first, and its typeless format is recorded as R8G8B8A8_UNORM.
    EXPECT_NE(made[0].find("format=R8G8B8A8_UNORM samples=8"), std::string::npos) << made[0];
    EXPECT_EQ(screen.Width(), 64u);
    EXPECT_EQ(screen.Height(), 32u);

    device->ClearRecordedCalls();
    screen.CreateWindowSizeDependentResources(64, 32);
    EXPECT_TRUE(device->RecordedCalls().empty()) << "the same size makes nothing";

    // Released and bound again to the same device: the old size is made anew.
    screen.ReleaseDevice();
    // The size has to go with the device, or the same-size rule would leave the newly bound screen
    // without a target.
    EXPECT_EQ(screen.Width(), 0u);
    screen.SetDevice(device.get());
    device->ClearRecordedCalls();
    screen.CreateWindowSizeDependentResources(64, 32);
    EXPECT_EQ(Count(device->RecordedCalls(), "CreateRenderTarget"), 1);
    screen.ReleaseDevice();
}

TEST(ScreenTest, NoDepthFormatMakesNoDepthTexture)
{
    auto device = MakeNullDevice(4);
    QRXScreen screen = MakeScreen(0);
    screen.SetDevice(device.get());
    device->ClearRecordedCalls();
    screen.CreateWindowSizeDependentResources(16, 16);
    EXPECT_EQ(Count(device->RecordedCalls(), "CreateTexture "), 1);
    EXPECT_EQ(screen.DepthTexture().id, 0u);
    screen.ReleaseDevice();
}

TEST(ScreenTest, TheCommonStatesAddADepthStateThatTestsAlways)
{
    auto device = MakeNullDevice(4);
    // Counted before the states exist and compared after the inner scope has destroyed them, so a
    // state that outlives its owner shows as a difference.
    const std::uint32_t before = device->LiveResourceCount();
    {
        auto states = QRX::MakeCommonStates(device.get());
        EXPECT_NE(states->DepthAlways().id, 0u);
        // The handle must differ as well as be non-zero, which rules out the default depth state
        // handed out under a second name.
        EXPECT_NE(states->DepthAlways(), states->DepthDefault());
        EXPECT_NE(states->AlphaBlend().id, 0u);
    }
    EXPECT_EQ(device->LiveResourceCount(), before) << "all states go with the object";
}

} // namespace
