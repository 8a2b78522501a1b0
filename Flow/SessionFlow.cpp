// The session object and the benchmark flow of mode EngineRun.

#include "Flow/SessionFlow.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Network/Update.h"
#include "Network/WebSession.h"

#include <cmath>
#include <fmt/format.h>
#include <utility>

std::unique_ptr<SessionFlow> Session;

namespace
{
// These tables are indexed by the numeric value of their enum, so names must stand in the order of
// the enumerators. One inserted out of place would make the log name the wrong states.
constexpr std::array<std::string_view, 11> CubesStateNames{
    "Start",      "CubesWaitClick", "Spawning",       "Spawned",      "StartPlayingIn3",  "Playing",
    "Despawning", "Despawned",      "ExplodingCubes", "RunwayDanube", "ShipsDisconnected"};
constexpr std::array<std::string_view, 8> ShipsStateNames{
    "Start", "Spawning", "Spawned", "StartPlayingIn3", "Playing", "Despawning", "Despawned", "LevelIntro"};
constexpr std::array<std::string_view, 3> StressStateNames{"Start", "CPU", "GPU"};
constexpr std::array<std::string_view, 2> LobbyStateNames{"Start", "Tutorial"};
constexpr std::array<std::string_view, 10> NetStateNames{
    "Start",    "GettingCredsGW", "ConnectingGS", "CheckingPing",   "CheckPing",
    "Spawning", "Spawned",        "Despawning",   "Disconnnecting", "Despawned"};

// A value beyond the table yields "?" instead of a read past its end. A negative one does too, as
// the cast turns it into a huge index.
template <typename Enum, std::size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, Enum value)
{
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view("?");
}

// The bound is exclusive: a row holds for times below it, starting from the bound of the row
// before.
struct BusyBarRow
{
    float below;
    const char* text;
};
constexpr std::array<BusyBarRow, 15> BusyBarRows{{
    {0.2f, "=-----"},
    {0.4f, "==----"},
    {0.6f, "===---"},
    {0.8f, "-===--"},
    {1.0f, "--===-"},
    {1.2f, "---==="},
    {1.4f, "----=="},
    {2.0f, "-----="},
    {2.2f, "----=="},
    {2.4f, "---==="},
    {2.6f, "--===-"},
    {2.8f, "-===--"},
    {3.0f, "===---"},
    {3.2f, "==----"},
    {3.6f, "=-----"},
}};
} // namespace

// The common body of the state setters. Field, flag and start time come in by reference, so the
// same code serves the mode states and the network state. Setting the state that is already
// current is not ignored: it restarts the clock and counts as a new entry.
template <typename Enum, std::size_t N>
void SessionFlow::Stamp(std::string_view machine, const std::array<std::string_view, N>& names, Enum& field,
                        Enum next, bool& changed, double& start)
{
    // Logged before the assignment below, while the field still holds the old state.
    LogLine("D: {} {} -> {}", machine, NameOf(names, field), NameOf(names, next));
    changed = true;
    start = sessionTime;
    field = next;
}

std::string_view ModeName(SessionMode mode)
{
    return NameOf(SessionModeNames, mode);
}

// Folds the time into a cycle of 3.6 seconds and picks the row for the remainder: 4.1 leaves 0.5,
// which is below 0.6 and gives "===---".
std::string BusyBar(float seconds)
{
    const auto cycle = static_cast<float>(std::fmod(static_cast<double>(seconds), 3.6));
    // NaN is below no bound and would end up as the last row. An infinite time gets here as well,
    // since fmod turns it into NaN.
    if (std::isnan(cycle)) return {};
    for (const BusyBarRow& row : BusyBarRows)
        if (cycle < row.below) return row.text;
    // A remainder that rounds up to the cycle length as a float still ends the cycle.
    return BusyBarRows.back().text;
}

// The share of a normal distribution that lies above x, in percent, so a smaller x scores higher.
// With mean 20 and deviation 5, x = 20 gives 50 and x = 15 about 84. The deviation must be above
// zero, as it is a divisor.
double PercentileOf(double x, double mean, double deviation)
{
    return (1.0 - 0.5 * std::erfc(-((x - mean) / deviation) / std::sqrt(2.0))) * 100.0;
}

std::string CaptchaAverageTimeText(const LevelStats& stats)
{
    return FormatMinSec(CaptchaKillTime(stats.level).first);
}

// Reads completionSeconds, so that has to be stored before the call. The cast drops the fraction:
// 84.1 becomes 84.
int CaptchaPercentile(const LevelStats& stats)
{
    const auto& [mean, deviation] = CaptchaKillTime(stats.level);
    return static_cast<int>(PercentileOf(stats.completionSeconds, mean, deviation));
}

