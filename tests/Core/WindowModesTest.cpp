// The window handlers of the application object: capture and release of the mouse
// with their events, log lines, audio and playback effects, the switches between full
// screen and a window, deactivation, minimising, size changes and the title, and
// the frame rate that follows the mouse.
#include "AppFixture.h"

#include "Core/Sounds.h"
#include "Core/WindowModes.h"
#include "Flow/InterfaceState.h"

namespace
{
// Each test calls the handlers of m_app directly and then checks up to three traces: fields of the
// object, the codes in the event trail and the lines in the log. The saved window rectangle and
// the event trail live outside m_app, so SetUp empties both and a test sees what its own calls
// left there. Taking the trail also ends a stretch of it, so a test makes all the calls it wants
// to check first and takes the trail once.
class WindowModesTest : public AppFixture
{
protected:
    void SetUp() override
    {
        // The base set-up runs first, so that anything it leaves in the rectangle or the trail is
        // dropped by the two lines below.
        AppFixture::SetUp();
        SavedWindowRect = {};
        EventTrail::Take();
    }
};
} // namespace

TEST_F(WindowModesTest, CaptureAndReleaseWithTheirEventsAndLogLines)
{
    // Capturing an already captured mouse does nothing, so the test must start from a free one or
    // the first call would prove nothing.
    ASSERT_FALSE(m_app->m_mouseCaptured);
    // These values differ from the ones expected after the capture; without them the checks would
    // pass on untouched fields.
    m_app->m_playbackActive = m_app->m_playbackRunning = true;
    m_app->m_lowestFrameTime = 0.5;
    m_app->SetCaptureMouse(true);
    EXPECT_TRUE(m_app->m_mouseCaptured);
    EXPECT_EQ(m_app->GetMouse().GetMode(), MouseMode::Relative);
    // Capturing stops a playback and starts a new lowest-frame record.
    EXPECT_FALSE(m_app->m_playbackActive);
    EXPECT_FALSE(m_app->m_playbackRunning);
    EXPECT_EQ(m_app->m_lowestFrameTime, 0.0);
    m_app->SetCaptureMouse(true); // already captured: nothing
    m_app->SetCaptureMouse(false);
    EXPECT_FALSE(m_app->m_mouseCaptured);
    EXPECT_EQ(m_app->GetMouse().GetMode(), MouseMode::Absolute);
    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find(",MouCap1"), std::string::npos);
    EXPECT_NE(trail.find(",MouCap0"), std::string::npos);
    // The first and the last find agree only if the code occurs once, so the second capture wrote
    // no event. Both would also agree on npos, which is why the code's presence is checked before.
    EXPECT_EQ(trail.find("MouCap1"), trail.rfind("MouCap1"));
    EXPECT_TRUE(LogHas("D: ToggleCaptureMouse true"));
    EXPECT_TRUE(LogHas("D: ToggleCaptureMouse false"));
}

TEST_F(WindowModesTest, AudioFollowsTheMouseInGamesAndTheCaptchaOnly)
{
    struct Case
    {
        SessionMode mode;
        SessionState state;
        bool follows;
    };
    // EngineRun is listed twice with different states: there the state decides, while the two
    // games follow the mouse in their Start state.
    const std::vector<Case> cases{{SessionMode::CubesGame, SessionState::Start, true},
                                  {SessionMode::ShipsGame, SessionState::Start, true},
                                  {SessionMode::EngineRun, SessionState::Captcha, true},
                                  {SessionMode::EngineRun, SessionState::SelectBenchmarks, false},
                                  {SessionMode::StressTest, SessionState::Start, false}};
    for (const Case& c : cases)
    {
        Session->mode = c.mode;
        Session->state = c.state;
        // Each row begins with the sound on, whatever the row before left behind.
        m_app->SetAudioOff(false);
        m_app->SetCaptureMouse(true);
        m_app->SetCaptureMouse(false); // as Alt+Tab away does
        EXPECT_EQ(AudioOff, c.follows) << static_cast<int>(c.mode);
        m_app->SetCaptureMouse(true);
        EXPECT_FALSE(AudioOff);
        // The row ends with a free mouse, so that the first capture of the next row is a real
        // change.
        m_app->SetCaptureMouse(false);
    }
}

