// The command dispatcher on a headless application object, with a game-server client
// that records what it is asked to do and a wave bank that records what is played:
// every code of the table, the PreBench steps, the run start, the game-server steps,
// the stress phase, the world reset and the audio switch; a refused login made again
// in the application's frames; and the frame's handling of the session's status lines.

#include "AppFixture.h"
#include "Core/CpuStress.h"
#include "Core/PayloadCodec.h"
#include "Core/SystemLoad.h"
#include "Core/WebReplies.h"
#include "Flow/InterfaceState.h"
#include "Flow/PreBench.h"
#include "Network/Update.h"
#include "Network/WebSession.h"
#include "Platform/Display.h"
#include "tests/Flow/FlowTestSupport.h"

#include <cmath>
#include <filesystem>

namespace
{
using Codes = std::vector<std::int32_t>;

// Stands in for the network client and turns requests into short texts that tests compare in
// order. It opens no connection: tests set connected themselves, and Logout clears it, so commands
// that follow a logout see the client as offline.
class RecordingNetClient final : public QRXNetClient
{
public:
    void Login(const GuestCredentials& login) override { calls.push_back("Login " + login.authLogin); }
    void Logout() override
    {
        calls.push_back("Logout");
        connected = false;
    }
    void RequestSpawn(bool spawn) override { calls.push_back(spawn ? "Spawn" : "Despawn"); }
    void SendInfo(const std::string& text) override { calls.push_back("Info " + text); }

    std::vector<std::string> calls;
};

// A web request that only notes that it was started.
class NotedRequest final : public SSLHttps
{
public:
    // The counter is held by reference and belongs to the test, so it has to outlive the request.
    NotedRequest(boost::asio::io_context& io, ISSLClientHandler* handler, int& runs)
        : SSLHttps(io, handler, GCPostAimtrixResults), m_runs(runs)
    {
    }
    void Run(bool connect) override { m_runs += connect ? 1 : 0; }

private:
    int& m_runs;
};

// Replaces the application's client and session with a recording client and a session built on it,
// and returns the process-wide state to known values around a test. Tests drive the dispatcher
// through Run and read the outcome from the session, the event trail, the log and the recorders.
class CommandDispatcherTest : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ResetGlobals();
        // The session keeps the client's io_context: it goes before the client does.
        Session.reset();
        NetClient = std::make_unique<RecordingNetClient>();
        // NetClient keeps ownership; this typed pointer just gives access to the recorded calls
        // and is valid as long as the client is not replaced.
        m_net = static_cast<RecordingNetClient*>(NetClient.get());
        // The session is built on the new client's io_context, so the client must exist first.
        Session = std::make_unique<SessionFlow>(NetClient->IoContext(), m_app);
        m_sounds.emplace();
    }

    void TearDown() override
    {
        m_sounds.reset();
        CpuStressLevel = 0;
        // The worker threads are stopped before the fixture below takes the application down.
        StopCpuStress();
        ResetGlobals();
        AppFixture::TearDown();
    }

    // These globals outlive a test, so they are reset on both sides of it: before, against
    // leftovers from elsewhere, and after, to drop what the test set, such as a load source that
    // refers to its local variables.
    static void ResetGlobals()
    {
        RunInProgress = ServerDialogRequested = PrebenchWindowOpen = BenchHistoryOpen = false;
        ProgressTarget = ProgressStartTime = 0.0f;
        ProgressExpected = ProgressLinesAtStart = 0;
        CaptchaScore = {};
        ResetPreBench();
        PreBenchReplyValues = {};
        SystemLoadFigures = {};
        SystemLoadSource = nullptr;
        WebSession.clientToken.clear();
        ShipsSceneActive = ShipsRestarted = ExplosionsEnabled = PlaybackPending = false;
        LocalShipType = 0;
        PendingRoboships = 0;
        CpuStressLevel = GpuStressLevel = 0;
        SelectAllBenchmarks();
    }

    void Run(Codes codes) { m_app->RunCommands(std::move(codes)); }

    // Returns what follows the last comma of the trail, or an empty text when there is none.
    static std::string LastEvent()
    {
        const std::string& text = EventTrail::Record().Text();
        const std::size_t comma = text.rfind(',');
        return comma == std::string::npos ? "" : text.substr(comma + 1);
    }

    static int Icons() { return ModelBenchIcons->iconMode; }

    SessionFlow& S() { return *Session; }

    RecordingNetClient* m_net = nullptr;
    std::optional<SoundRecorder> m_sounds;
};
} // namespace

TEST_F(CommandDispatcherTest, CodesThatDoNothingChangeNothingAndOthersRunInOrder)
{
    // The switch puts the session into a known mode first; trail, log and console are then
    // captured so that the next codes can be shown to leave them alone.
    Run({AppCommand::SwitchToStress});
    const std::string trail = EventTrail::Record().Text();
    const std::string log = Log();
    const auto lines = m_app->ConsoleLines().size();
    Run({AppCommand::SubmitBenchmarksToGW, -1, 43, 1000});
    EXPECT_EQ(S().mode, SessionMode::StressTest);
    EXPECT_EQ(EventTrail::Record().Text(), trail);
    EXPECT_EQ(Log(), log);
    EXPECT_EQ(m_app->ConsoleLines().size(), lines);
    EXPECT_TRUE(m_net->calls.empty());
    EXPECT_TRUE(m_sounds->played.empty());

    // EngineRun and Lobby stand next to each other in the trail, so the 38 between them neither
    // left an entry nor stopped the codes after it.
    Run({AppCommand::SwitchToEngine, 38, AppCommand::SwitchToLobby});
    EXPECT_EQ(S().mode, SessionMode::Lobby);
    EXPECT_NE(EventTrail::Record().Text().find(",EngineRun:0,Lobby"), std::string::npos);
}

