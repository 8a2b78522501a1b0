// The benchmark flow of the session (mode EngineRun), stepped frame by frame: the
// first update, the version check's wait, the server wait, the status texts of every
// state, the PreBench pacing, the captcha and the run engine's progress lines; and the
// game-server session's wait for a login that the server refuses, and its tries of a
// refused login again, also against seeded servers.

#include "Core/QRXMath.h"
#include "FlowTestSupport.h"
#include "Network/NetClient.h"
#include "Network/WebSession.h"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <random>

namespace
{
using Lines = std::vector<StatusLine>;

class SessionFlowTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectAllBenchmarks(); }
    void TearDown() override { SelectAllBenchmarks(); }

    // Puts the flow into a state as its owner would (a stamp) and runs the entry frame.
    void Enter(SessionState state)
    {
        d.session.SetState(state);
        d.Step();
    }

    SessionDriver d;
    SoundRecorder sounds;
};
} // namespace

TEST_F(SessionFlowTest, FirstUpdateMovesToCheckVersionAndQueuesTheCheckOnly)
{
    SessionFlow& s = d.session;
    EXPECT_EQ(s.mode, SessionMode::EngineRun);
    EXPECT_EQ(s.state, SessionState::Start);
    EXPECT_TRUE(s.statusLines.empty());
    EXPECT_TRUE(s.commandQueue.empty());
    EXPECT_FALSE(s.IsShootingActive());

    d.Step();
    EXPECT_EQ(s.state, SessionState::CheckVersion);
    EXPECT_EQ(d.queued, std::vector<std::int32_t>{AppCommand::CheckVersion});
    EXPECT_TRUE(d.lines.empty());
    EXPECT_TRUE(s.commandQueue.empty());

    d.Step();
    EXPECT_EQ(d.lines, (Lines{{1, "Connecting"}, {2, BusyBar(static_cast<float>(SessionDriver::Dt))}}));
    EXPECT_EQ(d.queued.size(), 1u);
}

TEST_F(SessionFlowTest, VersionCheckShowsConnectingForFifteenSecondsThenCannotConnect)
{
    d.Step(); // -> CheckVersion at session time Dt
    while (d.session.sessionTime - d.session.stateStart < 15.0 - SessionDriver::Dt)
    {
        d.Step();
        ASSERT_EQ(d.Text(1), "Connecting");
    }
    const double e = d.session.sessionTime - d.session.stateStart;
    EXPECT_EQ(d.Text(2), BusyBar(static_cast<float>(e)));
    d.Step(); // e = 15 exactly
    EXPECT_EQ(d.lines, (Lines{{1, "Cannot connect"}, {4, "Restart Tarvoset to try again"}}));
    d.StepFor(60.0);
    EXPECT_EQ(d.session.state, SessionState::CheckVersion); // nothing times out or retries
    EXPECT_EQ(d.queued.size(), 1u);
}

