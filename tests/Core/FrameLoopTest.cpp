/*
 * Steps the real application frame by frame on a fake clock and checks what the frame loop leaves
 * behind: sleeps, on-screen texts, log lines and window state. AppFixture supplies the
 * application, its window, the clock m_now and the list of requested sleeps. Most tests set a
 * condition, call Tick until enough fake time has passed, and read the application's members.
 * Session, Cockpit, FrameHistory, SoundSlots and the load source are globals, so tests that change
 * the last three put them back. A few tests need no application and call input sampling or name
 * tidying directly.
 */
#include "AppFixture.h"

#include "Core/FramePacing.h"
#include "Core/Sounds.h"
#include "Core/SystemLoad.h"
#include "Flow/SessionFlow.h"
#include "Core/World/World.h"
#include "tests/TempFolder.h"

#include <fstream>

namespace
{
using FrameLoopTest = AppFixture;
// The fixture runs headless: nothing is presented, so no present allowance is kept.
constexpr double Present = 0.0;
} // namespace

TEST_F(FrameLoopTest, HeadlessFramesSleepTowardsTheTargetRate)
{
    ASSERT_FALSE(m_app->m_mouseCaptured); // released by Initialize: 60 fps
    ASSERT_FALSE(m_app->Tick());
    ASSERT_FALSE(m_app->Tick());
    ASSERT_EQ(m_sleeps.size(), 2u);
    // The first frame counts as having started 1/480 s ago.
    EXPECT_NEAR(m_sleeps[0].first, 1.0 / 60 - 1.0 / 480 - Present, 1e-9);
    // From the second frame on the whole 16.67 ms is slept, since the fake clock shows no work in
    // between.
    EXPECT_NEAR(m_sleeps[1].first, 1.0 / 60 - Present, 1e-9);
    EXPECT_FALSE(m_sleeps[1].second); // headless never busy-waits

    // Work done in the frame comes off the sleep.
    m_app->SetFrameHook([this] { m_now += 0.005; });
    // The hook moves the clock by 5 ms inside the frame, so 16.67 - 5 = 11.67 ms remain to be
    // slept.
    ASSERT_FALSE(m_app->Tick());
    EXPECT_NEAR(m_sleeps[2].first, 1.0 / 60 - 0.005 - Present, 1e-9);

    m_app->SetFrameHook(nullptr);
    // A running stress test lifts the target from 60 to 480 frames per second.
    m_app->m_stressTestRunning = true;
    ASSERT_FALSE(m_app->Tick());
    EXPECT_NEAR(m_sleeps[3].first, 1.0 / 480 - Present, 1e-9);
    // With the stress test still on, a target set by hand decides the rate, and nothing here caps
    // it at 480.
    m_app->m_targetFrameRate = 10000.0f;
    ASSERT_FALSE(m_app->Tick());
    EXPECT_NEAR(m_sleeps[4].first, 1.0 / 10000 - Present, 1e-9);
}

TEST_F(FrameLoopTest, ThePreviousPresentComesOffTheNextFramesBudget)
{
    // A present that takes 4 ms: the clock's second reading after the sleep (the
    // one that ends the present) is 4 ms later than the first.
    constexpr double PresentTime = 0.004;
    // Minus one means that no sleep is waiting to be followed. The sleep sets it to 0, the clock
    // counts up from there, and the second reading adds the 4 ms and switches the count off again.
    int readingsAfterSleep = -1;
    m_app->SetFrameTiming({[&]
                           {
                               // The first condition also guards the increment: readings taken
                               // before a sleep leave the counter at -1.
                               if (readingsAfterSleep >= 0 && ++readingsAfterSleep == 2)
                               {
                                   m_now += PresentTime;
                                   readingsAfterSleep = -1;
                               }
                               return m_now;
                           },
                           [&](double idle, bool)
                           {
                               // Only a positive idle time moves the clock; a frame already over
                               // budget must not turn it back.
                               if (idle > 0) m_now += idle;
                               readingsAfterSleep = 0;
                           },
                           [&](double seconds) { m_now += seconds; }});
    // Starting at index 2 skips the interval after the first frame, which had no earlier present
    // to learn from. If the 4 ms were not taken off the sleep, the later intervals would be about
    // 20.7 ms instead of 16.7.
    std::vector<double> frameEnds;
    for (int i = 0; i < 6; ++i)
    {
        ASSERT_FALSE(m_app->Tick());
        frameEnds.push_back(m_now);
    }
    // From the second frame on, each frame keeps the rate with its present included.
    for (std::size_t i = 2; i < frameEnds.size(); ++i)
        EXPECT_NEAR(frameEnds[i] - frameEnds[i - 1], 1.0 / 60, 1e-9) << "frame " << i;
}