TEST_F(CommandDispatcherTest, ModeSwitchesRecordTheModeAndSetTheScene)
{
    // A ship of -1 means that the ship is not checked for that mode, and shipsScene is compared
    // for the two games alone.
    const struct
    {
        std::int32_t code;
        SessionMode mode;
        BenchSelectionFlags selection;
        int icons;
        int ship;
        bool shipsScene;
    } cases[] = {
        {AppCommand::SwitchToEngine, SessionMode::EngineRun, {true, true, true, true}, 0, -1, false},
        {AppCommand::SwitchToCubes, SessionMode::CubesGame, {false, true, false, true}, 5, 4, false},
        {AppCommand::SwitchToShips, SessionMode::ShipsGame, {false, true, false, true}, 5, 0, true},
        {AppCommand::SwitchToStress, SessionMode::StressTest, {true, true, false, false}, 1, -1, false},
        {AppCommand::SwitchToLobby, SessionMode::Lobby, {false, true, false, true}, 5, 4, false},
    };
    for (const auto& c : cases)
    {
        const std::string name(ModeName(c.mode));
        // The starting selection and icon mode 5 equal what the cubes, ships and lobby rows
        // expect, so those rows show that the switch leaves both alone. The engine and stress rows
        // show a change.
        BenchSelection = {false, true, false, true};
        ModelBenchIcons->iconMode = 5;
        // Starting from the opposite scene flag and from ship 9, which no row expects, means that
        // a switch which did nothing would be noticed.
        ShipsSceneActive = !c.shipsScene;
        LocalShipType = 9;
        S().netState = NetSessionState::Spawned;
        Run({c.code});
        EXPECT_EQ(S().mode, c.mode) << name;
        EXPECT_EQ(LastEvent(), name);
        EXPECT_EQ(S().netState, NetSessionState::Start) << name; // the world was reset
        EXPECT_TRUE(BenchSelection.cpu == c.selection.cpu && BenchSelection.gpu == c.selection.gpu &&
                    BenchSelection.ssd == c.selection.ssd && BenchSelection.ram == c.selection.ram)
            << name;
        EXPECT_EQ(Icons(), c.icons) << name;
        if (c.ship >= 0)
        {
            EXPECT_EQ(LocalShipType, c.ship) << name;
            EXPECT_EQ(FindPlayer(0).ship, &ShipModels[static_cast<std::size_t>(c.ship)]) << name;
        }
        if (c.mode == SessionMode::CubesGame || c.mode == SessionMode::ShipsGame)
        {
            EXPECT_EQ(ShipsSceneActive, c.shipsScene) << name;
        }
    }
    EXPECT_EQ(S().shipsLevel.level, 0);

    // The cubes game waits for a click, except during a run, where it starts at once.
    Run({AppCommand::SwitchToCubes});
    EXPECT_EQ(S().cubesState, CubesState::CubesWaitClick);
    RunInProgress = true;
    Run({AppCommand::SwitchToCubes});
    EXPECT_EQ(S().cubesState, CubesState::Start);

    Run({AppCommand::SwitchToShips});
    EXPECT_EQ(S().shipsState, ShipsState::LevelIntro);
    EXPECT_TRUE(S().stateChanged);
}

TEST_F(CommandDispatcherTest, IconAndMouseAndFrameCodes)
{
    const struct
    {
        std::int32_t code;
        int icons;
    } icons[] = {{AppCommand::StartCPUBench, 3},
                 {AppCommand::StartRAMBench, 6},
                 {AppCommand::StartSSDBench, 5},
                 {AppCommand::StartGPUBench, 4},
                 {AppCommand::AwaitSelectiveResults, 0}};
    for (const auto& c : icons)
    {
        // A nonzero time makes the restart of the icon animation visible.
        ModelBenchIcons->iconModeTime = 3.0;
        Run({c.code});
        EXPECT_EQ(Icons(), c.icons) << c.code;
        EXPECT_EQ(ModelBenchIcons->iconModeTime, 0.0);
    }

    Run({AppCommand::CaptureMouse});
    EXPECT_TRUE(m_app->m_mouseCaptured);
    // The second release finds the mouse already free and must be harmless.
    Run({AppCommand::ReleaseMouse, AppCommand::ReleaseMouse});
    EXPECT_FALSE(m_app->m_mouseCaptured);

    m_app->m_lowestFrameTime = 0.5;
    // The reset also notes the current time, 42, as the start of the new measurement.
    m_app->m_elapsedSeconds = 42.0;
    Run({AppCommand::ResetLowestFrame});
    EXPECT_EQ(m_app->m_lowestFrameTime, 0.0);
    EXPECT_EQ(m_app->m_statsResetTime, 42.0);
}

TEST_F(CommandDispatcherTest, StressTestsStartTheWorkersAndTheExplosion)
{
    Run({AppCommand::SwitchToStress}); // the switch resets the levels
    // Set after the switch, which would have put it back to 0. Level 2 starts 2^2 = 4 workers.
    CpuStressLevel = 2;
    Run({AppCommand::StartCPUStressTest});
    EXPECT_EQ(LastEvent(), "StressC2");
    EXPECT_EQ(S().stressState, StressState::CPU);
    EXPECT_EQ(CpuStressActive.load(), 4);
    EXPECT_EQ(m_sounds->played, (std::vector<PlayedSound>{{8, 0.5f, 0.0f, 0.0f}}));
    EXPECT_EQ(SelectedBenchmarksLabel(), "CPU");
    EXPECT_EQ(Icons(), 2);

    GpuStressLevel = 1;
    // Remembered so that the count can be shown not to move when the stress explosion is made.
    const int started = ExplosionSet->started;
    Run({AppCommand::StartGPUStressTest});
    EXPECT_EQ(LastEvent(), "StressG1");
    EXPECT_EQ(S().stressState, StressState::GPU);
    // The stress explosion is the only one that is not counted as started; in a test
    // folder without the installed shaders explosions are off and none is made.
    if (ExplosionsEnabled)
    {
        ASSERT_NE(ExplosionSet->Stress(), nullptr);
        EXPECT_EQ(ExplosionSet->Stress()->Cells()[0], 256u);
    }
    else
        EXPECT_EQ(ExplosionSet->Stress(), nullptr);
    EXPECT_EQ(ExplosionSet->started, started);
    EXPECT_EQ(m_sounds->Entries(), (std::vector<int>{8, 8}));
    EXPECT_EQ(CpuStressActive.load(), 4); // the CPU workers run on until a reset

    Run({AppCommand::ResetWorld});
    EXPECT_EQ(CpuStressActive.load(), 0);
    EXPECT_EQ(GpuStressLevel, 0);
    EXPECT_EQ(S().stressState, StressState::Start);
}

