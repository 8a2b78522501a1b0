// Tarvoset drawing for real: the application object, not headless, on an OpenGL
// device in an off-screen window. Each frame clears the scene and draws the
// interface; a screenshot of the back buffer is kept under the build folder
// (screenshots/); a forced device loss leaves the program drawing.
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Flow/SessionFlow.h"
#include "Platform/Toolkit/Textures.h"
#include "TestFolder.h"

#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace
{
class TarvosetDrawingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder.emplace("qrx-draw-");
        std::filesystem::create_directory_symlink(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media", "Media");
        ASSERT_TRUE(OpenLogFile("User/Tarvoset.log"));
        ASSERT_TRUE(StartWindowSystem(true));
        AppOwner = std::make_unique<QRXGPUBench>();
        m_app = AppOwner.get();
        m_app->SetFrameTiming({[this] { return m_now; },
                               [this](double idle, bool) { m_now += std::max(idle, 0.0) + 0.001; },
                               [this](double seconds) { m_now += seconds; }});
        WindowDesc desc{"Tarvoset", Width, Height, WindowStyle::Overlapped, MainWindowProc, true};
        desc.graphics = true;
        m_window = CreateAppWindow(desc);
        ASSERT_NE(m_window, nullptr);
        SetWindowUserData(m_window, m_app);
        m_app->Initialize(m_window, Width, Height, false);
        m_app->SetInterfaceWindows(
            [](QRXGPUBench&, double, double)
            {
                ImGui::SetNextWindowPos(ImVec2(40, 40));
                ImGui::SetNextWindowSize(ImVec2(300, 120));
                ImGui::Begin("Probe");
                ImGui::Text("Tarvoset draws \xee\x97\x8a"); // with the U+E5CA icon
                ImGui::Button("Button");
                ImGui::End();
            });
    }

    void TearDown() override
    {
        AppOwner.reset();
        StopWindowSystem();
        LogFile.close();
        EventTrail::Take();
        m_folder.reset();
    }

    Toolkit::Image Screenshot()
    {
        Toolkit::Image image;
        EXPECT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        return image;
    }

    static void Save(const Toolkit::Image& image, const std::string& name)
    {
        const auto folder = std::filesystem::path(QRX_TEST_BIN_DIR).parent_path() / "screenshots";
        std::filesystem::create_directories(folder);
        const std::vector<std::uint8_t> png = Toolkit::WritePng(image);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }

    static std::array<std::uint8_t, 4> Pixel(const Toolkit::Image& image, std::uint32_t x, std::uint32_t y)
    {
        const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    // Pixels of the probe window that are neither the clear colour nor its background.
    static int BrightPixels(const Toolkit::Image& image)
    {
        int bright = 0;
        for (std::uint32_t y = 40; y < 160; ++y)
            for (std::uint32_t x = 40; x < 340; ++x)
            {
                const auto p = Pixel(image, x, y);
                if (p[0] > 100 || p[1] > 100 || p[2] > 100) ++bright;
            }
        return bright;
    }

    static constexpr int Width = 800, Height = 450;
    double m_now = 1000.0;
    std::optional<TestFolder> m_folder;
    QRXGPUBench* m_app = nullptr;
    WindowHandle m_window = nullptr;
};

TEST_F(TarvosetDrawingTest, FramesShowTheClearedSceneAndTheInterface)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(m_app->Tick());
    const Toolkit::Image image = Screenshot();
    Save(image, "tarvoset-frame.png");
    ASSERT_EQ(image.width, static_cast<std::uint32_t>(Width));
    EXPECT_EQ(Pixel(image, Width - 5, Height - 5), (std::array<std::uint8_t, 4>{0, 0, 0, 255})) << "the clear";
    EXPECT_GT(BrightPixels(image), 50) << "the interface's text and title";
}

TEST_F(TarvosetDrawingTest, AForcedDeviceLossLeavesTheProgramDrawing)
{
    ASSERT_FALSE(m_app->Tick());
    m_app->Resources().GetD3DDevice()->ForceDeviceLoss();
    ASSERT_FALSE(m_app->Tick()); // presents, finds the loss, rebuilds
    EXPECT_EQ(m_app->Resources().GetDeviceGeneration(), 2);
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(m_app->Tick());
    const Toolkit::Image image = Screenshot();
    Save(image, "tarvoset-after-device-loss.png");
    EXPECT_EQ(Pixel(image, Width - 5, Height - 5), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_GT(BrightPixels(image), 50);
}
} // namespace

namespace
{
TEST_F(TarvosetDrawingTest, TheKilledScreenDrawsItsTextWithASpriteFont)
{
    Session->mode = SessionMode::CubesGame;
    m_app->m_deathTime = 4.0;
    ASSERT_FALSE(m_app->Tick());
    const Toolkit::Image image = Screenshot();
    Save(image, "tarvoset-killed-screen.png");
    int orange = 0;
    for (std::uint32_t y = Height / 2 - 30; y < Height / 2 + 30; ++y)
        for (std::uint32_t x = Width / 4; x < Width * 3 / 4; ++x)
        {
            const auto p = Pixel(image, x, y);
            if (p[0] > 200 && p[1] > 60 && p[1] < 140 && p[2] < 40) ++orange;
        }
    EXPECT_GT(orange, 100) << "\"P0.Pelgrun.L100 killed you\" in orange";
}
} // namespace