TEST_F(WindowModesTest, DeactivationReleasesTheMouseUnlessHeadless)
{
    m_app->SetCaptureMouse(true);
    m_app->OnDeactivated(); // headless: the mouse stays
    EXPECT_TRUE(m_app->m_mouseCaptured);
    // The headless flag is off for this one call and set again before the checks, so the rest of
    // the test runs headless as it began.
    m_app->m_headless = false;
    Session->mode = SessionMode::CubesGame;
    m_app->OnDeactivated();
    m_app->m_headless = true;
    EXPECT_FALSE(m_app->m_mouseCaptured);
    EXPECT_TRUE(AudioOff); // a game loses its sound with the mouse
    m_app->OnMinimize();
    m_app->OnUnMinimize();
    const std::string trail = EventTrail::Take();
    for (const char* code : {",OnDe", ",OnMi", ",OnUM"})
        EXPECT_NE(trail.find(code), std::string::npos) << code;
    EXPECT_TRUE(LogHas("D: OnDeactivated"));
    EXPECT_TRUE(LogHas("D: OnMinimize"));
    EXPECT_TRUE(LogHas("D: OnUnMinimize"));
}

TEST_F(WindowModesTest, FullScreenAndBackRestoresTheSavedPlaceAndReleasesTheMouse)
{
    // The fixture's window starts as a 1280 x 720 window.
    m_app->m_fullScreen = false;
    // The size equals the one used when nothing is saved, so the x of 100, checked further down,
    // is what shows that the saved place came back.
    MoveAppWindow(m_window, 100, 80, 1280, 720);
    m_app->SetFullScreen(true);
    EXPECT_TRUE(m_app->m_fullScreen);
    EXPECT_EQ(SavedWindowRect.x, 100);
    EXPECT_EQ(SavedWindowRect.width, 1280);
    int screenWidth = 0, screenHeight = 0;
    GetScreenSize(screenWidth, screenHeight);
    int width = 0, height = 0;
    GetClientSize(m_window, width, height);
    EXPECT_EQ(width, screenWidth);
    EXPECT_EQ(height, screenHeight);
    // The size message reached the device.
    EXPECT_EQ(m_app->m_outputWidth, static_cast<std::uint32_t>(screenWidth));

    // Captured while in full screen, so that the release seen below must come from
    // SetFullScreen(false).
    m_app->SetCaptureMouse(true);
    m_app->SetFullScreen(false);
    EXPECT_FALSE(m_app->m_fullScreen);
    EXPECT_FALSE(m_app->m_mouseCaptured);
    GetClientSize(m_window, width, height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_EQ(GetWindowPlacement(m_window).x, 100);
    EXPECT_EQ(m_app->m_outputWidth, 1280u);

    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find(",FullScr1"), std::string::npos);
    EXPECT_NE(trail.find(",FullScr0"), std::string::npos);
    EXPECT_NE(trail.find(fmt::format(",OnSz{}x{}", screenWidth, screenHeight)), std::string::npos);
    EXPECT_TRUE(LogHas("D: OnToggleFullScreen true"));
    EXPECT_TRUE(LogHas("D: OnToggleFullScreen false"));
    EXPECT_TRUE(LogHas("D: OnWindowSizeChanged ActualChange: true"));
}