TEST_F(CommandDispatcherTest, PrebenchMeasuresFourStressStepsAndASixthCallOnlySamples)
{
    int samples = 0;
    // The source numbers its readings, so a figure can be traced to the sample it came from. CPU
    // load is utility less the own share: sample 2 gives 32 - 10 = 22.
    SystemLoadSource = [&samples](SystemLoadValues& load)
    {
        ++samples;
        load.cpuUtility = 30.0f + static_cast<float>(samples);
        load.cpuProcessShare = 10.0f;
        load.gpuLoadTotal = 5.0f;
        load.gpuLoadOwn = 8.0f; // more than the total: the others' load is 0, not negative
        load.cpuBoostGHz = 4.0f + 0.123f * static_cast<float>(samples);
    };
    PreBenchReplyValues.referenceData = true;
    PreBenchReplyValues.means = {4.1, 4.2, 4.3, 4.4};
    PreBenchReplyValues.deviations = {0.1, 0.2, 0.3, 0.4};
    // Opened beforehand so that the launch can be seen to close it.
    BenchHistoryOpen = true;

    Run({AppCommand::LaunchPrebench});
    EXPECT_EQ(S().state, SessionState::RunningPrebench);
    EXPECT_TRUE(RunInProgress && PrebenchWindowOpen);
    EXPECT_FALSE(BenchHistoryOpen);
    EXPECT_EQ(SelectedBenchmarksLabel(), "CPU");
    EXPECT_EQ(Icons(), 2);

    // A reference, not a copy: it shows the window's data as the commands change it.
    const PreBenchData& data = PreBenchWindow.data;
    for (int call = 1; call <= 4; ++call)
    {
        Run({AppCommand::NextPrebenchFreq});
        EXPECT_EQ(samples, call);
        EXPECT_EQ(data.step, call);
        EXPECT_FLOAT_EQ(data.progress, 0.25f * static_cast<float>(call));
        EXPECT_EQ(CpuStressActive.load(), 1 << (call - 1)) << call; // 1, 2, 4, 8 threads
        // The first four calls give the sound a third value of -1, -2/3, -1/3 and 0.
        EXPECT_EQ(Icons(), 3);
        EXPECT_EQ(m_sounds->played.back(),
                  (PlayedSound{13, 0.5f, static_cast<float>(call - 1) / 3.0f - 1.0f, 0.0f}));
    }
    // The fifth call takes the last step's sample and ends the measurement: workers stopped,
    // selection restored, results shown.
    Run({AppCommand::NextPrebenchFreq});
    EXPECT_EQ(CpuStressActive.load(), 0);
    EXPECT_EQ(CpuStressLevel, 0);
    EXPECT_TRUE(data.done);
    EXPECT_FALSE(RunInProgress);
    EXPECT_TRUE(AllBenchmarksSelected());
    EXPECT_EQ(Icons(), 0);
    EXPECT_EQ(S().state, SessionState::ShowPrebenchRes);
    // No refresh rate can be read here: the row passes without a text.
    EXPECT_TRUE(data.rows[SectionRefreshRate].pass);
    EXPECT_EQ(data.refreshText, "");

    // Step k's figures come from the sample taken when the next step began.
    for (int step = 0; step < 4; ++step)
    {
        const auto i = static_cast<std::size_t>(step);
        // The call that starts step 1 takes sample 1, before any load has run. Index 0 is
        // therefore filled from sample 2, and index 3 from sample 5, taken by the closing call.
        const int sample = step + 2;
        // Computed in float first, as the load source does, so both sides round the same value.
        // Sample 2 gives 4.0 + 0.246 = 4.246, rounded to 4.25.
        const double frequency =
            std::round(static_cast<double>(4.0f + 0.123f * static_cast<float>(sample)) * 100.0) / 100.0;
        EXPECT_DOUBLE_EQ(data.cpuLoadPerStep[i], 20.0 + sample) << step;
        EXPECT_EQ(data.gpuLoadPerStep[i], 0.0) << step;
        EXPECT_DOUBLE_EQ(data.frequencyPerStep[i], frequency) << step;
        EXPECT_EQ(data.percentilePerStep[i],
                  std::round(100.0 - PercentileOf(frequency, PreBenchReplyValues.means[i],
                                                  PreBenchReplyValues.deviations[i])))
            << step;
    }
    EXPECT_DOUBLE_EQ(data.frequencyPerStep[0], 4.25);
    // 4.25 lies 1.5 deviations of 0.1 above the mean of 4.1. About 93.3 per cent of a normal
    // distribution lies below that, which rounds to 93.
    EXPECT_EQ(data.percentilePerStep[0], 93.0);
    EXPECT_DOUBLE_EQ(data.frequency, data.frequencyPerStep[3]);

    // A sixth call samples the load and changes nothing else.
    const PreBenchData before = data;
    const auto sounds = m_sounds->played.size();
    S().stateChanged = false;
    Run({AppCommand::NextPrebenchFreq});
    EXPECT_EQ(samples, 6);
    EXPECT_EQ(data.frequencyPerStep, before.frequencyPerStep);
    EXPECT_EQ(data.cpuLoadPerStep, before.cpuLoadPerStep);
    EXPECT_EQ(data.step, before.step);
    EXPECT_EQ(data.progress, before.progress);
    EXPECT_FALSE(S().stateChanged);
    EXPECT_EQ(CpuStressActive.load(), 0);
    EXPECT_EQ(m_sounds->played.size(), sounds);
}

TEST_F(CommandDispatcherTest, CaptchaStartPicksShipAndRobotsAndItsPassRecordsTheScore)
{
    // The ship type rises with the level. Levels 3 and 12 get 25 robots, while from 15 on these
    // rows expect as many robots as the level's number.
    const struct
    {
        int level;
        int ship;
        int keep;
    } cases[] = {{3, 0, 25}, {12, 1, 25}, {15, 2, 15}, {19, 2, 19}, {20, 3, 20}, {24, 3, 24}};
    for (const auto& c : cases)
    {
        // A partial selection and a free mouse, so that the start has something to restore and to
        // capture.
        BenchSelection = {true, false, false, false};
        m_app->m_mouseCaptured = false;
        S().levelStats.level = c.level;
        Run({AppCommand::StartCaptcha});
        // The capture of the mouse follows the start.
        EXPECT_EQ(LastEvent(), "MouCap1");
        EXPECT_NE(EventTrail::Record().Text().find(fmt::format(",CapStart{}:", c.level)), std::string::npos);
        EXPECT_EQ(S().state, SessionState::Captcha);
        EXPECT_EQ(LocalShipType, c.ship) << c.level;
        EXPECT_EQ(PendingRoboships, c.keep) << c.level;
        EXPECT_EQ(RoboshipType, c.ship) << c.level;
        EXPECT_TRUE(AllBenchmarksSelected());
        EXPECT_TRUE(m_app->m_mouseCaptured);
        EXPECT_EQ(m_sounds->played.back().entry, 13);
    }

    // Passing removes players -3 and -7 and keeps -2, so the clean-up does not take everyone with
    // a negative id.
    AddPlayer(-3);
    AddPlayer(-7);
    AddPlayer(-2);
    LevelStats& stats = S().levelStats;
    stats.level = 12;
    stats.hits = 12;
    stats.shots = 20;
    stats.completionSeconds = 60;
    // The low frame rate is stored as a whole number: 143.6 becomes 144 under FL.
    m_app->m_lowFps = 143.6;
    m_app->m_maxMouseRate = 1000;
    ExplosionSet->started = 2;
    Run({AppCommand::PassedCaptcha});
    EXPECT_EQ(stats.data,
              (nlohmann::json{{"LV", 12}, {"SF", 20}, {"DU", 60}, {"FL", 144}, {"FE", 2}, {"MH", 1000}}));
    EXPECT_EQ(PlayerMap.count(-3) + PlayerMap.count(-7), 0u);
    EXPECT_EQ(PlayerMap.count(-2), 1u);
    EXPECT_EQ(PendingRoboships, 0);
    EXPECT_EQ(CaptchaScore.kills, 12);
    EXPECT_EQ(CaptchaScore.seconds, 60);
    EXPECT_TRUE(CaptchaScore.recalculate);
    EXPECT_EQ(CaptchaScore.mean, CaptchaKillTime(12).first);
    EXPECT_EQ(CaptchaScore.deviation, CaptchaKillTime(12).second);
}