SessionFlow::SessionFlow(boost::asio::io_context& io, ISSLClientHandler* handler)
    : replyHandler(handler), launcher(io, *this, InstallDirectory() + "App/RunEngine/")
{
    frameStats.Reset();
}

SessionFlow::~SessionFlow() = default;

// Advances the clock before any state runs, so elapsed times include this frame, then updates only
// the machine of the current mode. The upload is checked in every mode.
std::vector<std::int32_t> SessionFlow::RunFrame(double dt, bool captured)
{
    mouseCaptured = captured;
    sessionTime += dt;
    CheckUpload();
    switch (mode)
    {
    case SessionMode::EngineRun:
        UpdateStatus(dt);
        break;
    case SessionMode::CubesGame:
        UpdateCubes(dt);
        break;
    case SessionMode::ShipsGame:
        UpdateShips(dt);
        break;
    case SessionMode::StressTest:
        UpdateStress();
        break;
    case SessionMode::Lobby:
        if (lobbyState == LobbyState::Tutorial) UpdateLobby(sessionTime - stateStart);
        break;
    }
    // Hands over everything queued since the last call, including commands from OnEngineLine, and
    // leaves the queue empty so that none is delivered twice.
    return std::exchange(commandQueue, {});
}

// The name is looked up without a range check, so AppCommandNames needs an entry for every code
// that is queued.
void SessionFlow::Queue(AppCommand code)
{
    LogLine("D: Queue {}", AppCommandNames[static_cast<std::size_t>(code)]);
    commandQueue.push_back(code);
}

void SessionFlow::Show(std::int32_t kind, std::string text, float value)
{
    statusLines.push_back({kind, std::move(text), value});
}

void SessionFlow::SetState(SessionState next)
{
    Stamp("SessionState", SessionStateNames, state, next, stateChanged, stateStart);
}

// The machines of the five modes share stateChanged and stateStart. That works because RunFrame
// updates one mode per frame.
void SessionFlow::SetCubesState(CubesState next)
{
    Stamp("CubesState", CubesStateNames, cubesState, next, stateChanged, stateStart);
}

void SessionFlow::SetShipsState(ShipsState next)
{
    Stamp("ShipsState", ShipsStateNames, shipsState, next, stateChanged, stateStart);
}

void SessionFlow::SetStressState(StressState next)
{
    Stamp("StressState", StressStateNames, stressState, next, stateChanged, stateStart);
}

void SessionFlow::SetLobbyState(LobbyState next)
{
    Stamp("LobbyState", LobbyStateNames, lobbyState, next, stateChanged, stateStart);
}

// Has a flag and start time of its own, so a network change does not restart the clock of the
// mode's state.
void SessionFlow::SetNetState(NetSessionState next)
{
    Stamp("NetState", NetStateNames, netState, next, netStateChanged, netStateStart);
}

// Sets the fields directly, without the log lines of the setters. The mode and the commands
// already queued stay as they are.
void SessionFlow::ResetCounters()
{
    state = SessionState::Start;
    cubesState = CubesState::Start;
    shipsState = ShipsState::Start;
    stressState = StressState::Start;
    lobbyState = LobbyState::Start;
    netState = NetSessionState::Start;
    gameRows.clear();
    currentRow = {};
    frameStats.Reset();
    lastPoints = 0;
    lastPointsTime = 0.0;
    // The clock and both start times go back to zero together; a start time left behind would make
    // elapsed times negative.
    sessionTime = 0.0;
    lastWholeSecond = 0;
    stateStart = 0.0;
    netStateStart = 0.0;
    // Makes Start count as just entered on the next update.
    stateChanged = true;
    netStateChanged = true;
    loginRetries = 0;
    loginRetryAt.reset();
    hitCounters = {};
}

// Mode and state are tested together because each machine keeps its last state when another mode
// takes over.
bool SessionFlow::IsPlaying() const
{
    return (mode == SessionMode::CubesGame && cubesState == CubesState::Playing) ||
           (mode == SessionMode::ShipsGame && shipsState == ShipsState::Playing);
}

bool SessionFlow::IsShootingActive() const
{
    return mode == SessionMode::Lobby || IsPlaying() ||
           (mode == SessionMode::EngineRun && state == SessionState::Captcha);
}

bool SessionFlow::IsShipsOrCaptchaPlaying(bool withCaptcha) const
{
    return (mode == SessionMode::ShipsGame && shipsState == ShipsState::Playing) ||
           (withCaptcha && mode == SessionMode::EngineRun && state == SessionState::Captcha);
}