TEST_F(FrameLoopTest, PerSecondFiguresStartAfterOneAndAHalfSeconds)
{
    const double frame = 1.0 / 60 - Present;
    // 1.2 s is past the first per-second update but before the 1.5 s mark, so the texts exist
    // while the series are still empty.
    while (m_app->m_elapsedSeconds < 1.2)
        ASSERT_FALSE(m_app->Tick());
    // The lowest rate stays at 0 until sampling begins, even though the current figures are
    // already known.
    EXPECT_EQ(m_app->m_fpsText, "Fps 60 low 60 lowest 0");
    EXPECT_TRUE(m_app->FpsSeries().Empty()); // no samples in the first 1.5 s
    EXPECT_STREQ(m_app->m_mouseText, "Mouse 0 Hz max 0 Hz (low poll <450Hz)");
    EXPECT_STREQ(m_app->m_netText, "Net id 0 send 0 recv 0");

    // 2.2 s takes in the second update, the first one that adds samples.
    while (m_app->m_elapsedSeconds < 2.2)
        ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(m_app->m_fpsText, "Fps 60 low 60 lowest 60");
    // The first sample fills every slot of every series.
    const auto& fps = m_app->FpsSeries();
    // Front and back are both checked below, because a single real sample has to show at the two
    // ends of the series.
    EXPECT_EQ(fps.count, PerfGraphSeries::Capacity);
    EXPECT_EQ(fps.samples.front(), 60.0f);
    EXPECT_EQ(fps.samples.back(), 60.0f);
    EXPECT_NEAR(m_app->TimerSeries()[0].samples.front(), frame, 1e-6);
    EXPECT_EQ(m_app->TimerSeries()[7].name, "Present");
    ASSERT_FALSE(m_app->ConsoleLines().empty());
    EXPECT_EQ(m_app->ConsoleLines().back().rfind("Lowest fps:60 s2 iw:0.0", 0), 0u);
}

TEST_F(FrameLoopTest, AZeroFrameTimeGivesZeroRatesNotInfinity)
{
    // A clock whose frame-end readings stand still while the frame starts move on by
    // a second: every second is one frame that measured no time.
    const double base = m_now;
    int frame = 0;
    m_app->SetFrameTiming({[this] { return m_now; }, [](double, bool) {}, [](double) {}});
    // The hook runs inside the frame, after its start was read, and sets the clock back. Frame
    // starts therefore read base + 1, base + 2 and so on, while the later readings return base.
    m_app->SetFrameHook([&] { m_now = base; });
    for (int i = 0; i < 4; ++i)
    {
        m_now = base + (++frame);
        ASSERT_FALSE(m_app->Tick());
    }
    EXPECT_EQ(m_app->m_lowFps, 0.0);
    // One frame falls in each second, which gives "Fps 1"; the low figures come from measured
    // frame times, where a division by zero has to end as 0.
    EXPECT_EQ(m_app->m_fpsText, "Fps 1 low 0 lowest 0");
    EXPECT_EQ(m_app->FpsSeries().samples.back(), 480.0f); // the worst frame measured
}

TEST_F(FrameLoopTest, KeyDownEndsThePumpInItsFrame)
{
    // The key is posted first, so the raw input stands behind it in the queue. The first Tick
    // stops after the key and leaves the input for the second, which the two counts below show.
    PostWindowMessage(m_window, Msg::KeyDown, 'W', 1);
    PostWindowMessage(m_window, Msg::Input, 0, 0);
    ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(m_app->m_rawInputCount, 0);
    ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(m_app->m_rawInputCount, 1);
}