TEST_F(CommandDispatcherTest, ConsoleTextReachesBothConsolesVerbatim)
{
    // Engine output and error texts are never a format: their per cents stay.
    const std::string outside = "ERROR: 100% %s %n done";
    m_app->ShowConsoleText(outside, true);
    EXPECT_EQ(m_app->ConsoleLines().back(), outside);
    ASSERT_TRUE(m_app->m_hudConsole);
    const auto hud = m_app->m_hudConsole->Lines();
    ASSERT_GE(hud.size(), 2u);
    // The HUD console keeps one more line after the text, hence the second last. Widening
    // character by character is enough because the text is plain ASCII.
    EXPECT_EQ(hud[hud.size() - 2], std::wstring(outside.begin(), outside.end()));
    EXPECT_TRUE(LogHas("C: " + outside));
}

TEST_F(CommandDispatcherTest, EngineStartSetsTheProgressAndReportsTheLaunch)
{
    m_app->ShowConsoleText("one", false);
    // CPU and SSD without the other two make a partial run, which expects 31 + 15 + 60 = 106 lines
    // and aims the bar at 0.99. The full run further down expects 103 and aims at 0.75.
    BenchSelection = {true, false, true, false};
    // An engine folder without an engine: no real run starts from a unit test.
    const std::string engineFolder = (std::filesystem::current_path() / "App/RunEngine/").string();
    S().launcher.SetEngineFolder(engineFolder);
    Run({AppCommand::StartEngine});
    EXPECT_EQ(ProgressExpected, 31 + 15 + 60); // a partial run waits longer for the drives
    EXPECT_EQ(ProgressTarget, 0.99f);
    // The failed start ends the run at once: no progress bar waits for it.
    EXPECT_FALSE(RunInProgress);
    EXPECT_EQ(ProgressStartTime, -1.0f);
    EXPECT_EQ(ProgressLinesAtStart, static_cast<int>(m_app->ConsoleLines().size()));
    EXPECT_FALSE(S().fullRun);
    EXPECT_EQ(m_sounds->played.front(), (PlayedSound{8, 0.5f, 0.0f, 0.0f}));
    EXPECT_TRUE(LogHas("E: Failed to launch " + engineFolder + "TarvosetRunEngine, "));
    EXPECT_EQ(S().state, SessionState::BenchmarksFailed);
    EXPECT_FALSE(S().launcher.running);

    SelectAllBenchmarks();
    // Leftovers of an earlier run: link, notices, history window and document. A new start must
    // clear them even though the launch fails again.
    S().resultLink = "https://old/UserRun/1";
    S().resultsNoticeGiven = S().resultLinkOpened = BenchHistoryOpen = true;
    S().runDocument = {'{', '}'};
    Run({AppCommand::StartEngine});
    EXPECT_EQ(ProgressExpected, 31 + 20 + 15 + 37);
    EXPECT_EQ(ProgressTarget, 0.75f);
    EXPECT_TRUE(S().fullRun);
    EXPECT_TRUE(S().resultLink.empty() && S().runDocument.empty());
    EXPECT_FALSE(S().resultsNoticeGiven || S().resultLinkOpened || BenchHistoryOpen);
}

TEST_F(CommandDispatcherTest, GamesAnnounceThemselvesInTheConsole)
{
    // Starts low so that the game's rise to 480 can be seen.
    m_app->m_targetFrameRate = 60.0f;
    Run({AppCommand::StartCubesGame});
    EXPECT_EQ(m_app->ConsoleLines().back(), "Aimtrix cubes local 2x2 cage");
    EXPECT_TRUE(LogHas("C: Aimtrix cubes local 2x2 cage"));
    EXPECT_EQ(m_app->m_targetFrameRate, 480.0f);

    // The connection alone turns the announcement from local to remote. The level and score set
    // next show that a new game begins again from 0.
    m_net->connected = true;
    S().shipsLevel.Start(2);
    S().shipsLevel.score = 30;
    Run({AppCommand::StartShipsGame});
    EXPECT_EQ(m_app->ConsoleLines().back(), "Aimtrix ships remote 2x2 cage");
    EXPECT_EQ(S().shipsLevel.score, 0);
    EXPECT_EQ(PendingRoboships, 15);
}

TEST_F(CommandDispatcherTest, ShipsLevelCommands)
{
    Run({AppCommand::SwitchToShips});
    S().shipsState = ShipsState::Playing;
    // Running out of time sends the level back to its start and marks the restart; the level
    // number moves with LevelUp, tested next.
    Run({AppCommand::RestartShipsGameTimeUp});
    EXPECT_TRUE(S().shipsLevel.timeUp && ShipsRestarted);
    EXPECT_EQ(S().shipsState, ShipsState::Start);

    ShipsRestarted = false;
    Run({AppCommand::LevelUp});
    EXPECT_EQ(S().shipsLevel.level, 1);
    EXPECT_EQ(S().shipsState, ShipsState::LevelIntro);
    EXPECT_EQ(LocalShipType, 1);
    EXPECT_TRUE(ShipsRestarted);

    S().shipsExit = true;
    // Leaving the ships goes back to the cubes game in a state that tells of the disconnection,
    // with ship 4 again and the exit request used up.
    Run({AppCommand::EndShipsSession});
    EXPECT_EQ(S().mode, SessionMode::CubesGame);
    EXPECT_EQ(LastEvent(), "CubesGame");
    EXPECT_EQ(S().cubesState, CubesState::ShipsDisconnected);
    EXPECT_EQ(LocalShipType, 4);
    EXPECT_FALSE(ShipsSceneActive || S().shipsExit);
    EXPECT_EQ(m_sounds->played.back().entry, 0);
}

