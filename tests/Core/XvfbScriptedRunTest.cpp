// A scripted run on a virtual X display (Xvfb): the application object in a real
// window, driven by input put into the window system's queue. It goes through the
// Pro menu to the cubes game, opens the Controls window and closes it, goes back to
// the benchmarks, and toggles full screen with Alt+Enter and back. Screenshots land
// in the build folder (screenshots/xvfb-controls.png, xvfb-full-screen.png).
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Flow/InterfaceState.h"
#include "Flow/MainMenu.h"
#include "Flow/SessionFlow.h"
#include "Platform/InputInjection.h"
#include "Platform/Toolkit/Textures.h"
#include "TestFolder.h"
#include "tests/Flow/ImGuiHarness.h"
#include "tests/XvfbServer.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace
{
class XvfbScriptedRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_xvfb.emplace(1600, 900);
        if (!m_xvfb->Ready()) GTEST_SKIP() << m_xvfb->Failure();
        m_savedDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        m_folder.emplace("qrx-xvfb-"); // a folder that assumes no display...
        ::setenv("DISPLAY", m_xvfb->Display().c_str(), 1); // ...and then our own
        std::filesystem::create_directory_symlink(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media", "Media");
        ASSERT_TRUE(OpenLogFile("User/Tarvoset.log"));
        ASSERT_TRUE(StartWindowSystem(false)) << SDL_GetError();
        ASSERT_TRUE(DisplayAvailable());
        AppOwner = std::make_unique<QRXGPUBench>();
        m_app = AppOwner.get();
        m_app->SetFrameTiming({[this] { return m_now; },
                               [this](double idle, bool) { m_now += std::max(idle, 0.0) + 0.001; },
                               [this](double seconds) { m_now += seconds; }});
        WindowDesc desc{"Tarvoset", 1280, 720, WindowStyle::Overlapped, MainWindowProc, false};
        desc.graphics = true;
        m_window = CreateAppWindow(desc);
        ASSERT_NE(m_window, nullptr);
        SetWindowUserData(m_window, m_app);
        ShowAppWindow(m_window, ShowCommand::Show);
        m_app->Initialize(m_window, 1280, 720, false);
        m_app->m_fullScreen = false;
        NoCaptchaRequired = true;
        Session->levelStats.level = 0;
        Session->mode = SessionMode::EngineRun;
        Session->state = SessionState::Welcome;
        m_texts.emplace(ImGuiHarness::Attach{});
        Frames(4);
    }

    void TearDown() override
    {
        m_texts.reset();
        if (m_app)
        {
            AppOwner.reset();
            StopWindowSystem();
        }
        LogFile.close();
        EventTrail::Take();
        NoCaptchaRequired = BenchHistoryOpen = StatsWindowOpen = false;
        m_folder.reset();
        if (!m_savedDisplay.empty())
            ::setenv("DISPLAY", m_savedDisplay.c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        m_xvfb.reset();
    }

    void Frames(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            ASSERT_FALSE(m_app->Tick());
            // The glyphs move to a new atlas with every device restore.
            m_texts->IndexGlyphs();
            m_texts->ReadCurrentFrame();
        }
    }

    // Moves the pointer onto a text and clicks it; false when the text is not shown.
    bool Click(const std::string& text)
    {
        const auto found = m_texts->Find(text);
        if (!found) return false;
        const ImVec2 at = found->Centre();
        InjectPointer(m_window, static_cast<int>(at.x), static_cast<int>(at.y));
        Frames(2);
        InjectButton(m_window, true);
        Frames(1);
        InjectButton(m_window, false);
        Frames(2);
        return true;
    }

    bool Hover(const std::string& text)
    {
        const auto found = m_texts->Find(text);
        if (!found) return false;
        const ImVec2 at = found->Centre();
        InjectPointer(m_window, static_cast<int>(at.x), static_cast<int>(at.y));
        Frames(4);
        return true;
    }

    void AltEnter()
    {
        InjectKey(m_window, InjectedKey::Return, true, true);
        Frames(1);
        InjectKey(m_window, InjectedKey::Return, false, true);
        Frames(3);
    }

    void Shot(const std::string& name)
    {
        Toolkit::Image image;
        ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        const auto folder = std::filesystem::path(QRX_TEST_BIN_DIR).parent_path() / "screenshots";
        std::filesystem::create_directories(folder);
        const std::vector<std::uint8_t> png = Toolkit::WritePng(image);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }

    double m_now = 1000.0;
    std::optional<XvfbServer> m_xvfb;
    std::string m_savedDisplay;
    std::optional<TestFolder> m_folder;
    std::optional<ImGuiHarness> m_texts;
    QRXGPUBench* m_app = nullptr;
    WindowHandle m_window = nullptr;
};

TEST_F(XvfbScriptedRunTest, MenuToControlsAndBackThenFullScreen)
{
    // Through the Pro menu to the cubes game.
    ASSERT_TRUE(Click("Pro")) << m_texts->AllText();
    ASSERT_TRUE(Hover("Mode")) << m_texts->AllText();
    ASSERT_TRUE(Click("Cubes")) << m_texts->AllText();
    ASSERT_EQ(Session->mode, SessionMode::CubesGame);
    ASSERT_FALSE(m_app->m_mouseCaptured);

    // The Controls window, and closed again.
    Frames(3);
    ASSERT_TRUE(Click("Controls")) << m_texts->AllText();
    Frames(2);
    EXPECT_TRUE(m_texts->Shows("Speed boost (high power drain)")) << m_texts->AllText();
    Shot("xvfb-controls.png");
    ASSERT_TRUE(Click("Close"));
    Frames(2);
    EXPECT_FALSE(m_texts->Shows("Speed boost (high power drain)"));
    EXPECT_TRUE(m_texts->Shows("Controls"));

    // Back to the benchmarks.
    ASSERT_TRUE(Click("Pro"));
    ASSERT_TRUE(Hover("Mode"));
    ASSERT_TRUE(Click("Bench")) << m_texts->AllText();
    EXPECT_EQ(Session->mode, SessionMode::EngineRun);

    // Alt+Enter: full screen, the window covers the display; again: the window is back.
    AltEnter();
    EXPECT_TRUE(m_app->m_fullScreen);
    Frames(10);
    int width = 0, height = 0;
    GetClientSize(m_window, width, height);
    EXPECT_EQ(width, 1600);
    EXPECT_EQ(height, 900);
    EXPECT_EQ(m_app->m_outputWidth, 1600u);
    Shot("xvfb-full-screen.png");
    AltEnter();
    Frames(10);
    EXPECT_FALSE(m_app->m_fullScreen);
    GetClientSize(m_window, width, height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);

    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find(",TPM"), std::string::npos);
    EXPECT_NE(trail.find(",FullScr1"), std::string::npos);
    EXPECT_NE(trail.find(",FullScr0"), std::string::npos);
}
} // namespace