TEST_F(FrameLoopTest, WindowProcedureLogsCloseReasonsAndHandOvers)
{
    struct Case
    {
        std::uint32_t message;
        std::uint64_t wParam;
        std::int64_t lParam;
        std::string logged;
        std::string event;
    };
    // The last row is the plain close, whose texts are beginnings of the other two. The line
    // ending in the log text and the colon after OnCl keep it from matching OnCloseA or OnClA.
    const Case cases[] = {
        {Msg::SysKeyDown, Vk::F4, KeyAltDownBit, "D: OnCloseA", ":0,OnClA"},
        {Msg::SysCommand, SysCommandClose, 0, "D: OnCloseS", ":0,OnClS"},
        {Msg::Close, 0, 0, "D: OnClose\r\n", ":0,OnCl:"},
    };
    for (const auto& c : cases)
    {
        // Closing destroys the window, so each case uses one of its own and m_window survives for
        // the checks after the loop.
        WindowHandle w = MakeWindow();
        SendWindowMessage(w, c.message, c.wParam, c.lParam);
        EXPECT_EQ(GetWindowUserData(w), nullptr) << c.logged; // destroyed
        WindowMessage m;
        bool quit = false;
        // Reads the queue until it is empty and does not stop at the quit message, so nothing is
        // left over for the next case.
        while (PeekWindowMessage(m))
            quit = quit || m.message == Msg::Quit;
        EXPECT_TRUE(quit) << c.logged;
        EXPECT_TRUE(LogHas(c.logged)) << c.logged;
        EventTrail::Add("x");
        EXPECT_NE(EventTrail::Take().find(c.event), std::string::npos) << c.logged;
    }

    // Minimized first, so that the launch message has something to undo: a second start must bring
    // the window back.
    ShowAppWindow(m_window, ShowCommand::Minimize);
    EXPECT_TRUE(Minimized);
    SendWindowMessage(m_window, InstanceLaunchedMessage);
    EXPECT_TRUE(LogHas("D: OnInstLaunched"));
    EXPECT_FALSE(IsWindowIconic(m_window));
    EXPECT_FALSE(Minimized);
    EXPECT_NE(EventTrail::Take().find(",OnInsL"), std::string::npos);
}

TEST_F(FrameLoopTest, SizeChangesReachTheDeviceAtLeastOnePixel)
{
    // A size of 0 x 0 is raised to 1 x 1 before it reaches the device.
    SendWindowMessage(m_window, Msg::Size, SizeRestored, MakeLong(0, 0));
    EXPECT_EQ(m_app->m_outputWidth, 1u);
    EXPECT_EQ(m_app->m_outputHeight, 1u);
    // Inside a size-move loop the size waits for its end.
    SendWindowMessage(m_window, Msg::EnterSizeMove);
    SendWindowMessage(m_window, Msg::Size, SizeRestored, MakeLong(800, 600));
    // Still the 1 from the step before; the 800 x 600 is not applied while the size-move loop
    // lasts.
    EXPECT_EQ(m_app->m_outputWidth, 1u);
    SendWindowMessage(m_window, Msg::ExitSizeMove);
    // The end of the loop brings 1280 x 720 and not the 800 x 600 that was sent, so the size in
    // the held-back message is not replayed.
    EXPECT_EQ(m_app->m_outputWidth, 1280u);
    EXPECT_EQ(m_app->Screen().Height(), 720u);
    ASSERT_NE(Cockpit, nullptr);
    EXPECT_FLOAT_EQ(Cockpit->aspect, 1280.0f / 720.0f);
}

TEST_F(FrameLoopTest, LostDeviceRebuildsTheWorldObjects)
{
    // Kept only to compare addresses, never read through: the loss may already have destroyed the
    // object.
    const QRXCockpit* before = Cockpit.get();
    m_app->Resources().HandleDeviceLost();
    const std::string log = Log();
    EXPECT_NE(log.find("D: OnDeviceLost\r\n"), std::string::npos);
    EXPECT_NE(log.find("E: GPU disconnected unexpectedly."), std::string::npos);
    EXPECT_NE(Cockpit.get(), before);
    EXPECT_TRUE(m_app->Screen().HasDevice());
}