TEST_F(CommandDispatcherTest, CredentialsNeedTheClientTokenCookie)
{
    int runs = 0;
    std::string body;
    ISSLClientHandler* handler = nullptr;
    // The factory receives the finished body, so the test can compare what would be sent while the
    // request itself just counts its start.
    m_app->SetCredentialsRequestFactory(
        [&](boost::asio::io_context& io, ISSLClientHandler* h, const std::string& b)
        {
            body = b;
            handler = h;
            return std::make_shared<NotedRequest>(io, h, runs);
        });

    Run({AppCommand::SwitchToCubes});
    // Without a token no request is made: the error is logged, and the session falls back to the
    // engine mode with the benchmarks marked as failed.
    Run({AppCommand::GetCredsGW});
    EXPECT_TRUE(LogHas("E: Unable to connect"));
    EXPECT_EQ(S().mode, SessionMode::EngineRun);
    EXPECT_EQ(LastEvent(), "EngineRun");
    EXPECT_EQ(S().state, SessionState::BenchmarksFailed);
    EXPECT_EQ(runs, 0);

    WebSession.clientToken = "ABCDEFGHIJKLMNOPQRSTUV";
    // The switch comes first because the failed attempt left the session in the engine mode, and
    // the mode's name is part of the body.
    Run({AppCommand::SwitchToCubes, AppCommand::GetCredsGW});
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(handler, NetClient.get());
    // PreGame stands in until a game has left its text; afterwards the last game's score line
    // takes its place.
    EXPECT_EQ(body, "payload=" + EncodePayload("gct:ABCDEFGHIJKLMNOPQRSTUV CubesGame PreGame"));
    S().lastGameText = "Score 17: 0P 2R 1G 4B";
    Run({AppCommand::GetCredsGW});
    EXPECT_EQ(body, "payload=" + EncodePayload("gct:ABCDEFGHIJKLMNOPQRSTUV CubesGame Score 17: 0P 2R 1G 4B"));

    // In the ships game an existing session is reused.
    Run({AppCommand::SwitchToShips});
    m_net->connected = true;
    Run({AppCommand::GetCredsGW});
    // Still two: being connected, the session goes straight on to spawning without a third
    // request.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(S().netState, NetSessionState::Spawning);
}

TEST_F(CommandDispatcherTest, ConnectWithoutCredentialsIsALoggedNoOp)
{
    const int errors = UnexpectedErrorCount;
    // DisableGS follows in the same list, so its effect proves that the skipped connect did not
    // end the list.
    EXPECT_NO_THROW(Run({AppCommand::ConnectGS, AppCommand::DisableGS}));
    EXPECT_TRUE(LogHas("W: ConnectGS skipped: no game-server credentials"));
    EXPECT_TRUE(m_net->credentialsFrozen); // the codes after it still ran
    EXPECT_TRUE(m_net->calls.empty());
    EXPECT_EQ(UnexpectedErrorCount, errors);

    m_net->credentials = GuestCredentials{7, "", "10.0.0.1", "P7", "00ff"};
    Run({AppCommand::ConnectGS});
    EXPECT_EQ(m_net->calls, std::vector<std::string>{"Login P7"});
}

// Frames of the application while the server refuses the cubes game's login: each try
// logs in again with the credentials held, and once the tries are spent the game server is
// disabled: credentials that come after are dropped.
TEST_F(CommandDispatcherTest, ARefusedLoginIsMadeAgainWithTheCredentialsHeldUntilItsTriesAreSpent)
{
    const std::string reason = "the server holds 8 players of your address";
    Run({AppCommand::SwitchToCubes});
    m_net->credentials = GuestCredentials{7, "", "10.0.0.1", "P7", "00ff"};
    S().SetCubesState(CubesState::Spawning);
    S().stateChanged = false;
    S().SetNetState(NetSessionState::ConnectingGS);
    const auto logins = [&] { return std::count(m_net->calls.begin(), m_net->calls.end(), "Login P7"); };
    // Runs frames until the condition holds, with 5000 as a limit so that a broken flow fails
    // instead of hanging. It also gives up when Tick asks to end; the result says whether the
    // condition was met.
    const auto framesUntil = [&](const std::function<bool()>& done)
    {
        for (int frame = 0; frame < 5000 && !done(); ++frame)
            if (m_app->Tick()) return false;
        return done();
    };
    ASSERT_TRUE(framesUntil([&] { return logins() == 1; }));
    for (int refused = 1; refused <= QRXNetClient::RefusedLoginTries; ++refused)
    {
        m_net->loginRefusal = reason;
        // The refusal text becomes empty once the session has taken it, which marks the moment
        // from which the wait is measured.
        ASSERT_TRUE(framesUntil([&] { return m_net->loginRefusal.empty(); }));
        const double refusedAt = S().sessionTime;
        // The first login came before any refusal, so refusal number n is answered by login n + 1,
        // with the same credentials P7.
        ASSERT_TRUE(framesUntil([&] { return logins() == refused + 1; })) << Log();
        EXPECT_GE(S().sessionTime - refusedAt, QRXNetClient::RefusedLoginWaitSeconds);
        EXPECT_FALSE(m_net->credentialsFrozen);
        EXPECT_TRUE(LogHas(fmt::format("C: Login refused: {}; trying again in 2 s ({} of 3)", reason, refused)));
    }
    // This refusal comes after the last allowed try, so no further login follows: the total stays
    // at the first one plus RefusedLoginTries.
    m_net->loginRefusal = reason;
    ASSERT_TRUE(framesUntil([&] { return S().cubesState == CubesState::StartPlayingIn3; })) << Log();
    EXPECT_EQ(logins(), 1 + QRXNetClient::RefusedLoginTries);
    EXPECT_TRUE(m_net->credentialsFrozen);
    EXPECT_TRUE(LogHas("C: Continue offline: login refused: " + reason));
    // Credentials that come after the last try are dropped, whatever the session's state.
    for (const NetSessionState state : {NetSessionState::GettingCredsGW, NetSessionState::ConnectingGS})
    {
        // Assigned directly rather than through SetNetState, to put the session into the state
        // without walking through the flow.
        S().netState = state;
        ApplyGuestCredentials(GuestCredentials{8, "", "10.0.0.1", "P8", "00ff"});
        EXPECT_FALSE(m_net->credentials);
    }
}

