// The main window and the windows it opens as a person sees them: the application
// object, not headless, on an OpenGL device in an off-screen window. Screenshots land
// in the build folder: screenshots/main-menu.png, controls-window.png,
// captcha-window.png, history-window.png and performance-graphs.png.
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Core/TextRating.h"
#include "Flow/ControlsWindow.h"
#include "Flow/InterfaceState.h"
#include "Flow/MainMenu.h"
#include "Flow/RunHistoryWindow.h"
#include "Flow/SessionFlow.h"
#include "Platform/Toolkit/Textures.h"
#include "TestFolder.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

namespace
{
class FixtureHistory final : public RunHistorySource
{
public:
    FixtureHistory()
    {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        runs[3] = Run(0, 38, now - 45LL * 86400000, "CPU RAM", "");
        runs[7] = Run(7021, 64, now - 2LL * 86400000, "CPU GPU SSD RAM", "before the new cooler");
        runs[12] = Run(9114, 83, now - 90000, "CPU GPU SSD RAM", "after the BIOS update");
        runs[12].warning = "Background load was high during the run";
    }
    const std::map<int, HistoryRun>& Runs() const override { return runs; }
    void Scan(bool) override {}
    bool SaveNote(int run, const std::string& note) override
    {
        runs[run].note = note;
        return true;
    }
    void RemoveSelected() override { runs.erase(selected); }
    int& SelectedRunId() override { return selected; }
    bool& RescanPending() override { return rescan; }
    void OpenHistoryFolder() override {}

    std::map<int, HistoryRun> runs;
    int selected = 0;
    bool rescan = false;

private:
    static HistoryRun Run(std::int64_t id, int status, std::int64_t when, const std::string& parts,
                          const std::string& note)
    {
        HistoryRun run;
        run.runId = id;
        run.timestamp = when;
        run.status = status;
        run.partsText = parts;
        run.note = note;
        run.systemName = "Fixture desktop";
        run.systemLink = "https://localhost/System/1";
        run.components = {{"CPU", status + 5, "https://localhost/c/1", "AMD Ryzen 7 5800X", "", {}, 1},
                          {"GPU", status - 30, "https://localhost/g/1", "Nvidia RTX 3070", "", {}, 1},
                          {"SSD", 91, "https://localhost/s/1", "Samsung 980 Pro 1TB", "", {}, 1},
                          {"RAM", 55, "https://localhost/r/1", "Corsair 2x16GB", "", {}, 1}};
        return run;
    }
};

class MenuScreenshotsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder.emplace("qrx-menus-");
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
        m_app->m_fullScreen = false;
        NoCaptchaRequired = true;
        Session->levelStats.level = 0;
        Session->mode = SessionMode::EngineRun;
        Session->state = SessionState::Welcome;
    }

    void TearDown() override
    {
        m_app->SetInterfaceWindows({});
        AppOwner.reset();
        StopWindowSystem();
        LogFile.close();
        EventTrail::Take();
        SetRunHistorySource(nullptr);
        ConfirmDialog::Reset();
        NoCaptchaRequired = BenchHistoryOpen = StatsWindowOpen = SettingsWindowOpen = false;
        ComponentDetailsWindows.clear();
        m_folder.reset();
    }

    void Frames(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_FALSE(m_app->Tick());
    }

    Toolkit::Image Shot(const std::string& name)
    {
        Toolkit::Image image;
        EXPECT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        const auto folder = std::filesystem::path(QRX_TEST_BIN_DIR).parent_path() / "screenshots";
        std::filesystem::create_directories(folder);
        const std::vector<std::uint8_t> png = Toolkit::WritePng(image);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        return image;
    }

    // Runs `action` once inside the main window of the next frame.
    void InMainWindowOnce(std::function<void()> action)
    {
        m_app->SetInterfaceWindows(
            [this, action, done = false](QRXGPUBench&, double, double) mutable
            {
                if (done) return;
                done = true;
                ImGui::Begin("##main_menu_id");
                action();
                ImGui::End();
            });
    }

    static bool Visible(const char* name)
    {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w != nullptr && w->Active && !w->Hidden;
    }

    static constexpr int Width = 1600, Height = 900;
    double m_now = 1000.0;
    std::optional<TestFolder> m_folder;
    QRXGPUBench* m_app = nullptr;
    WindowHandle m_window = nullptr;
};