void SessionFlow::UpdateStatus(double dt)
{
    // Takes the flag once, so "entered" is true for a single frame per state. A SetState call in
    // the switch below raises it again, and the new state sees it on the next frame.
    const bool entered = std::exchange(stateChanged, false);
    const double e = sessionTime - stateStart;
    const auto bar = BusyBar(static_cast<float>(e));

    switch (state)
    {
    case SessionState::Start:
        SetState(SessionState::CheckVersion);
        Queue(AppCommand::CheckVersion);
        break;
    case SessionState::WaitForServer:
        if (entered)
        {
            // Drawn only on entry, so the wait does not change while it runs. Level -1 takes a
            // random time of at least 1 second; other levels take a quarter second each, at least
            // 0.5: level 20 waits 5 seconds, level 1 waits 0.5.
            const std::int32_t requirement = levelStats.level;
            serverWaitSeconds = requirement == -1 ? static_cast<float>(std::max(RandomNormal(12.0, 4.0), 1.0))
                                                  : static_cast<float>(std::max(requirement * 0.25, 0.5));
        }
        if (e < serverWaitSeconds)
        {
            Show(StatusTitle, "Waiting for server");
            Show(StatusSubtitle, bar);
            Show(StatusBottom2, bar);
        }
        else
        {
            if (levelStats.level == -1)
            {
                PlayErrorSound();
            }
            else
            {
                PlayConfirmSound();
                SelectAllBenchmarks();
            }
            Queue(AppCommand::ShowServerDialog);
        }
        break;
    case SessionState::CheckVersion:
        // Only the text changes once the time is up; the state stays CheckVersion.
        if (e < CheckVersionSeconds)
        {
            Show(StatusTitle, "Connecting");
            Show(StatusSubtitle, bar);
        }
        else
        {
            Show(StatusTitle, "Cannot connect");
            Show(StatusLower, "Restart Tarvoset to try again");
        }
        break;
    case SessionState::Updating:
        Show(StatusTitle, "Updating");
        Show(StatusSubtitle, bar);
        break;
    case SessionState::ServerUpgrading:
        Show(StatusTitle, "Server upgrade in progress");
        Show(StatusLower, "Please try again in a few minutes");
        break;
    case SessionState::AutoUpgradeFailed:
        // The exchange lets the sound play on the first frame only. ResetCounters does not clear
        // this flag, so returning to the state later stays silent.
        if (!std::exchange(upgradeFailedSoundPlayed, true)) PlayWaveSound(14, 0.5f, 0.0f, 0.0f);
        Show(StatusTitle, "Auto upgrade not possible");
        Show(StatusLower, "Please download the latest version from " + WebSession.serviceDomain);
        break;
    case SessionState::Welcome:
        if (entered) Queue(AppCommand::ReleaseMouse);
        Show(StatusTitle, "Welcome to Tarvoset");
        Show(StatusSubtitle, "Test your PC, compare results, fix issues, maximize performance");
        break;
    case SessionState::RunningPrebench:
        // A negative start makes the test below pass at once, so the first command goes out on the
        // entry frame. After that the countdown restarts at 0.5 without carrying the overshoot:
        // with frames of 0.2 seconds a command goes out every third frame, 0.6 seconds apart.
        if (entered) prebenchCountdown = -1.0;
        prebenchCountdown -= dt;
        if (prebenchCountdown < 0.0)
        {
            prebenchCountdown = 0.5;
            Queue(AppCommand::NextPrebenchFreq);
        }
        Show(StatusTitle, "PreBench running");
        Show(StatusSubtitle, "Checking PC for common problems");
        break;
    case SessionState::ShowPrebenchRes:
        if (entered) Queue(AppCommand::ReleaseMouse);
        Show(StatusTitle, "PreBench complete");
        Show(StatusSubtitle, "Boost speed, cut power usage, and reduce noise");
        break;
    case SessionState::SelectBenchmarks:
        if (entered) Queue(AppCommand::ReleaseMouse);
        Show(StatusTitle, "Launch benchmarks");
        Show(StatusSubtitle, SelectedBenchmarksLabel());
        break;
    case SessionState::Captcha:
        UpdateCaptcha(entered, e);
        break;
    case SessionState::Launch:
        // Queued on entry only; in later frames it would ask for another start. The states after
        // this one are set by OnEngineLine as the engine reports its progress.
        if (entered) Queue(AppCommand::StartEngine);
        Show(StatusTitle, "Launching benchmarks");
        break;
    case SessionState::CPU:
        Show(StatusTitle, "Benchmarking CPU");
        break;
    case SessionState::RAM:
        Show(StatusTitle, "Benchmarking RAM");
        break;
    case SessionState::SSD:
        Show(StatusTitle, "Benchmarking Drives");
        break;
    case SessionState::GPU:
        Show(StatusTitle, "Benchmarking GPU");
        break;
    case SessionState::AwaitSelectiveResults:
        Show(StatusTitle, "Processing results");
        break;
    case SessionState::ShowSelectiveResults:
        Show(StatusTitle, "Results ready");
        break;
    case SessionState::BenchmarksFailed:
        if (!std::exchange(benchmarksFailedSoundPlayed, true)) PlayWaveSound(14, 0.5f, 0.0f, 0.0f);
        Show(StatusTitle, "Benchmarks failed");
        Show(StatusLower, "Install could have been tampered with, restarting may fix the problem");
        break;
    }
}