TEST_F(CommandDispatcherTest, PingCheckNeedsSixteenFastSamples)
{
    // 15 samples fail even at 20 ms, and 200 samples fail at 200 ms, while 16 samples at 150 ms
    // pass. The last three rows vary the link: its text after UserRun/ is the run id, and an empty
    // id or a link without that part is reported as unknown.
    const struct
    {
        bool connected;
        std::size_t samples;
        float fastest;
        std::string link;
        std::vector<std::string> calls;
        SessionMode mode;
    } cases[] = {
        {false, 40, 20.0f, "", {}, SessionMode::CubesGame},
        {true,
         15,
         20.0f,
         "",
         {"Info AbortBetaSession PingOk:false PingC:15 PingMin:20", "Logout"},
         SessionMode::CubesGame},
        {true,
         200,
         200.0f,
         "",
         {"Info AbortBetaSession PingOk:false PingC:200 PingMin:200", "Logout"},
         SessionMode::CubesGame},
        {true,
         16,
         150.0f,
         "https://qrx.example/UserRun/abc42",
         {"Info StartBetaSession runId:abc42 PingOk:true PingC:16 PingMin:150"},
         SessionMode::ShipsGame},
        {true,
         16,
         150.0f,
         "https://qrx.example/UserRun/",
         {"Info StartBetaSession runId:unknown PingOk:true PingC:16 PingMin:150"},
         SessionMode::ShipsGame},
        {true,
         16,
         150.0f,
         "norun",
         {"Info StartBetaSession runId:unknown PingOk:true PingC:16 PingMin:150"},
         SessionMode::ShipsGame},
    };
    for (const auto& c : cases)
    {
        // Passing rows leave the session in the ships game, so a row begins by returning to the
        // cubes.
        Run({AppCommand::SwitchToCubes});
        m_net->calls.clear();
        m_net->connected = c.connected;
        m_net->credentialsFrozen = false;
        m_net->pingCount = c.samples;
        // The other slots are slow at 900 ms and the fast value sits in the last one counted, so a
        // search that stopped early would miss it. For 200 samples that is slot min(200, 150) - 1
        // = 149.
        m_net->pingTimes.fill(900.0f);
        // Only the first 150 samples are looked at.
        m_net->pingTimes[std::min<std::size_t>(c.samples, QRXNetClient::MaxPingSamples) - 1] = c.fastest;
        S().resultLink = c.link;
        S().netState = NetSessionState::CheckingPing;
        Run({AppCommand::CheckPing});
        EXPECT_EQ(m_net->calls, c.calls) << c.samples;
        EXPECT_EQ(S().mode, c.mode) << c.samples;
        if (c.mode == SessionMode::CubesGame)
        {
            EXPECT_EQ(S().netState, NetSessionState::Spawning);
            // The server is disabled just where there was a connection to give up; the unconnected
            // row goes on to spawning without it.
            EXPECT_EQ(m_net->credentialsFrozen, c.connected);
        }
    }
    EXPECT_TRUE(LogHas("D: PingOk:false PingC:15 PingMin:20"));
    // The rows after the failing ones pass and add nothing to the console, so the earlier message
    // is still the last line.
    EXPECT_EQ(m_app->ConsoleLines().back(), "Continue offline: low ping");
}

TEST_F(CommandDispatcherTest, GameServerStepsFollowTheConnection)
{
    // Without a connection the session moves to Spawned and Despawned by itself and asks the
    // client for nothing.
    Run({AppCommand::SwitchToCubes, AppCommand::Spawn});
    EXPECT_EQ(S().netState, NetSessionState::Spawned);
    Run({AppCommand::Despawn});
    EXPECT_EQ(S().netState, NetSessionState::Despawned);
    EXPECT_TRUE(m_net->calls.empty());

    m_net->connected = true;
    S().netState = NetSessionState::Spawning;
    // Connected, the two requests go to the client and the state stays as it was. DisconnectGS
    // then logs out, which clears connected, so the graceful disconnect behind it finds nothing to
    // leave and prints no message.
    Run({AppCommand::Spawn, AppCommand::Despawn, AppCommand::DisconnectGS, AppCommand::DisconnectGracefullyGS,
         AppCommand::DisableGS});
    // After the logout there is no connection left to leave.
    EXPECT_EQ(m_net->calls, (std::vector<std::string>{"Spawn", "Despawn", "Logout"}));
    EXPECT_EQ(S().netState, NetSessionState::Spawning);
    EXPECT_FALSE(LogHas("Continue offline: network unstable"));

    // Connected, going offline leaves the arena and logs out.
    m_net->connected = true;
    m_net->calls.clear();
    Run({AppCommand::DisconnectGracefullyGS});
    EXPECT_EQ(m_net->calls, (std::vector<std::string>{"Logout"}));
    EXPECT_TRUE(LogHas("C: Continue offline: network unstable"));
    EXPECT_TRUE(LogHas("I: P0 left the remote 2x2 cage"));
    EXPECT_TRUE(m_net->credentialsFrozen);
}

TEST_F(CommandDispatcherTest, StressPhaseDisablesExplosionsBelowOneHundredEffectiveFps)
{
    ExplosionsEnabled = true;
    // Outside a full run the phase only flies its route.
    Run({AppCommand::StartExplodingCubes});
    EXPECT_TRUE(m_app->m_explodingCubes);
    EXPECT_FALSE(m_app->m_stressTestRunning);
    Run({AppCommand::EndExplodingCubes});
    EXPECT_FALSE(m_app->m_explodingCubes);
    EXPECT_FALSE(LogHas("Finished Aimtrix stress test"));

    // Runs one stress phase of a full run with invented figures. The statistics are filled in
    // after the start because the start resets them, and the end command judges them.
    const auto phase = [&](float fps, float low)
    {
        S().fullRun = true;
        Run({AppCommand::StartExplodingCubes});
        EXPECT_TRUE(m_app->m_stressTestRunning);
        EXPECT_EQ(m_app->m_targetFrameRate, 10000.0f);
        EXPECT_EQ(S().frameStats.frameCount, 0u); // reset for the phase
        CFrametimeStats& stats = S().frameStats;
        stats.frameCount = 1;
        stats.fps = fps;
        // One value for the four low figures keeps the expected result easy to compute by hand.
        stats.onePercentLowFps = stats.pointOnePercentLowFps = low;
        stats.onePercentLowAverageFps = stats.pointOnePercentLowAverageFps = low;
        Run({AppCommand::EndExplodingCubes});
        EXPECT_FALSE(m_app->m_stressTestRunning);
        EXPECT_EQ(m_app->m_targetFrameRate, 480.0f);
    };
    // The average counts 0.35 and the four lows 0.21125 each: 0.35 x 100 + 0.21125 x 4 x 76.923 =
    // 100, just enough.
    phase(100.0f, 76.923077f); // 35 + 0.21125 x 307.69 = 100
    EXPECT_EQ(m_app->ConsoleLines().back(), "Starting Aimtrix stress test");
    EXPECT_TRUE(LogHas("D: Finished Aimtrix stress test"));
    EXPECT_TRUE(LogHas("D: Enable explosions, Efps:100 ok"));
    EXPECT_TRUE(ExplosionsEnabled);

    // A low of 76 gives 35 + 0.21125 x 304 = 99.22, shown as 99 and below the limit.
    phase(100.0f, 76.0f);
    EXPECT_FALSE(ExplosionsEnabled);
    EXPECT_EQ(m_app->ConsoleLines().back(), "Disabled explosions: Efps:99 too low");
    // A good later phase does not switch explosions back on.
    phase(1000.0f, 1000.0f);
    EXPECT_FALSE(ExplosionsEnabled);
    EXPECT_EQ(Cockpit->autoPilotRoute.size(), RouteTable.at(StressPhaseRoute).size());
}