TEST(BusyBarTest, FollowsTheCycleTable)
{
    const struct
    {
        float t;
        const char* bar;
    } cases[] = {
        {0.0f, "=-----"},  {0.19f, "=-----"},   {0.2f, "==----"},  {0.5f, "===---"}, {0.7f, "-===--"},
        {0.9f, "--===-"},  {1.1f, "---==="},    {1.3f, "----=="},  {1.4f, "-----="}, {1.99f, "-----="},
        {2.1f, "----=="},  {2.3f, "---==="},    {2.5f, "--===-"},  {2.7f, "-===--"}, {2.9f, "===---"},
        {3.1f, "==----"},  {3.3f, "=-----"},    {3.59f, "=-----"}, {3.7f, "=-----"}, {5.5f, "-----="},
        {-0.5f, "=-----"}, {-100.0f, "=-----"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BusyBar(c.t), c.bar) << c.t;
    EXPECT_EQ(BusyBar(std::numeric_limits<float>::quiet_NaN()), "");
}

TEST_F(SessionFlowTest, ServerWaitLengthFollowsTheCaptchaRequirement)
{
    RandomEngine.seed(20240611);
    const double drawn = std::max(RandomNormal(12.0, 4.0), 1.0);
    const struct
    {
        int requirement;
        double wait;
    } cases[] = {{0, 0.5}, {1, 0.5}, {3, 0.75}, {40, 10.0}, {-1, drawn}};

    for (const auto& c : cases)
    {
        SessionDriver driver;
        RandomEngine.seed(20240611);
        BenchSelection = {true, false, false, false};
        sounds.played.clear();
        driver.session.levelStats.level = c.requirement;
        driver.session.SetState(SessionState::WaitForServer);
        const bool ended = driver.StepUntil(
            [&]
            {
                if (driver.Queued(AppCommand::ShowServerDialog)) return true;
                if (!driver.lines.empty())
                {
                    EXPECT_EQ(driver.Text(1), "Waiting for server");
                    EXPECT_EQ(driver.Text(8), driver.Text(2));
                }
                return false;
            },
            30.0);
        ASSERT_TRUE(ended) << c.requirement;
        // The command comes in the first frame at or past the wait length.
        const double waited = driver.session.sessionTime - driver.session.stateStart;
        EXPECT_GE(waited, c.wait - 1e-6) << c.requirement;
        EXPECT_LT(waited, c.wait + SessionDriver::Dt) << c.requirement;
        EXPECT_EQ(driver.session.serverWaitSeconds, static_cast<float>(c.wait)) << c.requirement;
        if (c.requirement == -1)
        {
            EXPECT_GE(driver.session.serverWaitSeconds, 1.0f);
            EXPECT_EQ(sounds.Entries(), std::vector<int>{6}); // error sound, selection kept
            EXPECT_FALSE(AllBenchmarksSelected());
        }
        else
        {
            EXPECT_EQ(sounds.Entries(), std::vector<int>{13}); // confirm sound, all selected
            EXPECT_TRUE(AllBenchmarksSelected());
        }
    }
}

TEST_F(SessionFlowTest, EachStateShowsItsTextsAndQueuesItsEntryCommand)
{
    WebSession.serviceDomain = "qrx.example";
    BenchSelection = {true, false, true, false};
    const struct
    {
        SessionState state;
        Lines lines;
        std::vector<std::int32_t> onEntry;
    } cases[] = {
        {SessionState::ServerUpgrading,
         {{1, "Server upgrade in progress"}, {4, "Please try again in a few minutes"}},
         {}},
        {SessionState::AutoUpgradeFailed,
         {{1, "Auto upgrade not possible"}, {4, "Please download the latest version from qrx.example"}},
         {}},
        {SessionState::Welcome,
         {{1, "Welcome to Tarvoset"}, {2, "Test your PC, compare results, fix issues, maximize performance"}},
         {AppCommand::ReleaseMouse}},
        {SessionState::ShowPrebenchRes,
         {{1, "PreBench complete"}, {2, "Boost speed, cut power usage, and reduce noise"}},
         {AppCommand::ReleaseMouse}},
        {SessionState::SelectBenchmarks,
         {{1, "Launch benchmarks"}, {2, "CPU SSD"}},
         {AppCommand::ReleaseMouse}},
        {SessionState::Launch, {{1, "Launching benchmarks"}}, {AppCommand::StartEngine}},
        {SessionState::CPU, {{1, "Benchmarking CPU"}}, {}},
        {SessionState::RAM, {{1, "Benchmarking RAM"}}, {}},
        {SessionState::SSD, {{1, "Benchmarking Drives"}}, {}},
        {SessionState::GPU, {{1, "Benchmarking GPU"}}, {}},
        {SessionState::AwaitSelectiveResults, {{1, "Processing results"}}, {}},
        {SessionState::ShowSelectiveResults, {{1, "Results ready"}}, {}},
        {SessionState::BenchmarksFailed,
         {{1, "Benchmarks failed"},
          {4, "Install could have been tampered with, restarting may fix the problem"}},
         {}},
    };
    for (const auto& c : cases)
    {
        d.queued.clear();
        Enter(c.state);
        EXPECT_EQ(d.lines, c.lines) << SessionStateNames[static_cast<std::size_t>(c.state)];
        EXPECT_EQ(d.queued, c.onEntry) << SessionStateNames[static_cast<std::size_t>(c.state)];
        d.Step();
        EXPECT_EQ(d.lines, c.lines);
        EXPECT_EQ(d.queued, c.onEntry) << "entry codes only once";
    }

    // Updating shows the busy bar of the time in the state.
    Enter(SessionState::Updating);
    d.StepFor(0.5);
    EXPECT_EQ(d.lines, (Lines{{1, "Updating"}, {2, BusyBar(0.5f)}}));
    WebSession.serviceDomain = "localhost";
}

TEST_F(SessionFlowTest, FailureSoundsPlayOncePerRunEvenWhenEnteredAgain)
{
    const PlayedSound failure{14, 0.25f, 0.0f, 0.0f}; // 0.5 x master volume 0.5
    Enter(SessionState::BenchmarksFailed);
    d.StepFor(1.0);
    Enter(SessionState::Welcome);
    Enter(SessionState::BenchmarksFailed);
    Enter(SessionState::AutoUpgradeFailed);
    Enter(SessionState::AutoUpgradeFailed);
    EXPECT_EQ(sounds.played, (std::vector<PlayedSound>{failure, failure}));
}

TEST_F(SessionFlowTest, PrebenchStepsAreQueuedEveryHalfSecondOfFrameTime)
{
    d.session.SetState(SessionState::RunningPrebench);
    d.Step();
    EXPECT_EQ(d.queued, std::vector<std::int32_t>{AppCommand::NextPrebenchFreq});
    EXPECT_EQ(d.lines, (Lines{{1, "PreBench running"}, {2, "Checking PC for common problems"}}));
    // 0.5 s of frames later (32 of 1/64 s), and then again: the countdown runs below 0.
    for (int frame = 1; frame <= 32; ++frame)
        d.Step();
    EXPECT_EQ(d.queued.size(), 1u);
    d.Step();
    EXPECT_EQ(d.queued.size(), 2u);
    // A countdown that reaches exactly 0 waits one more frame.
    for (int frame = 1; frame <= 33; ++frame)
        d.Step();
    EXPECT_EQ(d.queued.size(), 3u);
}

TEST(PercentileTest, ShareOfPeopleAboveTheValue)
{
    EXPECT_DOUBLE_EQ(PercentileOf(39.0, 39.0, 23.0), 50.0);
    EXPECT_NEAR(PercentileOf(62.0, 39.0, 23.0), 15.8655, 1e-4);
    EXPECT_NEAR(PercentileOf(16.0, 39.0, 23.0), 84.1345, 1e-4);
    EXPECT_NEAR(PercentileOf(39.0 + 2 * 23.0, 39.0, 23.0), 2.2750, 1e-4);

    LevelStats stats;
    stats.level = 3; // expected 39 s, deviation 23 s
    stats.completionSeconds = 16;
    EXPECT_EQ(CaptchaPercentile(stats), 84);
    EXPECT_EQ(CaptchaAverageTimeText(stats), "0min 39s");
    stats.level = 24; // the last row: 330 s
    EXPECT_EQ(CaptchaAverageTimeText(stats), "5min 30s");
}

TEST_F(SessionFlowTest, CaptchaCountsRobotsThenRatesTheHuman)
{
    SessionFlow& s = d.session;
    s.levelStats.level = 3;
    s.shipsLevel.level = 1;
    Enter(SessionState::Captcha);
    EXPECT_TRUE(s.IsShootingActive());
    EXPECT_TRUE(s.IsShipsOrCaptchaPlaying(true));
    EXPECT_FALSE(s.IsShipsOrCaptchaPlaying(false));
    EXPECT_EQ(s.shipsLevel.level, -1); // no control prompts at first
    EXPECT_EQ(d.Text(1), "Benchmark captcha queue");
    EXPECT_EQ(d.Text(2), "Shoot 3 red robots");
    EXPECT_EQ(d.Text(3), "Verify you're human");
    EXPECT_EQ(d.Text(6), "0min 0s - 0/3 hits");
    EXPECT_EQ(d.Text(8), "Average completion time: 0min 39s");

    // The robots text blinks in the lower line: on for 1.2 s of every 1.5 s.
    d.StepFor(1.3);
    EXPECT_FALSE(d.Shows(4, "Shoot 3 red robots"));
    d.StepFor(0.3);
    EXPECT_TRUE(d.Shows(4, "Shoot 3 red robots"));

    s.levelStats.hits = 2;
    d.StepFor(10.0);
    EXPECT_EQ(d.Text(2), "Shoot 1 red robot");
    EXPECT_EQ(d.Text(3), ""); // after 10 s the prompts come up instead
    EXPECT_EQ(s.shipsLevel.level, 2);
    EXPECT_EQ(d.Text(6), "0min 11s - 2/3 hits");

    // The last robot falls at 39 s: the expected time, so the 50th percentile.
    d.StepUntil([&] { return s.sessionTime - s.stateStart >= 39.0; });
    s.levelStats.hits = 3;
    d.queued.clear();
    d.Step();
    EXPECT_EQ(s.levelStats.completionSeconds, 39);
    EXPECT_EQ(s.shipsLevel.level, -1);
    EXPECT_EQ(d.queued, std::vector<std::int32_t>{AppCommand::PassedCaptcha});
    EXPECT_EQ(sounds.played.back(), (PlayedSound{0, 0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(d.Text(1), "Captcha completed");
    EXPECT_EQ(d.Text(4), "3 hits in 0min 39s (50th percentile)");
    EXPECT_EQ(d.Text(2), d.Text(8));

    // The mouse is released 3 s after completion, once.
    d.StepUntil([&] { return d.queued.size() > 1; });
    EXPECT_EQ(d.queued.back(), AppCommand::ReleaseMouse);
    EXPECT_GT(s.sessionTime - s.stateStart - 39.0, 3.0);
    EXPECT_LT(s.sessionTime - s.stateStart - 39.0, 3.0 + 2 * SessionDriver::Dt);
    d.StepFor(5.0);
    EXPECT_EQ(d.queued.size(), 2u);
    d.StepUntil([&] { return BlinkOn(static_cast<float>(s.sessionTime)); });
    EXPECT_EQ(d.Text(3), "Rated: Average human");

    // A shot in the captcha is counted and not used for the flow.
    EXPECT_EQ(s.OnFireClick(), 0);
    EXPECT_EQ(s.levelStats.shots, 1);
}

TEST_F(SessionFlowTest, EngineProgressLinesMoveThePhaseAndReachTheConsole)
{
    const struct
    {
        const char* line;
        bool fullRun;
        SessionState state;
        std::vector<std::int32_t> codes;
        Lines lines;
    } cases[] = {
        {"INFO: Starting CPU tests",
         true,
         SessionState::CPU,
         {AppCommand::StartCPUBench},
         {{10, "Starting CPU tests"}}},
        {"Starting RAM tests",
         true,
         SessionState::RAM,
         {AppCommand::StartRAMBench},
         {{10, "Starting RAM tests"}}},
        {"INFO: Starting drive tests",
         false,
         SessionState::SSD,
         {AppCommand::StartSSDBench},
         {{10, "Starting drive tests"}}},
        {"INFO: Starting GPU Benchmarks",
         true,
         SessionState::GPU,
         {AppCommand::StartGPUBench},
         {{10, "Starting GPU Benchmarks"}}},
        {"INFO: Starting GPU Benchmarks after Starting CPU tests",
         true,
         SessionState::CPU,
         {AppCommand::StartCPUBench},
         {{10, "Starting GPU Benchmarks after Starting CPU tests"}}},
        {"INFO: Waiting for secondary benchmarks",
         true,
         SessionState::Launch,
         {AppCommand::SwitchToCubes},
         {{10, "Waiting for secondary benchmarks"}}},
        {"INFO: Waiting for secondary benchmarks", false, SessionState::Launch, {}, {}},
        {"CPU: Intel(R) Core(TM) i7", true, SessionState::Launch, {}, {{10, "CPU: Intel(R) Core(TM) i7"}}},
        {"B: INFO: kept", true, SessionState::Launch, {}, {{10, "B: INFO: kept"}}},
        {"starting cpu tests", true, SessionState::Launch, {}, {{10, "starting cpu tests"}}},
    };
    for (const auto& c : cases)
    {
        SessionDriver driver;
        BenchSelection = {true, false, true, true};
        if (c.fullRun) SelectAllBenchmarks();
        driver.session.SetState(SessionState::Launch);
        driver.session.stateChanged = false;
        driver.session.OnEngineLine(c.line);
        EXPECT_EQ(driver.session.state, c.state) << c.line;
        EXPECT_EQ(driver.session.commandQueue, c.codes) << c.line;
        EXPECT_EQ(driver.session.statusLines, c.lines) << c.line;
        EXPECT_EQ(driver.session.stateChanged, c.state != SessionState::Launch) << c.line;
    }
}

TEST_F(SessionFlowTest, ACaptchaDoneInItsFirstSecondScoresOnce)
{
    // Completed within a second, the completion time is 0 s: the scoring branch
    // must still run only once (one pass, one sound, one score).
    SessionFlow& s = d.session;
    s.levelStats.level = 2;
    Enter(SessionState::Captcha);
    s.levelStats.hits = 2;
    d.queued.clear();
    sounds.played.clear();
    d.StepFor(0.5);
    EXPECT_EQ(s.levelStats.completionSeconds, 0);
    EXPECT_TRUE(s.captchaScored);
    EXPECT_EQ(std::count(d.queued.begin(), d.queued.end(), AppCommand::PassedCaptcha), 1);
    EXPECT_EQ(std::count_if(sounds.played.begin(), sounds.played.end(), [](const PlayedSound& p) { return p.entry == 0; }),
              1);
    EXPECT_EQ(d.Text(1), "Captcha completed");
    // Entering the captcha again starts a new score.
    s.levelStats.Reset(2);
    Enter(SessionState::Captcha);
    EXPECT_FALSE(s.captchaScored);
}

TEST_F(SessionFlowTest, ARefusedLoginIsTriedAgainWhenItsReasonAllowsElseTheWaitEndsAtOnce)
{
    NetClient = std::make_unique<QRXNetClient>();
    NetClient->credentials = GuestCredentials{7, "ABCDEFGHIJKLMNOPQRSTUV", "127.0.0.1", "Guest7", std::string(32, '0')};
    SessionFlow& s = d.session;
    d.dispatch = nullptr;
    const auto codes = [&](std::int32_t code) { return std::count(d.queued.begin(), d.queued.end(), code); };
    struct Case
    {
        std::string reason;
        bool triedAgain;
    };
    const Case cases[] = {
        {"the server holds 8 players of your address", true},
        {"the server holds 1 player of your address", true},
        {"you logged in and out too often, try again in a few seconds", true},
        {"refused", false},
        {"the server holds your credential for another address", false},
    };
    for (const SessionMode mode : {SessionMode::CubesGame, SessionMode::ShipsGame})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(ModeName(mode)) + ": " + c.reason);
            // Each game's state that runs the game-server session, as when it asks to spawn;
            // the session starts, and is given credentials.
            s.mode = mode;
            s.cubesState = CubesState::Spawning;
            s.shipsState = ShipsState::Spawning;
            s.SetNetState(NetSessionState::Start);
            d.Step();
            // A refusal of an earlier login is not this one's: the login is asked for first.
            NetClient->loginRefusal = "an earlier one";
            d.queued.clear();
            s.SetNetState(NetSessionState::ConnectingGS);
            d.Step();
            EXPECT_EQ(d.queued, std::vector<std::int32_t>{AppCommand::ConnectGS});
            EXPECT_EQ(s.netState, NetSessionState::ConnectingGS);
            const int tries = c.triedAgain ? QRXNetClient::RefusedLoginTries : 0;
            for (int refused = 1; refused <= tries + 1; ++refused)
            {
                // Login clears it; the server's refusal comes a frame later.
                NetClient->loginRefusal = c.reason;
                d.Step();
                EXPECT_TRUE(NetClient->loginRefusal.empty());
                if (refused > tries) break;
                EXPECT_TRUE(d.Shows(StatusConsole, fmt::format("Login refused: {}; trying again in 2 s ({} of {})",
                                                               c.reason, refused, tries)));
                // It waits, showing that it connects, and nothing ends the wait early.
                const double refusedAt = s.sessionTime;
                d.StepUntil([&] { return codes(AppCommand::ConnectGS) > refused; }, 3.0);
                EXPECT_EQ(codes(AppCommand::ConnectGS), refused + 1);
                EXPECT_NEAR(s.sessionTime - refusedAt, QRXNetClient::RefusedLoginWaitSeconds,
                            2 * SessionDriver::Dt);
                EXPECT_EQ(d.Text(StatusTitle), "Connecting...");
                EXPECT_EQ(codes(AppCommand::DisableGS), 0);
                EXPECT_EQ(s.netState, NetSessionState::ConnectingGS);
            }
            EXPECT_TRUE(d.Shows(StatusConsole, "Continue offline: login refused: " + c.reason));
            EXPECT_EQ(codes(AppCommand::DisableGS), 1);
            EXPECT_EQ(codes(AppCommand::ConnectGS), tries + 1);
            EXPECT_EQ(s.netState, NetSessionState::Spawning);
        }

    // A session that starts, logs in and is refused for a full address.
    const auto refusedForAFullAddress = [&]
    {
        s.SetNetState(NetSessionState::Start);
        d.Step();
        s.SetNetState(NetSessionState::ConnectingGS);
        d.Step();
        NetClient->loginRefusal = "the server holds 8 players of your address";
        d.Step();
    };

    // A login made again has a wait of its own: without an answer it times out as the
    // first does.
    refusedForAFullAddress();
    d.queued.clear();
    d.StepUntil([&] { return !d.queued.empty(); }, 3.0);
    EXPECT_EQ(d.queued, std::vector<std::int32_t>{AppCommand::ConnectGS});
    d.StepFor(SessionFlow::NetTimeoutSeconds - 0.1);
    EXPECT_EQ(s.netState, NetSessionState::ConnectingGS);
    d.StepUntil([&] { return s.netState != NetSessionState::ConnectingGS; }, 1.0);
    EXPECT_TRUE(d.Shows(StatusConsole, "Continue offline: server unreachable"));
    EXPECT_EQ(d.queued, (std::vector<std::int32_t>{AppCommand::ConnectGS, AppCommand::DisableGS}));

    // Credentials gone during the wait (a reply without them took them): new ones are
    // asked for, and the login that follows is still a try of the same session.
    refusedForAFullAddress();
    NetClient->credentials.reset();
    d.queued.clear();
    d.StepUntil([&] { return !d.queued.empty(); }, 3.0);
    EXPECT_EQ(d.queued, std::vector<std::int32_t>{AppCommand::GetCredsGW});
    EXPECT_EQ(s.netState, NetSessionState::GettingCredsGW);
    EXPECT_EQ(s.loginRetries, 1);
    // A world reset starts a new session with every try.
    s.ResetCounters();
    EXPECT_EQ(s.loginRetries, 0);
    EXPECT_FALSE(s.loginRetryAt);
    NetClient.reset();
}

// The game-server session against a server drawn at random for each login, over many
// seeds: the credentials come after 0-1 s or never; each login is refused (for a reason
// tried again or not), answered, or met with silence, after 0-0.5 s; the credentials may
// go while a refused login waits. What the session promises holds in every run:
//   - a login refused for a reason tried again, with tries left, shows the try and is made
//     again RefusedLoginWaitSeconds later (within a frame), or new credentials are asked
//     for when none are held; nothing is disabled before;
//   - any other refusal, and the one after the last try, shows "Continue offline: login
//     refused: <reason>" and disables the game server (once), and no login follows;
//   - at most 1 + RefusedLoginTries logins a session; the session ends, online or offline,
//     within the waits that bound it.
TEST_F(SessionFlowTest, RefusedLoginsAreTriedAgainABoundedNumberOfTimesOverSeededServers)
{
    NetClient = std::make_unique<QRXNetClient>();
    SessionFlow& s = d.session;
    s.mode = SessionMode::CubesGame;
    // Two of three refusals are tried again.
    const std::array<std::string, 6> reasons{"the server holds 8 players of your address",
                                             "you logged in and out too often, try again in a few seconds",
                                             "the server holds 1 player of your address",
                                             "you logged in and out too often, try again in a few seconds",
                                             "refused",
                                             "closed for maintenance"};
    constexpr double MaxDelay = 0.5;
    const double wait = QRXNetClient::RefusedLoginWaitSeconds;
    const int tries = QRXNetClient::RefusedLoginTries;
    const GuestCredentials guest{7, "ABCDEFGHIJKLMNOPQRSTUV", "127.0.0.1", "Guest7", std::string(32, '0')};
    std::map<std::string, int> outcomes;
    for (std::uint32_t seed = 1; seed <= 500; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
        const auto delay = [&](double most) { return std::uniform_real_distribution<double>(0, most)(random); };
        NetClient->credentials.reset();
        NetClient->credentialsFrozen = false;
        NetClient->loginRefusal.clear();
        // What the network does at a time: the frame's poll runs it before the update.
        std::vector<std::pair<double, std::function<void()>>> due;
        int logins = 0;
        double retryShownAt = -1.0; // a try shown, waiting for its login (-1: none)
        std::string lastRefusal;
        bool ended = false, disabled = false;
        d.dispatch = [&](std::int32_t code)
        {
            switch (code)
            {
            case AppCommand::GetCredsGW:
                if (chance(0.9))
                    due.emplace_back(s.sessionTime + delay(1.0),
                                     [&]
                                     {
                                         NetClient->credentials = guest;
                                         if (s.netState == NetSessionState::GettingCredsGW)
                                             s.SetNetState(NetSessionState::ConnectingGS);
                                     });
                break;
            case AppCommand::ConnectGS:
            {
                if (!NetClient->credentials) break;
                ++logins;
                NetClient->loginRefusal.clear();
                const double at = s.sessionTime + delay(MaxDelay);
                const double draw = delay(1.0);
                if (draw < 0.7)
                {
                    const std::string reason = reasons[std::uniform_int_distribution<std::size_t>(0, reasons.size() - 1)(random)];
                    due.emplace_back(at, [&, reason] { NetClient->loginRefusal = reason; });
                    // Credentials taken by a reply that came during the wait.
                    if (chance(0.1))
                        due.emplace_back(at + wait / 2, [&] { NetClient->credentials.reset(); });
                }
                else if (draw < 0.9)
                {
                    due.emplace_back(at,
                                     [&]
                                     {
                                         if (s.netState == NetSessionState::ConnectingGS &&
                                             !NetClient->credentialsFrozen)
                                             s.SetNetState(NetSessionState::CheckingPing);
                                     });
                }
                break;
            }
            case AppCommand::DisableGS:
                EXPECT_FALSE(disabled) << "disabled twice";
                disabled = true;
                NetClient->credentialsFrozen = true;
                break;
            case AppCommand::Spawn:
                s.SetNetState(NetSessionState::Spawned);
                break;
            default:
                break;
            }
        };
        s.cubesState = CubesState::Spawning;
        s.stateChanged = false;
        s.SetNetState(NetSessionState::Start);
        const double start = s.sessionTime;
        // The credentials' wait (1 s when they come), each refused login's (its refusal, the
        // wait, new credentials), and the last login's time-out.
        const double bound = 1.0 + tries * (MaxDelay + wait + 1.0) + SessionFlow::NetTimeoutSeconds + 0.25;
        while (!ended && s.sessionTime - start < bound + 1.0)
        {
            std::vector<std::function<void()>> now;
            std::erase_if(due,
                          [&](auto& event)
                          {
                              if (event.first > s.sessionTime) return false;
                              now.push_back(std::move(event.second));
                              return true;
                          });
            for (auto& event : now)
                event();
            if (!NetClient->loginRefusal.empty()) lastRefusal = NetClient->loginRefusal;
            const int loginsBefore = logins;
            const std::size_t queuedBefore = d.queued.size();
            d.Step();
            const std::vector<std::int32_t> frame(d.queued.begin() + static_cast<std::ptrdiff_t>(queuedBefore),
                                                  d.queued.end());
            const auto queuedNow = [&](std::int32_t code)
            { return std::find(frame.begin(), frame.end(), code) != frame.end(); };
            if (disabled)
            {
                EXPECT_FALSE(queuedNow(AppCommand::ConnectGS)) << "a login after the game server was disabled";
            }
            for (const StatusLine& line : d.lines)
            {
                if (line.kind != StatusConsole) continue;
                if (line.text.starts_with("Login refused: "))
                {
                    EXPECT_TRUE(QRXNetClient::RefusalTriedAgain(lastRefusal)) << line.text;
                    EXPECT_EQ(line.text, fmt::format("Login refused: {}; trying again in 2 s ({} of {})", lastRefusal,
                                                     s.loginRetries, tries));
                    EXPECT_FALSE(disabled);
                    retryShownAt = s.sessionTime;
                }
                else if (line.text.starts_with("Continue offline: login refused: "))
                {
                    EXPECT_EQ(line.text, "Continue offline: login refused: " + lastRefusal);
                    EXPECT_TRUE(!QRXNetClient::RefusalTriedAgain(lastRefusal) || s.loginRetries == tries)
                        << "gave up with tries left: " << line.text;
                    EXPECT_TRUE(queuedNow(AppCommand::DisableGS));
                }
            }
            if (retryShownAt >= 0 && (logins > loginsBefore || queuedNow(AppCommand::GetCredsGW)))
            {
                EXPECT_NEAR(s.sessionTime - retryShownAt, wait, 1.5 * SessionDriver::Dt);
                retryShownAt = -1.0;
            }
            if (retryShownAt >= 0)
            {
                EXPECT_LE(s.sessionTime - retryShownAt, wait + 1.5 * SessionDriver::Dt);
            }
            ended = s.netState == NetSessionState::CheckingPing || s.netState == NetSessionState::Spawned;
        }
        ASSERT_TRUE(ended) << "the session did not end in " << bound << " s";
        EXPECT_LE(s.sessionTime - start, bound);
        EXPECT_LE(logins, 1 + tries);
        EXPECT_EQ(disabled, NetClient->credentialsFrozen);
        if (s.netState == NetSessionState::CheckingPing)
        {
            EXPECT_FALSE(disabled);
        }
        outcomes[s.netState == NetSessionState::CheckingPing ? "online"
                 : disabled                                  ? "offline, disabled"
                                                             : "offline"] += 1;
        outcomes[fmt::format("{} logins", logins)] += 1;
        d.queued.clear();
    }
    // The mix reached every ending, and sessions that used every try.
    EXPECT_GT(outcomes["online"], 40);
    EXPECT_GT(outcomes["offline, disabled"], 40);
    EXPECT_GT(outcomes["offline"], 10);
    EXPECT_GT(outcomes[fmt::format("{} logins", 1 + tries)], 5);
    NetClient.reset();
}