// Runs in two phases: while hits are missing it shows the task and returns early, and from the
// frame the last hit counts it scores once and then shows the result.
void SessionFlow::UpdateCaptcha(bool entered, double e)
{
    AddPointsPopup();
    // The HUD shows the control prompts by the ships level number: none at -1.
    if (entered)
    {
        shipsLevel.level = -1;
        captchaScored = false;
    }

    const std::int32_t required = levelStats.level;
    const std::int32_t hits = levelStats.hits;
    if (hits < required)
    {
        const std::int32_t left = required - hits;
        const std::string robots = fmt::format("Shoot {} red robot{}", left, left == 1 ? "" : "s");
        Show(StatusTitle, "Benchmark captcha queue");
        Show(StatusSubtitle, robots);
        if (e < 10.0)
        {
            Show(StatusUpper, "Verify you're human");
            if (BlinkOn(static_cast<float>(sessionTime))) Show(StatusLower, robots);
        }
        else
        {
            // After ten seconds without success the level number leaves -1, which brings up the
            // control prompts in place of the blinking text.
            shipsLevel.level = 2;
        }
        Show(StatusBottom, fmt::format("{} - {}/{} hits", FormatMinSec(e), hits, required));
        Show(StatusBottom2, fmt::format("Average completion time: {}", CaptchaAverageTimeText(levelStats)));
        return;
    }

    // The flag keeps the scoring to one frame. Within it, completionSeconds must be stored before
    // CaptchaPercentile reads it, and the rank needs the percentile.
    if (!captchaScored)
    {
        captchaScored = true;
        PlayWaveSound(0, 1.0f, 0.0f, 0.0f);
        shipsLevel.level = -1;
        levelStats.completionSeconds = static_cast<std::int32_t>(e);
        Queue(AppCommand::PassedCaptcha);
        captchaPercentile = CaptchaPercentile(levelStats);
        captchaRank = RankName(captchaPercentile);
        captchaReleasePending = true;
    }
    // Leaves the result on screen before the mouse is released. The stored time has lost its
    // fraction, so the pause is between 2 and 3 seconds: passing at 12.7 stores 12 and releases
    // just after 15.
    if (captchaReleasePending && e - levelStats.completionSeconds > 3.0)
    {
        Queue(AppCommand::ReleaseMouse);
        captchaReleasePending = false;
    }
    Show(StatusTitle, "Captcha completed");
    if (BlinkOn(static_cast<float>(sessionTime)))
        Show(StatusUpper, fmt::format("Rated: {} human", captchaRank));
    Show(StatusLower,
         fmt::format("{} hits in {} ({}{} percentile)", required, FormatMinSec(levelStats.completionSeconds),
                     captchaPercentile, OrdinalSuffix(captchaPercentile)));
    const auto bar = BusyBar(static_cast<float>(e));
    Show(StatusSubtitle, bar);
    Show(StatusBottom2, bar);
}

// Moves the flow along by phrases found anywhere in the engine's output; the first match wins. The
// line is taken by value because it is trimmed and then moved into the status list. The waiting
// line of a partial run returns early and is not shown.
void SessionFlow::OnEngineLine(std::string line)
{
    const auto has = [&line](std::string_view text) { return line.find(text) != std::string::npos; };
    if (has("Starting CPU tests"))
    {
        SetState(SessionState::CPU);
        Queue(AppCommand::StartCPUBench);
    }
    else if (has("Starting RAM tests"))
    {
        SetState(SessionState::RAM);
        Queue(AppCommand::StartRAMBench);
    }
    else if (has("Starting drive tests"))
    {
        SetState(SessionState::SSD);
        Queue(AppCommand::StartSSDBench);
    }
    else if (has("Starting GPU Benchmarks"))
    {
        SetState(SessionState::GPU);
        Queue(AppCommand::StartGPUBench);
    }
    else if (has("Waiting for secondary benchmarks"))
    {
        // Only a full run plays the game while the engine waits; a partial run has
        // nothing to show for the line.
        if (!AllBenchmarksSelected()) return;
        Queue(AppCommand::SwitchToCubes);
    }
    // Removed only at the very start and only after the matching: "INFO: Starting CPU tests"
    // changes the state and is shown as "Starting CPU tests".
    constexpr std::string_view InfoPrefix = "INFO: ";
    if (line.starts_with(InfoPrefix)) line.erase(0, InfoPrefix.size());
    Show(StatusConsole, std::move(line));
}