TEST_F(WindowModesTest, TheFirstWindowIsCentredInTheWorkArea)
{
    EXPECT_TRUE(SavedWindowRect.Empty());
    // The work area wins over the screen size: (1920 - 1280) / 2 = 320 and (1040 - 720) / 2 = 160,
    // where the full height of 1080 would give 180.
    const WindowRect centred = CentredWindowRect({0, 0, 1920, 1040}, 1920, 1080);
    EXPECT_EQ(centred.x, 320);
    EXPECT_EQ(centred.y, 160);
    EXPECT_EQ(centred.width, 1280);
    EXPECT_EQ(centred.height, 720);
    // Without a work area the screen's centre.
    const WindowRect screen = CentredWindowRect({}, 2560, 1440);
    EXPECT_EQ(screen.x, 640);
    EXPECT_EQ(screen.y, 360);

    // Leaving full screen with nothing saved sizes the window to 1280 x 720.
    m_app->m_fullScreen = true;
    m_app->SetFullScreen(false);
    int width = 0, height = 0;
    GetClientSize(m_window, width, height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
}

TEST_F(WindowModesTest, SizeChangeAndTitle)
{
    m_app->OnWindowSizeChanged(1280, 720); // the size it has
    EXPECT_TRUE(LogHas("D: OnWindowSizeChanged ActualChange: false"));
    m_app->OnWindowSizeChanged(1000, 600);
    EXPECT_TRUE(LogHas("D: OnWindowSizeChanged ActualChange: true"));
    EXPECT_NE(EventTrail::Take().find(",OnSz1000x600"), std::string::npos);
    // A find result of 0 means that the text starts with these letters.
    EXPECT_EQ(m_app->m_displayText.find("VDU"), 0u);
    EXPECT_NE(m_app->m_displayText.find(" 1000x600"), std::string::npos);
    EXPECT_EQ(WindowTitleText("RTX 3070", "DELL U2720Q", 2560, 1440, 144),
              "Tarvoset - RTX 3070 DELL U2720Q 2560x1440 144 Hz");
    // An empty monitor name goes together with its space, and a rate of 0 drops the "Hz" part.
    EXPECT_EQ(WindowTitleText("llvmpipe", "", 1280, 720, 0), "Tarvoset - llvmpipe 1280x720");
}

TEST_F(WindowModesTest, RestartAsAdministratorIsRefused)
{
    RestartElevated();
    EXPECT_TRUE(LogHas("I: Request elevation"));
    EXPECT_TRUE(LogHas("I: UAC denied"));
    EXPECT_NE(EventTrail::Take().find(",UAC0"), std::string::npos);
    // A Tick result of false means that the application goes on, so a refused elevation must not
    // end it.
    EXPECT_FALSE(m_app->Tick()); // still running
}

TEST_F(WindowModesTest, FrameRateFollowsTheMouseAndEscapeOnlyWithAFreeMouse)
{
    ASSERT_FALSE(m_app->Tick());
    ASSERT_FALSE(m_app->Tick());
    // The fixture records the requested sleeps, with the seconds in first: about 16.7 ms with a
    // free mouse and 2.1 ms at the fast rate.
    EXPECT_NEAR(m_sleeps.back().first, 1.0 / 60, 1e-9);
    m_app->SetCaptureMouse(true);
    ASSERT_FALSE(m_app->Tick());
    EXPECT_NEAR(m_sleeps.back().first, 1.0 / 480, 1e-9);
    // A playback keeps the fast rate with a free mouse too.
    m_app->SetCaptureMouse(false);
    m_app->m_playbackActive = true;
    ASSERT_FALSE(m_app->Tick());
    EXPECT_NEAR(m_sleeps.back().first, 1.0 / 480, 1e-9);
    m_app->m_playbackActive = false;

    EscapePressed = false;
    PostWindowMessage(m_window, Msg::KeyDown, Vk::Escape, 1);
    ASSERT_FALSE(m_app->Tick()); // the pump reads the key
    ASSERT_FALSE(m_app->Tick()); // the next update sees it pressed
    EXPECT_TRUE(EscapePressed);
    EscapePressed = false;
    // The key goes up before the second press, so both halves of the check start from a released
    // key.
    PostWindowMessage(m_window, Msg::KeyUp, Vk::Escape, 0xC0000001);
    ASSERT_FALSE(m_app->Tick());
    m_app->SetCaptureMouse(true);
    PostWindowMessage(m_window, Msg::KeyDown, Vk::Escape, 1);
    // The same two ticks as with the free mouse, so a flag that stays false is not just a key that
    // has yet to be read.
    ASSERT_FALSE(m_app->Tick());
    ASSERT_FALSE(m_app->Tick());
    EXPECT_FALSE(EscapePressed);
}
