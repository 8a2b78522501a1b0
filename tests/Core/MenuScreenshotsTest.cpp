// The main window and the windows it opens as a person sees them: the application
// object, not headless, on an OpenGL device in an off-screen window. Screenshots land
// in the build folder: screenshots/main-menu.png, credits-window.png,
// controls-window.png, captcha-window.png, history-window.png and
// performance-graphs.png.
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Core/TextRating.h"
#include "Flow/ControlsWindow.h"
#include "Flow/InterfaceState.h"
#include "Flow/MainMenu.h"
#include "Flow/RunHistory.h"
#include "Flow/RunHistoryWindow.h"
#include "Flow/SessionFlow.h"
#include "Platform/Toolkit/Textures.h"
#include "DrawingAppFixture.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

namespace
{
// A run record as the web service returns it after an upload.
std::vector<std::uint8_t> ServiceRecord(std::int64_t id, int status, std::int64_t when, const std::string& warning)
{
    // Starts as an explicit array, so the record holds a list.
    nlohmann::json components = nlohmann::json::array();
    const auto component = [](const char* type, int s, const char* description)
    {
        return nlohmann::json{{"uctype", type},
                              {"ucstatus", s},
                              {"ucurl", "https://localhost/Component/1"},
                              {"ucdesc", description},
                              {"ucbenchcols", nlohmann::json::array({{{"Single core", 612.5}}})}};
    };
    // The CPU scores 5 above the run, at most 100, and the GPU 30 below, at least 0. A run of 83
    // gives 88 and 53; a run of 38 gives 43 and 8.
    components.push_back(component("CPU", std::min(status + 5, 100), "AMD Ryzen 7 5800X"));
    components.push_back(component("GPU", std::max(status - 30, 0), "Nvidia RTX 3070"));
    components.push_back(component("SSD", 91, "Samsung 980 Pro 1TB"));
    components.push_back(component("RAM", 55, "Corsair 2x16GB"));
    const nlohmann::json record{{"urqrxver", 5.33},       {"urid", id},
                                {"urts", when},           {"urstatus", status},
                                {"urmsname", "Fixture desktop"}, {"urmsurl", "https://localhost/System/1"},
                                {"urrjwarn", warning},    {"userComponents", components}};
    const std::string text = record.dump();
    return {text.begin(), text.end()};
}

// Starts the application in an off-screen window for each test, in the welcome state. The window
// flags, run history and dialogs are global, so TearDown puts them back; otherwise a window left
// open by one test would appear in the next one's screenshot.
class MenuScreenshotsTest : public DrawingAppFixture
{
protected:
    void SetUp() override
    {
        // An ASSERT inside the helper only leaves the helper. This wrapper also ends SetUp, so
        // m_app is not used after a failed start.
        ASSERT_NO_FATAL_FAILURE(OpenAppWindow("qrx-menus-", Width, Height));
        m_app->Initialize(m_window, Width, Height, false);
        m_app->m_fullScreen = false;
        NoCaptchaRequired = true;
        Session->levelStats.level = 0;
        Session->mode = SessionMode::EngineRun;
        // The common starting point; tests that need another mode or state set it before their
        // first Frames call.
        Session->state = SessionState::Welcome;
    }

    void TearDown() override
    {
        // The callback from InMainWindowOnce captures this fixture, so it is dropped while both it
        // and the application still exist.
        m_app->SetInterfaceWindows({});
        CloseApp();
        SetRunHistorySource(nullptr);
        RunHistory.clear();
        SelectedRunId = 0;
        HistoryRescanPending = false;
        ConfirmDialog::Reset();
        NoCaptchaRequired = BenchHistoryOpen = StatsWindowOpen = SettingsWindowOpen = CreditsWindowOpen = false;
        ResetCreditsText();
        ComponentDetailsWindows.clear();
        m_folder.reset();
    }

    Toolkit::Image Shot(const std::string& name)
    {
        Toolkit::Image image;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. The image
        // shows frames already drawn, so call Frames first.
        EXPECT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        Save(image, name);
        return image;
    }

    // Runs `action` once inside the main window of the next frame.
    void InMainWindowOnce(std::function<void()> action)
    {
        // The closure is mutable and keeps done between frames: it stays installed after the first
        // call but does nothing more.
        m_app->SetInterfaceWindows(
            [this, action, done = false](QRXGPUBench&, double, double) mutable
            {
                if (done) return;
                done = true;
                // Begin with a name already used in this frame appends to that window. The action
                // then runs in its id scope, which OpenPopup needs to form the id that the
                // window's own code looks for.
                ImGui::Begin("##main_menu_id");
                action();
                ImGui::End();
            });
    }

    static bool Visible(const char* name)
    {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        // ImGui remembers windows from earlier frames, so finding one by name is not enough. It
        // must also have been submitted in the latest frame and not be hidden, as auto-sized
        // windows are while they are first measured.
        return w != nullptr && w->Active && !w->Hidden;
    }