TEST_F(FrameLoopTest, DestructionLeavesNoSessionOrNetworkBehind)
{
    // Both must exist first, otherwise the null checks after the reset would prove nothing.
    ASSERT_NE(Session, nullptr);
    ASSERT_NE(NetClient, nullptr);
    // From here on only globals and the log are looked at, because the application has been
    // destroyed.
    AppOwner.reset();
    EXPECT_EQ(Session, nullptr);
    EXPECT_EQ(NetClient, nullptr);
    EXPECT_EQ(Log().find("E: GPU disconnected"), std::string::npos); // an expected loss
}

TEST_F(FrameLoopTest, FrameHistoryKeepsTheNewest3600Frames)
{
    // The history is global, so it is emptied before the test and again after it.
    FrameHistory.clear();
    RecordFrameHistory(0, 1.0); // no input this frame: nothing recorded
    EXPECT_TRUE(FrameHistory.empty());
    for (int i = 0; i < 3700; ++i)
    {
        // Each record carries its loop number as its frame time, which later tells which records
        // were kept.
        CurrentFrameRecord.inputs.push_back({});
        CurrentFrameRecord.inputs.back().frameTime = static_cast<float>(i);
        RecordFrameHistory(0, i);
    }
    EXPECT_EQ(FrameHistory.size(), FrameHistoryLimit);
    // 3700 records against a limit of 3600 drop the oldest 100, numbers 0 to 99, so number 100 is
    // now in front.
    EXPECT_EQ(FrameHistory.front().inputs.front().frameTime, 100.0f);
    // Recording also empties the current record, so the next frame does not repeat these inputs.
    EXPECT_TRUE(CurrentFrameRecord.inputs.empty());
    FrameHistory.clear();
}

TEST(SampleFrameInput, ActionsFromKeysAndButtons)
{
    Keyboard keyboard;
    Mouse mouse;
    KeyboardStateTracker keys;
    ButtonStateTracker buttons;
    keyboard.ProcessMessage(Msg::KeyDown, 'Q', 0);
    keyboard.ProcessMessage(Msg::KeyDown, 'F', 0);
    // The high half of wParam says which extra button it is, hence the shift by 16.
    mouse.ProcessMessage(Msg::XButtonDown, XButton2 << 16, 0);
    mouse.ProcessMessage(Msg::RButtonDown, 0, 0);
    mouse.ProcessMessage(Msg::LButtonDown, 0, 0);
    // The wheel distance also sits in the high half. One notch is 120 units, so 240 reads as 2
    // below.
    mouse.ProcessMessage(Msg::MouseWheel, static_cast<std::uint64_t>(240) << 16, 0);
    // The trackers find presses by comparing with the state before, so they must be updated before
    // sampling. This first update sees all the keys and buttons that are down as newly pressed.
    keys.Update(keyboard.GetState());
    buttons.Update(mouse.GetState());

    FrameInput input;
    SampleFrameInput(input, buttons, keys, false);
    // Boost has two codes: 9 while it is held and 1 in the frame it is pressed. The same button
    // therefore appears in both lists.
    EXPECT_EQ(input.block.held, (std::vector<std::uint8_t>{0, 9, 10}));   // Q, boost (X2), aim (right)
    EXPECT_EQ(input.block.pressed, (std::vector<std::uint8_t>{1, 2, 3})); // boost, shoot, lock (F)
    EXPECT_TRUE(input.heldFlags[9]);
    EXPECT_TRUE(input.pressedFlags[3]);
    EXPECT_EQ(input.block.wheel, 2);
    EXPECT_EQ(input.wheel, 2);

    // In menus only the aim hold and the left click count, and the wheel reads 0.
    SampleFrameInput(input, buttons, keys, true);
    EXPECT_EQ(input.block.held, (std::vector<std::uint8_t>{10}));
    EXPECT_EQ(input.block.pressed, (std::vector<std::uint8_t>{2}));
    EXPECT_FALSE(input.heldFlags[0]);
    EXPECT_EQ(input.block.wheel, 0);

    keyboard.ProcessMessage(Msg::KeyUp, 'F', 0);
    mouse.ProcessMessage(Msg::LButtonUp, 0, 0);
    keys.Update(keyboard.GetState());
    buttons.Update(mouse.GetState());
    SampleFrameInput(input, buttons, keys, false);
    // Only the left button and F were let go. Q, the extra button and the right button are still
    // down, so they are not listed.
    EXPECT_EQ(input.block.released, (std::vector<std::uint8_t>{2, 3}));
    // The second tracker update makes the keys that stayed down old presses, which no longer count
    // as pressed.
    EXPECT_TRUE(input.block.pressed.empty());
}

