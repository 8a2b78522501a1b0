// The scene target and the common states: the sample count chosen per format
// (null devices with a given limit, and llvmpipe), the size rules, and the sRGB
// view that stores encoded colours and resolves them byte for byte.
#include "Core/World/QRXScreen.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>

namespace
{
std::unique_ptr<Gfx::Device> MakeNullDevice(std::uint32_t maxSamples)
{
    Gfx::DeviceDesc desc{};
    desc.backend = Gfx::Backend::Null;
    desc.width = 64;
    desc.height = 64;
    desc.maxSamples = maxSamples;
    return Gfx::CreateDevice(desc);
}

QRXScreen MakeScreen(std::uint32_t depth = FormatD32Float)
{
    return QRXScreen(FormatR8G8B8A8Typeless, FormatR8G8B8A8UnormSrgb, depth, 8);
}

int Count(const std::vector<std::string>& calls, const std::string& prefix)
{
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

TEST(ScreenTest, TheSampleCountIsTheMostTheDeviceAllowsFromEightDown)
{
    struct Case
    {
        std::uint32_t limit, expected; // 0: SetDevice throws
    };
    for (const Case c : {Case{8, 8}, Case{4, 4}, Case{1, 0}})
    {
        auto device = MakeNullDevice(c.limit);
        QRXScreen screen = MakeScreen();
        if (c.expected == 0)
        {
            EXPECT_THROW(screen.SetDevice(device.get()), std::exception) << c.limit;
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
    device->ClearRecordedCalls();
    screen.CreateWindowSizeDependentResources(64, 32);
    const auto made = device->RecordedCalls();
    EXPECT_EQ(Count(made, "CreateTexture "), 2);
    EXPECT_EQ(Count(made, "CreateTextureView"), 1);
    EXPECT_EQ(Count(made, "CreateRenderTarget"), 1);
    EXPECT_NE(made[0].find("format=R8G8B8A8_UNORM samples=8"), std::string::npos) << made[0];
    EXPECT_EQ(screen.Width(), 64u);
    EXPECT_EQ(screen.Height(), 32u);

    device->ClearRecordedCalls();
    screen.CreateWindowSizeDependentResources(64, 32);
    EXPECT_TRUE(device->RecordedCalls().empty()) << "the same size makes nothing";

    // Released and bound again to the same device: the old size is made anew.
    screen.ReleaseDevice();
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
    const std::uint32_t before = device->LiveResourceCount();
    {
        auto states = QRX::MakeCommonStates(device.get());
        EXPECT_NE(states->DepthAlways().id, 0u);
        EXPECT_NE(states->DepthAlways(), states->DepthDefault());
        EXPECT_NE(states->AlphaBlend().id, 0u);
    }
    EXPECT_EQ(device->LiveResourceCount(), before) << "all states go with the object";
}

TEST(ScreenGlTest, LlvmpipeGivesFourSamplesAndLinearGreyResolvesEncoded)
{
    auto device = WorldTest::MakeGlDevice(256, 256);
    QRXScreen screen = MakeScreen();
    screen.SetDevice(device.get());
    screen.CreateWindowSizeDependentResources(256, 256);
    if (device->Info().software)
    {
        EXPECT_EQ(screen.SampleCount(), 4u);
    }
    EXPECT_GE(screen.SampleCount(), 2u);

    // A clear through the sRGB view encodes linear 0.5 as 188 in the storage.
    Gfx::PassDesc pass{};
    pass.target = screen.Target();
    pass.colourLoad[0] = Gfx::LoadAction::Clear;
    pass.clearColour[0] = {0.5f, 0.5f, 0.5f, 1.0f};
    device->BeginPass(pass);
    device->EndPass();
    device->ResolveTexture(device->BackBufferColour(), screen.ColourTexture());
    Toolkit::Image image{256, 256, {}};
    device->ReadPixels(device->BackBufferColour(), image.rgba);
    WorldTest::SaveFrame(image, "screen-grey.png");
    const WorldTest::Rgba p = WorldTest::Pixel(image, 128, 128);
    EXPECT_NEAR(p.r, 188, 1);
    EXPECT_NEAR(p.g, 188, 1);
    EXPECT_NEAR(p.b, 188, 1);
    EXPECT_EQ(p.a, 255);
    screen.ReleaseDevice();
}
} // namespace