TEST_F(MenuScreenshotsTest, MainMenuWithSystemMenuAndSettings)
{
    SettingsWindowOpen = true;
    Frames(3);
    EscapePressed = true;
    Frames(3);
    ImGui::SetWindowPos("Settings", ImVec2(1050.0f, 380.0f));
    Frames(2);
    Shot("main-menu.png");
    EXPECT_TRUE(Visible("##main_menu_id"));
    EXPECT_TRUE(Visible("Settings"));
    EXPECT_TRUE(ImGui::IsPopupOpen("system_menu_popup", ImGuiPopupFlags_AnyPopupId));
    EXPECT_NE(EventTrail::Take().find("EscSM"), std::string::npos);
}

TEST_F(MenuScreenshotsTest, ControlsWindow)
{
    Session->mode = SessionMode::CubesGame;
    ResetControlsWindow();
    Frames(2);
    InMainWindowOnce([] { ImGui::OpenPopup("Controls"); });
    Frames(4);
    Shot("controls-window.png");
    EXPECT_EQ(ControlsSelectedRow(), 0);
    EXPECT_TRUE(ControlsKeyLit(17));
    EXPECT_TRUE(ImGui::IsPopupOpen("Controls", ImGuiPopupFlags_AnyPopupId));
}

TEST_F(MenuScreenshotsTest, CaptchaWindowWithItsPlot)
{
    Session->state = SessionState::Captcha;
    Session->levelStats.level = 10;
    Session->levelStats.hits = 10;
    Session->levelStats.completionSeconds = 31;
    Session->captchaScored = true;
    const auto [mean, deviation] = CaptchaKillTime(10);
    CaptchaScore = {10, 31, true, mean, deviation};
    Session->captchaPercentile = CaptchaPercentile(Session->levelStats);
    Session->captchaRank = RankName(Session->captchaPercentile);
    Frames(4);
    Shot("captcha-window.png");
    EXPECT_TRUE(Visible("Captcha completed"));
    EXPECT_FALSE(CaptchaScore.recalculate);
}

TEST_F(MenuScreenshotsTest, HistoryWindowListsTheRuns)
{
    FixtureHistory history;
    SetRunHistorySource(&history);
    BenchHistoryOpen = true;
    Frames(4);
    Shot("history-window.png");
    EXPECT_TRUE(Visible("Bench history"));
    EXPECT_EQ(history.selected, 12);
}

TEST_F(MenuScreenshotsTest, PerformanceGraphsAfterAFewSeconds)
{
    StatsWindowOpen = true;
    Frames(4);
    ImGui::SetWindowPos("Frame Statistics", ImVec2(40.0f, 40.0f));
    ImGui::SetWindowSize("Frame Statistics", ImVec2(620.0f, 780.0f));
    // Frames with uneven work, so the graphs have something to show.
    int frame = 0;
    m_app->SetFrameHook(
        [this, &frame]
        {
            ++frame;
            m_now += frame % 23 == 0 ? 0.012 + 0.003 * (frame % 5) : 0.001 * (frame % 7);
        });
    // Some seconds of frames: the graphs fill once a second after 1.5 s.
    for (int i = 0; i < 400 && m_app->FpsSeries().Empty(); ++i)
        ASSERT_FALSE(m_app->Tick());
    const double start = m_now;
    while (m_now - start < 8.0)
        ASSERT_FALSE(m_app->Tick());
    m_app->SetFrameHook(nullptr);
    Shot("performance-graphs.png");
    EXPECT_FALSE(m_app->FpsSeries().Empty());
    EXPECT_TRUE(Visible("Frame Statistics"));
}
} // namespace