TEST(AdapterNames, TidiedForTheInterface)
{
    EXPECT_EQ(TidyGpuName("NVIDIA GeForce RTX 3070"), "Nvidia RTX 3070");
    EXPECT_EQ(TidyGpuName("AMD Radeon RX 6800 XT"), "AMD RX 6800 XT");
    // The text has four colons and the name starts after the last of them. With no colon, or
    // nothing behind it, the fallback is returned.
    EXPECT_EQ(AdapterNameFromText("Display:0 VID:10DE PID:2484 GPU:NVIDIA GeForce RTX 3070", "UndefinedGPU"),
              "NVIDIA GeForce RTX 3070");
    EXPECT_EQ(AdapterNameFromText("no colon", "UndefinedGPU"), "UndefinedGPU");
    EXPECT_EQ(AdapterNameFromText("ends in colon:", "UndefinedGPU"), "UndefinedGPU");
}

TEST_F(FrameLoopTest, ThrottleEndsTheAutoPilotAndStopsItsSoundEvenWithAudioOff)
{
    // Stands in for a playing sound and counts the calls to Stop, which could not be heard with
    // the audio off.
    struct StopCounter final : QRX::SoundInstance
    {
        explicit StopCounter(int& count) : stops(count) {}
        void Play(bool) override {}
        void Stop() override { ++stops; }
        bool IsPlaying() const override { return false; }
        void SetVolume(float) override {}
        void SetPitch(float) override {}
        void SetPan(float) override {}
        // Refers to the test's own variable, so the count can still be read after the slot has
        // destroyed this object.
        int& stops;
    };
    int stops = 0;
    ASSERT_TRUE(AudioOff); // headless
    SoundSlots[1] = std::make_unique<StopCounter>(stops);
    Session->mode = SessionMode::CubesGame;
    Session->cubesState = CubesState::RunwayDanube;
    ASSERT_NE(Cockpit, nullptr);
    // Two default keyframes are enough to make the route non-empty, which is what an engaged
    // autopilot looks like here.
    Cockpit->autoPilotRoute = {RouteKeyframe{}, RouteKeyframe{}};
    Cockpit->state.thrustFactor = 1.0f;

    // Runs about 72 frames with the throttle open. A count of exactly 1 below shows that the stop
    // is not repeated in each of them.
    while (m_app->m_elapsedSeconds < 1.2)
        ASSERT_FALSE(m_app->Tick());
    // SoundSlots is global while the counter refers to a local variable, so the slot is emptied
    // before the test ends.
    SoundSlots[1].reset();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(LogHas("Disengaged autopilot"));
}

TEST_F(FrameLoopTest, LoadTextsFollowTheSamplerOnceASecond)
{
    int samples = 0;
    SystemLoadSource = [&samples](SystemLoadValues& load)
    {
        ++samples;
        // Cleared first, so the values not set below stay unknown; that is why the GPU text shows
        // dashes.
        load = {};
        load.cpuKnown = load.clockKnown = true;
        load.cpuProcessShare = 2.5f;
        load.cpuUtility = 40.0f;
        load.cpuPerformance = 110.0f;
        // The boost clock carries the sample number, 1.00 and then 2.00 GHz, so a text left over
        // from the earlier sample would be noticed.
        load.cpuBoostGHz = static_cast<float>(samples);
    };
    while (m_app->m_elapsedSeconds < 1.2)
        ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(m_app->m_cpuText, "CPU 2.5% / 40% 110% boost 1.00 GHz");
    EXPECT_EQ(m_app->m_gpuText, "GPU -- / --");
    while (m_app->m_elapsedSeconds < 2.2)
        ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(samples, 2);
    EXPECT_EQ(m_app->m_cpuText, "CPU 2.5% / 40% 110% boost 2.00 GHz");

    // The lambda holds a reference to the local `samples`, so it must not stay installed after the
    // test.
    SystemLoadSource = nullptr;
    SystemLoadFigures = {};
}

