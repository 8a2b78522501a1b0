// Tarvoset drawing for real: the application object, not headless, on an OpenGL
// device in an off-screen window. Each frame clears the scene and draws the
// interface; a screenshot of the back buffer is kept under the build folder
// (screenshots/); a forced device loss leaves the program drawing.
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Core/QRXMath.h"
#include "Core/World/Scenes.h"
#include "Flow/SessionFlow.h"
#include "Platform/Toolkit/Textures.h"
#include "DrawingAppFixture.h"

#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace
{
class TarvosetDrawingTest : public DrawingAppFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenAppWindow("qrx-draw-", Width, Height));
        // The window procedure sets a minimum size: the client area is what it got.
        GetClientSize(m_window, m_width, m_height);
        ASSERT_EQ(m_width, Width);
        m_app->Initialize(m_window, m_width, m_height, false);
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
        CloseApp();
        m_folder.reset();
    }

    Toolkit::Image Screenshot()
    {
        Toolkit::Image image;
        EXPECT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        return image;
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

    static constexpr int Width = 1280, Height = 720;
    int m_width = 0, m_height = 0;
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

namespace
{
TEST_F(TarvosetDrawingTest, TheArenaWallsDrawAsGridsInTheWorldScene)
{
    BuildArenaWalls();
    Session->mode = SessionMode::CubesGame;
    Cockpit->view = QRX::Math::MatrixLookAtLH({0, 0, 0}, {0.3f, 0.2f, 1}, {0, 1, 0});
    ASSERT_FALSE(m_app->Tick());
    const Toolkit::Image image = Screenshot();
    Save(image, "tarvoset-arena-walls.png");
    int lit = 0;
    for (std::uint32_t y = 200; y < Height; ++y)
        for (std::uint32_t x = 0; x < Width; ++x)
            if (Pixel(image, x, y)[0] + Pixel(image, x, y)[1] + Pixel(image, x, y)[2] > 30) ++lit;
    EXPECT_GT(lit, 200) << "grid lines of the walls in view";
    ArenaWalls.clear();
}
} // namespace

namespace
{
TEST_F(TarvosetDrawingTest, TheInterfaceShowsOverlayStatusLinesHudConsoleAndSelection)
{
    m_app->SetInterfaceWindows({});
    m_app->ShowConsoleText("Starting CPU tests", false);
    m_app->ShowConsoleText("CPU single thread 1234 points", false);
    // Past the first statistics second, so the overlay shows its lines.
    for (int i = 0; i < 120; ++i)
        ASSERT_FALSE(m_app->Tick());
    Session->mode = SessionMode::EngineRun;
    Session->state = SessionState::SelectBenchmarks;
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(m_app->Tick());
    const Toolkit::Image image = Screenshot();
    Save(image, "tarvoset-interface.png");
    EXPECT_FALSE(m_app->m_fpsText.empty());
    // The HUD console's lines in orange at the bottom left, above the overlay.
    int orange = 0;
    for (std::uint32_t y = 500; y < 546; ++y)
        for (std::uint32_t x = 10; x < 300; ++x)
        {
            const auto p = Pixel(image, x, y);
            if (p[0] > 200 && p[1] > 100 && p[1] < 170 && p[2] < 40) ++orange;
        }
    EXPECT_GT(orange, 100);
}
} // namespace

namespace
{
TEST_F(TarvosetDrawingTest, ASoftwareRendererKeepsOutOfTheEnginesWayAndStillAnswersClicks)
{
    if (!m_app->SoftwareRenderer()) GTEST_SKIP() << "a GPU draws here";
    // The explosions' fluid on the processor stalled whole frames: off, and said so.
    EXPECT_FALSE(ExplosionsEnabled);
    EXPECT_NE(ReadText("User/Tarvoset.log").find("counted below the explosions' level"), std::string::npos);

    // Two seconds of frames at the software renderer's 30 a second, per state.
    const auto presentsIn = [this](SessionState state, int clickAtFrame = -1)
    {
        Session->mode = SessionMode::EngineRun;
        Session->state = state;
        const std::uint64_t before = m_app->PresentedFrames();
        for (int i = 0; i < 60; ++i)
        {
            if (i == clickAtFrame)
            {
                PostWindowMessage(m_window, Msg::LButtonDown, 0, 0);
                PostWindowMessage(m_window, Msg::LButtonUp, 0, 0);
            }
            EXPECT_FALSE(m_app->Tick());
        }
        return m_app->PresentedFrames() - before;
    };
    EXPECT_EQ(presentsIn(SessionState::Welcome), 60u);
    EXPECT_EQ(presentsIn(SessionState::SSD), 60u);
    // While the engine measures the processor or the memory: about 6 a second.
    for (const SessionState measuring : {SessionState::CPU, SessionState::RAM})
    {
        const std::uint64_t presents = presentsIn(measuring);
        EXPECT_GE(presents, 10u);
        EXPECT_LE(presents, 14u);
    }
    // A click draws the next frames at once, for half a second.
    EXPECT_GE(presentsIn(SessionState::RAM, 30), 10u + 12u);

    const Toolkit::Image image = Screenshot();
    EXPECT_GT(BrightPixels(image), 50) << "the interface over the kept scene";
}
} // namespace

namespace
{
// With the installed shaders, so that the world's scenes are made.
class GameDrawingTest : public DrawingAppFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenAppWindow("qrx-game-draw-", 1280, 720, true));
        m_app->Initialize(m_window, 1280, 720, false);
    }
    void TearDown() override
    {
        CloseApp();
        ArenaWalls.clear();
        m_folder.reset();
    }
};

TEST_F(GameDrawingTest, ASoftwareRendererDrawsGamesWithoutMirrors)
{
    if (!m_app->SoftwareRenderer()) GTEST_SKIP() << "a GPU draws here";
    ASSERT_TRUE(Mirrors && Cockpit);
    Gfx::Device& device = *m_app->Resources().GetD3DDevice();
    // The mirror below the centre as it stands before the game's frames.
    std::vector<std::uint8_t> before, after;
    device.ReadTexture(Mirrors->SlotResolve(2), 0, before);
    Session->mode = SessionMode::CubesGame;
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(m_app->Tick());
    device.ReadTexture(Mirrors->SlotResolve(2), 0, after);
    EXPECT_TRUE(before == after) << "three more full-size passes a frame are left out";
}
} // namespace