TEST_F(CommandDispatcherTest, TutorialStartsTheLobbyAndFailsLoudlyWithoutItsRecording)
{
    m_app->SetAudioOff(true);
    m_app->m_mouseCaptured = true;
    try
    {
        // The exception leaves through RunCommands, so the checks after it describe how far the
        // start came: the lobby and its tutorial state are set, while playback is neither active
        // nor pending.
        Run({AppCommand::StartTutorial});
        ADD_FAILURE() << "no recording is installed here: the start must fail";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "ReadFile failed on:Media/QRX/tutorial.dat");
    }
    EXPECT_EQ(S().mode, SessionMode::Lobby);
    EXPECT_EQ(LastEvent(), "Lobby");
    EXPECT_EQ(S().lobbyState, LobbyState::Tutorial);
    // Only the audio and the emptied histories change before the file is read.
    EXPECT_FALSE(AudioOff);
    EXPECT_FALSE(m_app->m_playbackActive || PlaybackPending);

    // Stopping works after the failed start too: it tells the server, returns the lobby to its
    // start and frees the mouse captured above.
    Run({AppCommand::StopTutorial});
    EXPECT_EQ(m_net->calls, std::vector<std::string>{"Info GuiEndTutorial"});
    EXPECT_EQ(S().lobbyState, LobbyState::Start);
    EXPECT_FALSE(m_app->m_mouseCaptured);
}

TEST_F(CommandDispatcherTest, VersionCheckServerDialogAndHardwareFacts)
{
    Run({AppCommand::CheckVersion});
    EXPECT_TRUE(LogHas("I: Checking version"));

    Run({AppCommand::ShowServerDialog});
    EXPECT_EQ(S().state, SessionState::SelectBenchmarks);
    EXPECT_TRUE(ServerDialogRequested);

    // An invented count that has to turn up as text in the hardware map.
    m_app->m_rawInputCount = 321;
    Run({AppCommand::PopulateHardwareInfo});
    EXPECT_TRUE(LogHas("I: Analyzing hardware"));
    EXPECT_EQ(S().hardwareMap.at("AXDXResH"), "1280");
    EXPECT_EQ(S().hardwareMap.at("AXDXResV"), "720");
    EXPECT_EQ(S().hardwareMap.at("AXSystemMouseEvents"), "321");
    EXPECT_EQ(S().hardwareMap.size(), 7u);
}

TEST_F(CommandDispatcherTest, WorldResetEmptiesTheGameAndKeepsTheRunsResults)
{
    Run({AppCommand::SwitchToCubes});
    m_app->SetAudioOff(true);
    // From here the test dirties the playback flags, histories, route, player maps, stress levels
    // and session, so that the reset has something to undo in the parts checked below.
    m_app->m_playbackActive = m_app->m_playbackRunning = m_app->m_explodingCubes = true;
    FrameHistory.push_back({});
    // Recorded so that PlayerHistory is not empty before the reset, as its emptiness is checked
    // afterwards.
    Players->RecordSnapshot(0, 1.0);
    Cockpit->autoPilotRoute = {RouteKeyframe{}};
    AutoPilotTime = 5.0;
    AddPlayer(-4);
    RoboshipMap[-4] = {};
    PendingRoboships = 5;
    ShotMap[-4] = {};
    ShotSoundMap[-4] = 10;
    ExplosionSet->active = 3;
    GpuStressLevel = 2;
    CpuStressLevel = 1;
    StartCpuStress();
    SessionFlow& s = S();
    s.cubesState = CubesState::Playing;
    s.netState = NetSessionState::Spawned;
    s.sessionTime = 9.0;
    s.hitCounters[1] = 2;
    s.gameRows.resize(4);
    // The score history, link, hardware facts and level belong to the run rather than to the game,
    // and must come through the reset unchanged.
    s.scoreHistory = "Score 10: 0P 2R 0G 0B";
    s.resultLink = "https://qrx.example/UserRun/1";
    s.hardwareMap["AXDXResH"] = "1280";
    s.levelStats.level = 4;

    Run({AppCommand::ResetWorld});
    EXPECT_FALSE(AudioOff);
    EXPECT_TRUE(LogHas("D: AudioOff:false"));
    EXPECT_FALSE(m_app->m_playbackActive || m_app->m_playbackRunning || m_app->m_explodingCubes);
    EXPECT_TRUE(FrameHistory.empty());
    EXPECT_TRUE(PlayerHistory.empty());
    EXPECT_TRUE(Cockpit->autoPilotRoute.empty());
    EXPECT_EQ(AutoPilotTime, 0.0);
    EXPECT_EQ(PlayerMap.count(-4), 0u);
    // Player 0 is still there after the reset, while the added player -4 is gone.
    EXPECT_EQ(PlayerMap.count(0), 1u);
    EXPECT_TRUE(RoboshipMap.empty() && ShotMap.empty() && ShotSoundMap.empty());
    EXPECT_EQ(PendingRoboships, 0);
    EXPECT_EQ(ExplosionSet->active, 0);
    EXPECT_EQ(GpuStressLevel + CpuStressLevel, 0);
    EXPECT_EQ(CpuStressActive.load(), 0);

    // The mode stays, but its own state and the network state go back to their start.
    EXPECT_EQ(s.mode, SessionMode::CubesGame);
    EXPECT_EQ(s.cubesState, CubesState::Start);
    EXPECT_EQ(s.netState, NetSessionState::Start);
    EXPECT_EQ(s.sessionTime, 0.0);
    EXPECT_EQ(s.hitCounters[1], 0);
    EXPECT_TRUE(s.gameRows.empty());
    EXPECT_EQ(s.scoreHistory, "Score 10: 0P 2R 0G 0B");
    EXPECT_EQ(s.resultLink, "https://qrx.example/UserRun/1");
    EXPECT_EQ(s.hardwareMap.size(), 1u);
    EXPECT_EQ(s.levelStats.level, 4);
}