namespace
{
// An application whose machine has hand-made processor times: the test moves them on
// between the start and the first second.
class FirstSecondTest : public AppFixture
{
protected:
    // The files and roots have to be in place before the base SetUp starts the application, since
    // that is when the first reading is taken. With no load source set, the figures come from
    // these files.
    void SetUp() override
    {
        m_load.proc = m_loadFolder.Path() / "proc";
        m_load.sys = m_loadFolder.Path() / "sys";
        SetTicks(1000, 800, 10);
        SetLoadRoots(m_load);
        SystemLoadSource = nullptr;
        AppFixture::SetUp();
    }
    // The application goes first, so it never runs with the roots already put back.
    void TearDown() override
    {
        AppFixture::TearDown();
        SetLoadRoots({});
        SystemLoadFigures = {};
    }

    // `total` ticks of the machine, `idle` of them idle, `own` of this process.
    void SetTicks(std::uint64_t total, std::uint64_t idle, std::uint64_t own)
    {
        std::filesystem::create_directories(m_load.proc / "self");
        // All the busy ticks go into the first column, user time, and the idle ones into the
        // fourth. For 1000 and 800 the line has 200 busy ticks.
        std::ofstream(m_load.proc / "stat") << "cpu  " << total - idle << " 0 0 " << idle << " 0 0 0 0 0 0\n";
        // The program's own ticks stand in the fourteenth field, user time, with system time 0
        // behind them.
        std::ofstream(m_load.proc / "self" / "stat")
            << "1 (Tarvoset) S 0 1 1 0 -1 4194560 0 0 0 0 " << own << " 0 0 0 20 0 1 0 5 0 0\n";
    }

    TempFolder m_loadFolder{"qrx-load-"};
    LoadRoots m_load;
};
} // namespace

TEST_F(FirstSecondTest, TheFirstSecondShowsTheProcessorLoad)
{
    // Since the start: 1000 ticks, 600 of them busy, 100 of them this program's.
    SetTicks(2000, 1200, 110);
    while (m_app->m_elapsedSeconds < 1.2)
        ASSERT_FALSE(m_app->Tick());
    // 100 of 1000 ticks make 10.0% for the program. Idle grew from 800 to 1200, which leaves 600
    // busy ticks, or 60%. The files give no clock figures, so those show dashes.
    EXPECT_EQ(m_app->m_cpuText, "CPU 10.0% / 60% -- boost -- GHz");
}

TEST_F(FrameLoopTest, TheHudConsoleKeepsClearOfTheStatisticsOverlay)
{
    ASSERT_NE(m_app->m_hudConsole, nullptr);
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1280, 720}, {1920, 1080}, {1024, 600}})
    {
        // Resizes the same application again and again, so the console has to be laid out anew and
        // not only at start.
        m_app->OnWindowSizeChanged(width, height);
        const HudRect console = m_app->m_hudConsole->Rect();
        // The overlay: 10 pixels from the left and bottom edges, 400 x 164.
        const int overlayTop = height - 10 - 164;
        // The vertical axis points down, so a smaller value is higher up. At a height of 720 the
        // overlay starts at 546, and the console has to end there or above.
        EXPECT_LE(console.bottom, overlayTop) << width << "x" << height;
        // The console has to move up and not shrink: it keeps six rows even at a height of 600.
        EXPECT_EQ(m_app->m_hudConsole->Rows(), 6u) << width << "x" << height;
        EXPECT_GT(console.top, height / 2) << "still near the bottom";
    }
}