    static constexpr int Width = 1600, Height = 900;
};

TEST_F(MenuScreenshotsTest, MainMenuWithSystemMenuAndSettings)
{
    SettingsWindowOpen = true;
    Frames(3);
    // Set between frames, so the next frame handles it as an Escape press.
    EscapePressed = true;
    Frames(3);
    // Moving a window by name does nothing until that window exists, so frames are drawn first.
    // The frames after it draw the window in its new place for the screenshot.
    ImGui::SetWindowPos("Settings", ImVec2(1050.0f, 380.0f));
    Frames(2);
    Shot("main-menu.png");
    EXPECT_TRUE(Visible("##main_menu_id"));
    EXPECT_TRUE(Visible("Settings"));
    EXPECT_TRUE(ImGui::IsPopupOpen("system_menu_popup", ImGuiPopupFlags_AnyPopupId));
    EXPECT_NE(EventTrail::Take().find("EscSM"), std::string::npos);
}

TEST_F(MenuScreenshotsTest, CreditsWindowShowsTheShippedCredits)
{
    ResetCreditsText();
    CreditsWindowOpen = true;
    Frames(3);
    ImGui::SetWindowPos("Credits", ImVec2(20.0f, 20.0f));
    ImGui::SetWindowSize("Credits", ImVec2(760.0f, 860.0f));
    Frames(2);
    Shot("credits-window.png");
    EXPECT_TRUE(Visible("Credits"));
    // A visible window says nothing about its text, so the text is checked for an expected entry
    // and for the wording of a failed read.
    EXPECT_NE(CreditsText().find("Dear ImGui"), std::string::npos);
    EXPECT_EQ(CreditsText().find("could not be read"), std::string::npos);
}

TEST_F(MenuScreenshotsTest, ControlsWindow)
{
    Session->mode = SessionMode::CubesGame;
    // Puts the selection back to the first row, which is checked below.
    ResetControlsWindow();
    Frames(2);
    // The two frames before this have already created the main window that the popup is opened
    // from.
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
    // Fills in a finished level by hand, 10 hits in 31 seconds, so that no level has to be played.
    Session->levelStats.level = 10;
    Session->levelStats.hits = 10;
    Session->levelStats.completionSeconds = 31;
    Session->captchaScored = true;
    const auto [mean, deviation] = CaptchaKillTime(10);
    CaptchaScore = {10, 31, true, mean, deviation};
    // The order matters: the percentile is computed from the levelStats set above, and the rank
    // name from the percentile just stored.
    Session->captchaPercentile = CaptchaPercentile(Session->levelStats);
    Session->captchaRank = RankName(Session->captchaPercentile);
    Frames(4);
    Shot("captcha-window.png");
    EXPECT_TRUE(Visible("Captcha completed"));
    EXPECT_FALSE(CaptchaScore.recalculate);
}

TEST_F(MenuScreenshotsTest, HistoryWindowListsTheStoredRuns)
{
    // Three uploads' records kept by the run history store, as the replies keep them.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    // Times are in milliseconds, 86400000 to a day, and count back from now so the runs have the
    // same ages whenever the test runs. The LL is needed: 45 days is 3888000000, too large for a
    // 32-bit int.
    SaveRunRecord(ServiceRecord(0, 38, now - 45LL * 86400000, ""));
    SaveRunRecord(ServiceRecord(7021, 64, now - 2LL * 86400000, ""));
    SaveRunRecord(ServiceRecord(9114, 83, now - 90000, "Background load was high during the run"));
    BenchHistoryOpen = true;
    Frames(4);
    Shot("history-window.png");
    EXPECT_TRUE(Visible("Bench history"));
    ASSERT_EQ(RunHistory.size(), 3u);
    // The selection uses the store's own run number, not the urid of a record, which is 0, 7021 or
    // 9114 here.
    EXPECT_EQ(SelectedRunId, 3);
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
            // Every 23rd frame is a slow one of 12 to 24 ms, the others add 0 to 6 ms. Frame 23
            // adds 0.012 + 0.003 * 3 = 0.021 s and frame 24 adds 0.003 s.
            m_now += frame % 23 == 0 ? 0.012 + 0.003 * (frame % 5) : 0.001 * (frame % 7);
        });
    // Some seconds of frames: the graphs fill once a second after 1.5 s.
    for (int i = 0; i < 400 && m_app->FpsSeries().Empty(); ++i)
        ASSERT_FALSE(m_app->Tick());
    // The loop above stops after 400 frames, so a series that stays empty fails the test instead
    // of hanging it. From here, eight more seconds pass on m_now, which the hook moves forward.
    const double start = m_now;
    while (m_now - start < 8.0)
        ASSERT_FALSE(m_app->Tick());
    // The hook refers to the local variable frame, so it must be gone before the test returns and
    // TearDown closes the application.
    m_app->SetFrameHook(nullptr);
    Shot("performance-graphs.png");
    EXPECT_FALSE(m_app->FpsSeries().Empty());
    EXPECT_TRUE(Visible("Frame Statistics"));
}
} // namespace