TEST_F(CommandDispatcherTest, AudioSwitchLogsOnlyChanges)
{
    // Counts how often a text occurs in the whole log, moving on by one character after a hit.
    const auto logged = [](const std::string& line)
    {
        const std::string log = Log();
        int count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    };
    m_sounds.reset();
    ASSERT_EQ(logged("D: AudioOff:true"), 1); // headless starts muted
    // The audio is off already, so the count stays at 1. The later change from on to off is a real
    // one and raises it to 2.
    m_app->SetAudioOff(true);
    EXPECT_EQ(logged("D: AudioOff:true"), 1);
    m_app->SetAudioOff(false);
    m_app->SetAudioOff(false);
    EXPECT_EQ(logged("D: AudioOff:false"), 1);
    EXPECT_FALSE(AudioOff);
    m_app->SetAudioOff(true);
    EXPECT_EQ(logged("D: AudioOff:true"), 2);
    EXPECT_TRUE(AudioOff);
}

TEST_F(CommandDispatcherTest, HeadlessFramesRunTheFlowAndTakeItsStatusLines)
{
    ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(S().state, SessionState::CheckVersion);
    const std::string log = Log();
    const std::size_t moved = log.find("D: SessionState Start -> CheckVersion");
    const std::size_t queued = log.find("D: Queue CheckVersion");
    const std::size_t checked = log.find("I: Checking version");
    ASSERT_NE(moved, std::string::npos) << log;
    ASSERT_NE(queued, std::string::npos) << log;
    ASSERT_NE(checked, std::string::npos) << log;
    // Order within the frame: the state changes, its command is queued, and the command then runs.
    EXPECT_LT(moved, queued);
    EXPECT_LT(queued, checked);

    // Nothing draws the status lines here: every frame takes them.
    for (int frame = 0; frame < 10; ++frame)
    {
        ASSERT_FALSE(m_app->Tick());
        EXPECT_TRUE(S().statusLines.empty());
    }

    // A progress line of the engine reaches the console and the log once.
    const auto consoleLines = m_app->ConsoleLines().size();
    // The first frame takes the line; the second shows that it is not printed again. The INFO:
    // prefix picks no text for the console, where just the message appears.
    S().OnEngineLine("INFO: Starting CPU tests");
    ASSERT_FALSE(m_app->Tick());
    ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(S().state, SessionState::CPU);
    EXPECT_EQ(Icons(), 3);
    ASSERT_EQ(m_app->ConsoleLines().size(), consoleLines + 1);
    EXPECT_EQ(m_app->ConsoleLines().back(), "Starting CPU tests");
    EXPECT_TRUE(LogHas("C: Starting CPU tests\r\n"));
}

TEST_F(CommandDispatcherTest, StressWorkersAreStoppedBeforeTheApplicationGoes)
{
    CpuStressLevel = 3;
    Run({AppCommand::StartCPUStressTest});
    // Level 3 means 2^3 = 8 workers, and they must be running here for the stop to prove anything.
    ASSERT_EQ(CpuStressActive.load(), 8);
    AppOwner.reset();
    // AppOwner held the application, so the plain pointer would dangle from here on.
    m_app = nullptr;
    EXPECT_EQ(CpuStressActive.load(), 0);
}

TEST(DisplayInfo, RatesAreTheWindowSystemsAndTheNameTheMonitors)
{
    // A card's connector knows its monitor's name and preferred mode (60 Hz), not
    // the mode it runs in nor its highest: those come from the window system.
    const auto cards = [](std::vector<std::pair<std::string, std::string>> monitors, bool software = false)
    {
        Display::DisplaySet set;
        set.adapters.push_back({.software = software});
        for (const auto& [maker, name] : monitors)
        {
            // A display names its adapter and the index of its output. The output is pushed right
            // after, so the size at this point is the index it will get.
            set.displays.push_back({0, static_cast<std::uint32_t>(set.adapters[0].outputs.size())});
            set.adapters[0].outputs.push_back(
                {.monitorName = name, .manufacturer = maker, .width = 1920, .height = 1080, .refreshHz = 60});
        }
        return set;
    };
    // The names are plain texts: GCC 12 at -O3 warns falsely that the std::string
    // members of a table like this one "may be used uninitialized" in its clean-up.
    struct Rates
    {
        const char* name;
        int current;
        int max;
    };
    // A case pairs what the window system reports with the connected monitors. A name match adds
    // the maker in front, as in DEL DELL S2721DGF. Without a match among two monitors the window
    // system's name stays, while a lone monitor is taken when that name is empty. A rate of 0
    // means unknown and must not be replaced by the card's 60.
    struct Case
    {
        const char* what;
        Rates window;
        Display::DisplaySet set;
        Rates expected;
    };
    const Case cases[] = {
        {"one monitor running 60 of 144 Hz", {"DELL S2721DGF", 60, 144}, cards({{"DEL", "DELL S2721DGF"}}),
         {"DEL DELL S2721DGF", 60, 144}},
        {"the window's monitor of two", {"LG ULTRAGEAR", 144, 144}, cards({{"DEL", "DELL U2415"}, {"GSM", "LG ULTRAGEAR"}}),
         {"GSM LG ULTRAGEAR", 144, 144}},
        {"two monitors, neither named by the window system", {"HDMI-1", 60, 75},
         cards({{"DEL", "DELL U2415"}, {"GSM", "LG ULTRAGEAR"}}), {"HDMI-1", 60, 75}},
        {"a virtual display: rates unknown, the EDID's 60 Hz is no answer", {"screen", 0, 0}, cards({}, true),
         {"screen", 0, 0}},
        {"a card's monitor without rates from the window system", {"", 0, 0}, cards({{"DEL", "DELL U2415"}}),
         {"DEL DELL U2415", 0, 0}},
    };
    for (const Case& c : cases)
    {
        const DisplayInfo info = DisplayInfoOf({c.window.name, c.window.current, c.window.max}, c.set);
        EXPECT_EQ(info.name, c.expected.name) << c.what;
        EXPECT_EQ(info.currentRefresh, c.expected.current) << c.what;
        EXPECT_EQ(info.maxRefresh, c.expected.max) << c.what;
    }
}
