// The game modes of the session: the cubes game (also the waiting room and GPU stress
// phase of a full benchmark run), the ships game, the stress test, the lobby tutorial,
// the game-server session they share, the click handler and the scoring.

#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Flow/SessionFlow.h"
#include "Network/NetClient.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <fmt/format.h>
#include <utility>

namespace
{
// ShipsLevel::Start reads this with shipIndex, which it limits to 0..3.
constexpr std::array<std::string_view, 5> WeaponNames{"Single laser", "Twin lasers", "Triple lasers",
                                                      "Quad lasers", "Triple lasers"};

void PlayOnce(int entry)
{
    PlayWaveSound(entry, 1.0f, 0.0f, 0.0f);
}

// "<m>min <s>s" of whole seconds.
std::string MinutesSeconds(int seconds)
{
    return fmt::format("{}min {}s", seconds / 60, seconds % 60);
}

// Frame times go into the statistics as whole microseconds.
std::uint32_t WholeMicros(double seconds)
{
    // The cast drops the fraction: 0.0125 s gives 12500. The time must not be negative, and 32
    // bits hold about 4294 s.
    return static_cast<std::uint32_t>(seconds * 1000000.0);
}
} // namespace

// Starts a level with zero counts and an empty JSON object, so no key of the level before stays in
// data.
void LevelStats::Reset(std::int32_t newLevel)
{
    level = -1;
    shots = 0;
    completionSeconds = 0;
    hits = 0;
    data = nlohmann::json::object();
    level = newLevel;
}

// Copies the counters into data as they stand at this moment, so completionSeconds has to be set
// before the call and shots counted afterwards are not included. The three arguments are kept only
// as JSON values.
void LevelStats::Finish(std::int32_t lowestFps, std::int32_t explosionsStarted, std::int32_t highestMouseRate)
{
    data["LV"] = level;
    data["SF"] = shots;
    data["DU"] = completionSeconds;
    data["FL"] = lowestFps;
    data["FE"] = explosionsStarted;
    data["MH"] = highestMouseRate;
}

std::string ShipsLevelTip(std::int32_t level)
{
    switch (level)
    {
    case 0:
        return "Aimtrix ships: Benchmark your reflexes";
    case 1:
        return "Use the radar circle (bottom right) to find targets";
    case 2:
        return "Fly directly behind fast targets to reduce relative speed";
    case 3:
        return "Radar lock targets by shooting near them";
    case 4:
        return "Congratulations, you completed Aimtrix ships";
    default:
        return "Unknown Level";
    }
}

// Sets up a level, counted from 0. rateText is left alone, so the intro can still show the rate of
// the level just played. timeUp becomes false, so a replay after a timeout has to set it after
// this call for the intro to say "Out of time".
void ShipsLevel::Start(std::int32_t newLevel)
{
    level = newLevel;
    // Level 4 shares index 3 with level 3, which keeps the lookups in the name tables within
    // range.
    shipIndex = static_cast<std::uint8_t>(std::clamp(newLevel, 0, 3));
    displayNumber = static_cast<std::uint8_t>(newLevel + 1);
    score = 0;
    hits = 0;
    // Level 0 needs 25 points, level 3 needs 100.
    target = 25 * (newLevel + 1);
    cleared = false;
    title = fmt::format("{}: {}", ShipTypeNames[shipIndex], WeaponNames[shipIndex]);
    // The first level has 20 robots, more than the next two with 10 and 15; level 3 is back at 20.
    robotCount = newLevel == 0 ? 20 : 5 * (newLevel + 1);
    timeUp = false;
    tip = ShipsLevelTip(newLevel);
    finalLevel = newLevel == FinalLevel;
}

// Books one shot on the cubes in the hit counters and in the row of the current second. Colour 0
// counts as a shot without a hit; 1, 2 and 3 are red, green and blue and also bring points, a
// sound and the points popup.
void SessionFlow::AddCubeHit(int colour)
{
    assert(colour >= 0 && colour <= 3);
    // The assert vanishes in release builds, so this check is what keeps a bad colour from
    // indexing outside the counters there.
    if (colour < 0 || colour > 3) return;
    hitCounters[static_cast<std::size_t>(colour)] += 1;
    currentRow.shots += 1;
    if (colour == 0) return;

    const std::int32_t points = CubePoints[static_cast<std::size_t>(colour)];
    switch (colour)
    {
    case 1:
        currentRow.redPoints += points;
        // The master volume enters the red and green hits twice (once here, once in
        // the wave bank's play) and the blue hits once.
        PlayWaveSound(7, 1.25f * MasterVolume, -0.25f, 0.0f);
        break;
    case 2:
        currentRow.greenPoints += points;
        PlayWaveSound(7, 1.125f * MasterVolume, -0.125f, 0.0f);
        break;
    default:
        currentRow.bluePoints += points;
        PlayWaveSound(7, 1.0f, 0.0f, 0.0f);
        break;
    }
    currentRow.hits += 1;
    currentRow.pointsGained += points;
    currentRow.cumulativeScore += points;
    lastPoints = points;
    // The time of the last points also starts the popup, and a new hit restarts it.
    lastPointsTime = sessionTime;
}

// Kind 0 brings 5 points, kind 4 brings 10 and the others 1. Only kinds 1 to 3 play their sound
// here. Reaching the target just sets cleared; UpdateShips ends the level when it next runs.
void SessionFlow::AddShipsScore(int kind)
{
    const std::int32_t points = kind == 0 ? 5 : kind == 4 ? 10 : 1;
    if (kind >= 1 && kind <= 3) PlayWaveSound(7, 1.0f, 0.0f, 0.0f);
    shipsLevel.score += points;
    shipsLevel.hits += 1;
    lastPoints = points;
    lastPointsTime = sessionTime;
    // The final level is played for time only.
    if (shipsLevel.score >= shipsLevel.target && shipsLevel.displayNumber != 5) shipsLevel.cleared = true;
}

// Recomputes the score from the counters instead of keeping a total. With 5, 3 and 1 points for
// red, green and blue, one P, two R, one G and three B give 10 + 10 + 3 + 3 = 26.
int SessionFlow::CubeScore() const
{
    int score = 10 * hitCounters[5];
    for (std::size_t c = 1; c <= 3; ++c)
        score += hitCounters[c] * CubePoints[c];
    return score;
}

std::string SessionFlow::CubeScoreText() const
{
    return fmt::format("Score {}: {}P {}R {}G {}B", CubeScore(), hitCounters[5], hitCounters[1],
                       hitCounters[2], hitCounters[3]);
}

void SessionFlow::AddPointsPopup()
{
    // A time of 0 means that no popup is pending; an expired one is put back to 0 below.
    if (lastPointsTime == 0.0) return;
    const double age = sessionTime - lastPointsTime;
    // The last argument falls evenly to 0 as the popup ages: with half a second left it is 1.5.
    if (age < PointsPopupSeconds)
        Show(StatusPoints, fmt::format("+{}", lastPoints),
             static_cast<float>((PointsPopupSeconds - age) * 3.0));
    else
        lastPointsTime = 0.0;
}

// Writes one scene's figures as text under keys that start with "AX" and the scene name, such as
// "AXGameFps". A second call with the same name and map overwrites the first.
void SessionFlow::AddSceneStats(const std::string& name, const CFrametimeStats& stats,
                                std::map<std::string, std::string>& map)
{
    const std::string prefix = "AX" + name;
    const auto whole = [](float value) { return fmt::format("{}", std::lround(value)); };
    const bool timed = stats.totalMicros != 0;
    // Weighs the four low figures at 0.21125 each and the average at 0.35. The weights add up to
    // 1.195, so a perfectly even 100 fps comes out as 119.5 before rounding. Without any measured
    // time both rates are 0, which also avoids a division by zero.
    const float efps = timed ? (stats.onePercentLowFps + stats.pointOnePercentLowFps +
                                stats.onePercentLowAverageFps + stats.pointOnePercentLowAverageFps) *
                                       0.21125f +
                                   stats.fps * 0.35f
                             : 0.0f;
    // Frames over total time: 600 frames in 10,000,000 microseconds are 60 fps.
    const float fps =
        timed ? static_cast<float>(stats.frameCount) * 1000000.0f / static_cast<float>(stats.totalMicros)
              : 0.0f;
    map[prefix + "EFps"] = whole(efps);
    map[prefix + "Fps"] = whole(fps);
    map[prefix + "1DotpcLA"] = whole(stats.onePercentLowAverageFps);
    map[prefix + "Dot1pcLA"] = whole(stats.pointOnePercentLowAverageFps);
    map[prefix + "1DotpcL"] = whole(stats.onePercentLowFps);
    map[prefix + "Dot1pcL"] = whole(stats.pointOnePercentLowFps);
    map[prefix + "TotalTimeS"] = fmt::format("{:.2f}", static_cast<double>(stats.totalMicros) / 1000000.0);
}

// Runs one frame of the cubes game. The switch handles the state found at the start, so a state
// set inside it gets its turn at the next call. Spawning and despawning are left to
// UpdateNetSession, which moves this machine on when it is done.
void SessionFlow::UpdateCubes(double dt)
{
    // Reading the flag also clears it, so the entry actions below run for one frame after a state
    // change and their commands are queued once.
    const bool entered = std::exchange(stateChanged, false);
    const double e = sessionTime - stateStart;

    if (cubesState == CubesState::Playing)
    {
        frameStats.AddFrame(WholeMicros(dt));
        const auto second = static_cast<std::int32_t>(std::floor(e));
        // Closes the row of the past second and opens a new one. This happens before the switch,
        // so a row closed in the game's last frame is already in gameRows when a full run copies
        // them.
        if (second != lastWholeSecond)
        {
            currentRow.fps = static_cast<std::int32_t>(frameStats.windowWorstFps);
            lastWholeSecond = second;
            gameRows.push_back(currentRow);
            // Everything counts per second except the cumulative score, which is carried into the
            // new row.
            currentRow = CubeGameScore{.cumulativeScore = currentRow.cumulativeScore};
        }
    }
    else if (cubesState == CubesState::ExplodingCubes && fullRun)
    {
        // In a full run the stress phase is measured with the same statistics object as the game,
        // which was emptied when the game ended, so the two scenes do not mix.
        frameStats.AddFrame(WholeMicros(dt));
    }

    // While a full run waits for the engine with the mouse free, the game is optional.
    const bool waitingForRun = fullRun && !mouseCaptured;

    switch (cubesState)
    {
    case CubesState::Start:
        SetCubesState(CubesState::Spawning);
        break;
    case CubesState::CubesWaitClick:
        Show(StatusTitle, "Aimtrix cubes: Click to start");
        break;
    case CubesState::Spawning:
        // The net state has to be set before the update below, which then acts on it in the same
        // frame.
        if (entered) SetNetState(NetSessionState::Spawning);
        UpdateNetSession(dt);
        break;
    case CubesState::Spawned:
        SetCubesState(CubesState::StartPlayingIn3);
        break;
    case CubesState::StartPlayingIn3:
        if (entered)
        {
            PlayOnce(2);
            Queue(AppCommand::StartCubesGame);
        }
        if (e <= CountDownSeconds)
        {
            if (waitingForRun)
            {
                Show(StatusTitle, "Benchmark your aim (optional)");
                Show(StatusSubtitle, "Waiting for drive results");
            }
            else
            {
                Show(StatusTitle, "Aimtrix cubes: Benchmark your aim");
                Show(StatusLower, "Shoot the cubes: R=5 G=3 B=1");
            }
        }
        else
        {
            SetCubesState(CubesState::Playing);
        }
        break;
    case CubesState::Playing:
    {
        if (entered) Queue(AppCommand::ResetLowestFrame);
        // Seconds left; once negative, the code after the if block ends the game in that frame.
        const double r = CubesGameSeconds - e;
        if (r >= 0.0)
        {
            Show(StatusBottom, fmt::format("Score: {}", CubeScore()));
            if (waitingForRun)
            {
                Show(StatusTitle, "Benchmark your aim (optional)");
                Show(StatusSubtitle, "Waiting for drive results");
            }
            else
            {
                // Rounded up, so the display shows 1 until the time is really over.
                Show(StatusTitle, fmt::format("{}", static_cast<int>(std::ceil(r))));
                Show(StatusSubtitle, "Shoot the cubes");
            }
            AddPointsPopup();
            break;
        }
        // Kept as text because the stress phase still shows it after the game.
        lastGameText = CubeScoreText();
        Show(StatusConsole, lastGameText);
        if (!scoreHistory.empty()) scoreHistory += " | ";
        scoreHistory += lastGameText;
        if (fullRun)
        {
            // The rows and figures are saved before frameStats is emptied a few lines on.
            uploadedGameRows = gameRows;
            AddSceneStats("Game", frameStats, gameSceneMap);
            Queue(AppCommand::PopulateHardwareInfo);
        }
        frameStats.Reset();
        PlayOnce(0);
        SetCubesState(CubesState::Despawning);
        break;
    }
    case CubesState::Despawning:
        if (entered) SetNetState(NetSessionState::Despawning);
        UpdateNetSession(dt);
        break;
    case CubesState::Despawned:
        SetCubesState(CubesState::ExplodingCubes);
        break;
    case CubesState::ExplodingCubes:
        if (entered) Queue(AppCommand::StartExplodingCubes);
        if (e <= StressPhaseSeconds)
        {
            if (waitingForRun)
            {
                Show(StatusTitle, "Stress testing GPU");
            }
            else
            {
                Show(StatusTitle, "Tip: shoot the reds and greens first");
                Show(StatusLower, "Game Over");
                Show(StatusBottom, lastGameText);
            }
            break;
        }
        if (fullRun)
        {
            // Cleared before the results go out, so this block runs once per full run. The bench
            // figures are entered first, so that they are in the map when SubmitResults is called.
            fullRun = false;
            AddSceneStats("Bench", frameStats, benchSceneMap);
            SubmitResults();
        }
        SetCubesState(CubesState::RunwayDanube);
        Queue(AppCommand::EndExplodingCubes);
        break;
    case CubesState::RunwayDanube:
        Show(StatusBottom, CubeScoreText());
        // The flag makes the sound and the release of the mouse happen once, in the first frame
        // that finds a result link.
        if (!resultsNoticeGiven && !resultLink.empty())
        {
            PlayClickSound();
            Queue(AppCommand::ReleaseMouse);
            resultsNoticeGiven = true;
        }
        // The order decides which title wins: a captured mouse comes before a running launcher,
        // then a finished result, then a failure. With none of these no title is shown.
        if (mouseCaptured)
        {
            Show(StatusTitle, "Click to restart Aimtrix");
        }
        else if (launcher.running)
        {
            Show(StatusTitle, "Benchmark your aim (optional)");
            Show(StatusSubtitle, "Waiting for drive results");
        }
        else if (!resultLink.empty())
        {
            Show(StatusTitle, "Benchmarks complete");
        }
        else if (!launcher.failure.empty())
        {
            Show(StatusTitle, "Benchmarks failed");
            Show(StatusSubtitle, launcher.failure);
        }
        break;
    case CubesState::ShipsDisconnected:
        if (e <= ShipsDisconnectedSeconds)
        {
            Show(StatusTitle, "Disconnected from Aimtrix ships");
            Show(StatusBottom, fmt::format("{}", static_cast<int>(std::ceil(ShipsDisconnectedSeconds - e))));
        }
        else
        {
            SetCubesState(CubesState::RunwayDanube);
        }
        break;
    }
}

// Runs one frame of the ships game, built like UpdateCubes: entry actions run once, and
// UpdateNetSession does the spawning. A level goes from its intro through spawning, countdown,
// play and despawning; at the end a queued command decides what follows.
void SessionFlow::UpdateShips(double dt)
{
    const bool entered = std::exchange(stateChanged, false);
    const double e = sessionTime - stateStart;
    ShipsLevel& level = shipsLevel;

    switch (shipsState)
    {
    case ShipsState::Start:
        SetShipsState(ShipsState::LevelIntro);
        break;
    case ShipsState::Spawning:
        if (entered) SetNetState(NetSessionState::Spawning);
        UpdateNetSession(dt);
        break;
    case ShipsState::Spawned:
        SetShipsState(ShipsState::StartPlayingIn3);
        break;
    case ShipsState::StartPlayingIn3:
        if (entered)
        {
            PlayOnce(2);
            Queue(AppCommand::StartShipsGame);
        }
        if (e <= CountDownSeconds)
        {
            // Counts ships at 5 points each: a target of 25 reads "Shoot 5 Ships".
            Show(StatusTitle, fmt::format("Shoot {} Ships", level.target / 5));
            Show(StatusSubtitle, "Aimtrix ships: Benchmark your reflexes");
        }
        else
        {
            SetShipsState(ShipsState::Playing);
        }
        break;
    case ShipsState::Playing:
    {
        const double r = ShipsLevelSeconds - e;
        // A level ends in one of three ways: time runs out, AddShipsScore has set cleared, or the
        // player wants to leave.
        if (r >= 0.0 && !level.cleared && !shipsExit)
        {
            AddPointsPopup();
            Show(StatusSubtitle, level.tip);
            const int remaining = static_cast<int>(std::ceil(r));
            const std::string target = level.finalLevel ? "" : fmt::format(" / {}", level.target);
            // With 125 s left and 15 of 25 points this reads "2min 5s (15 / 25)"; the final level
            // shows the score without a target.
            Show(StatusTitle, fmt::format("{} ({}{})", MinutesSeconds(remaining), level.score, target));
            // The first frame of a level may come with no time gone: no rate yet.
            level.rateText = fmt::format("{:.0f} hits/min", e > 0.0 ? level.hits / e * 60.0 : 0.0);
            Show(StatusBottom, level.rateText);
            // The last half minute also gets a plain countdown in seconds.
            if (r < 30.0) Show(StatusLower, fmt::format("{}s", remaining));
            break;
        }
        // A level left on request ends without a sound.
        if (!shipsExit) PlayOnce(level.cleared ? 1 : 26);
        SetShipsState(ShipsState::Despawning);
        break;
    }
    case ShipsState::Despawning:
        if (entered) SetNetState(NetSessionState::Despawning);
        UpdateNetSession(dt);
        break;
    case ShipsState::Despawned:
        // Leaving comes before everything else, even when the level was cleared. None of the three
        // commands is guarded by entered, so the one queued here has to move the state on before
        // the next call; cleared is already false by then, and a second pass would take the
        // restart branch.
        if (shipsExit)
        {
            Queue(AppCommand::EndShipsSession);
        }
        else if (level.cleared)
        {
            level.cleared = false;
            Queue(AppCommand::LevelUp);
        }
        else
        {
            Queue(AppCommand::RestartShipsGameTimeUp);
        }
        break;
    case ShipsState::LevelIntro:
    {
        if (entered && level.finalLevel) PlayOnce(0);
        const std::string rate = " - " + level.rateText;
        std::string title;
        // A timeout is tested first, so a replayed level says so instead of "Cleared level". The
        // level index counts from 0, so after clearing the first level it is 1 and the title reads
        // "Cleared level 1" over "Level 2".
        if (level.timeUp)
            title = "Out of time" + rate;
        else if (level.finalLevel)
            title = "Congratulations, you completed ships" + rate;
        else if (level.level <= 0)
            title = "Aimtrix ships: Click to start";
        else
            title = fmt::format("Cleared level {}{}", level.level, rate);
        Show(StatusTitle, std::move(title));
        Show(StatusUpper,
             level.finalLevel ? std::string("Bonus Level") : fmt::format("Level {}", level.level + 1));
        Show(StatusBelowScene, level.title);
        // The prompt waits one second, as OnFireClick does before it accepts a click here.
        if (e >= 1.0 && BlinkOn(static_cast<float>(sessionTime)))
            Show(StatusBottom, fmt::format("Click to {}", level.timeUp ? "replay" : "continue"));
        break;
    }
    }
}

// Shows the titles of the stress test and the time since the state began. No state change happens
// here; the switch between CPU and GPU comes from elsewhere.
void SessionFlow::UpdateStress()
{
    const bool entered = std::exchange(stateChanged, false);
    const auto e = static_cast<int>(sessionTime - stateStart);
    // 3725 seconds give "1h 2min 5s".
    const std::string clock = fmt::format("{}h {}min {}s", e / 3600, e / 60 % 60, e % 60);

    switch (stressState)
    {
    case StressState::Start:
        if (entered) Queue(AppCommand::ReleaseMouse);
        Show(StatusTitle, "Stress test your CPU or GPU");
        break;
    case StressState::CPU:
        Show(StatusTitle, "CPU stress: " + clock);
        Show(StatusSubtitle, "The stress workload simulates typical gaming");
        Show(StatusBottom2, "Maximum settings could cause this app to freeze");
        Show(StatusAppStats, "");
        break;
    case StressState::GPU:
        Show(StatusTitle, "GPU stress: " + clock);
        Show(StatusSubtitle, "Control the fire simulation with your mouse");
        Show(StatusBottom2, "Left click to increase intensity");
        Show(StatusAppStats, "");
        break;
    }
}

// Shows the tutorial's hints by the time t in seconds. After 54 s the stop command is queued in
// each further call until the tutorial ends.
void SessionFlow::UpdateLobby(double t)
{
    struct Hint
    {
        double below;
        const char* text;
    };
    // Each hint holds until its limit, so the limits must rise from entry to entry.
    static constexpr std::array<Hint, 9> Hints{{
        {2, "Introducing multiplayer beta"},
        {4, "Keyboard/Mouse controls"},
        {12, "Speed: W/S or mouse wheel"},
        {19, "Roll: A/D"},
        {34, "Boost: X/C or mouse back/fwd"},
        {43, "Aim: right-click"},
        {46, "Collect power from the center of rings"},
        {49, "Shoot: left-click"},
        {52, "Ready for battle"},
    }};
    // The first limit above t wins: at 5 s that is 12, the speed hint. From 52 s on nothing
    // matches and "Engage!" is shown.
    const auto hint = std::find_if(Hints.begin(), Hints.end(), [t](const Hint& h) { return t < h.below; });
    Show(StatusBottom, hint != Hints.end() ? hint->text : "Engage!");
    Show(StatusTitle, "Multiplayer beta - tutorial");
    if (t > 54.0) Queue(AppCommand::StopTutorial);
}

// Runs one frame of the server session for the game that is spawning or despawning. The way in
// leads through credentials and login to Spawned, the way out to Despawned, and each end hands
// control back to the game in whose mode it runs. Several waits have a timeout so that a game can
// go on without a server.
void SessionFlow::UpdateNetSession(double /*dt*/)
{
    const bool entered = std::exchange(netStateChanged, false);
    const double en = sessionTime - netStateStart;
    // Measured from the last net state change, so entering a state again starts the wait afresh.
    const bool late = en > NetTimeoutSeconds;

    switch (netState)
    {
    case NetSessionState::Start:
        loginRetries = 0;
        loginRetryAt.reset();
        SetNetState(NetSessionState::GettingCredsGW);
        break;
    case NetSessionState::GettingCredsGW:
        if (entered) Queue(AppCommand::GetCredsGW);
        Show(StatusTitle, "Authenticating...");
        // No credentials in time: the login is skipped and the game spawns anyway.
        if (late) SetNetState(NetSessionState::Spawning);
        break;
    case NetSessionState::ConnectingGS:
        if (entered) Queue(AppCommand::ConnectGS);
        Show(StatusTitle, "Connecting...");
        // While a retry is pending, neither the refusal nor the timeout below is looked at.
        if (loginRetryAt)
        {
            // A refused login waits to be made again; its own wait starts with it.
            if (sessionTime < *loginRetryAt) break;
            // Setting ConnectingGS again counts as a new entry: it queues ConnectGS once more and
            // restarts the timeout.
            loginRetryAt.reset();
            // Without credentials (a reply that came meanwhile took them) new ones are asked for.
            SetNetState(NetClient && NetClient->credentials ? NetSessionState::ConnectingGS
                                                            : NetSessionState::GettingCredsGW);
        }
        // A login the server refused ends the wait at once, its reason shown.
        else if (!entered && NetClient && !NetClient->loginRefusal.empty())
        {
            // Taking the reason out of the client makes sure that one refusal is handled once. A
            // refusal that may be tried again schedules the next login until the tries are used
            // up; any other one turns the server off and goes on to spawning.
            const std::string reason = std::exchange(NetClient->loginRefusal, {});
            if (QRXNetClient::RefusalTriedAgain(reason) && loginRetries < QRXNetClient::RefusedLoginTries)
            {
                ++loginRetries;
                loginRetryAt = sessionTime + QRXNetClient::RefusedLoginWaitSeconds;
                Show(StatusConsole, fmt::format("Login refused: {}; trying again in {:.0f} s ({} of {})", reason,
                                                QRXNetClient::RefusedLoginWaitSeconds, loginRetries,
                                                QRXNetClient::RefusedLoginTries));
            }
            else
            {
                Show(StatusConsole, fmt::format("Continue offline: login refused: {}", reason));
                Queue(AppCommand::DisableGS);
                SetNetState(NetSessionState::Spawning);
            }
        }
        else if (late)
        {
            Show(StatusConsole, "Continue offline: server unreachable");
            Queue(AppCommand::DisableGS);
            SetNetState(NetSessionState::Spawning);
        }
        break;
    case NetSessionState::CheckingPing:
        Show(StatusTitle, "Checking connection...");
        // The first second gives the connection time to settle. The state is not changed here, so
        // the command is queued in each call until something else moves on.
        if (en > 1.0) Queue(AppCommand::CheckPing);
        break;
    case NetSessionState::CheckPing:
        break;
    case NetSessionState::Spawning:
        if (entered) Queue(AppCommand::Spawn);
        Show(StatusTitle, "Spawning...");
        if (mode == SessionMode::ShipsGame) Show(StatusBottom, shipsLevel.rateText);
        // After a timeout the connection is closed and the spawn asked for again, but the state
        // stays and waits for its result. Despawning differs: it goes on by itself.
        if (late)
        {
            Queue(AppCommand::DisconnectGracefullyGS);
            Queue(AppCommand::Spawn);
        }
        break;
    case NetSessionState::Spawned:
        // Passes the result to the running game, whose own update takes over from the next frame.
        if (mode == SessionMode::CubesGame) SetCubesState(CubesState::Spawned);
        if (mode == SessionMode::ShipsGame) SetShipsState(ShipsState::Spawned);
        break;
    case NetSessionState::Despawning:
        if (entered) Queue(AppCommand::Despawn);
        Show(StatusTitle, "Despawning...");
        if (late)
        {
            // A server that does not answer must not hold up the end of a game, so the state moves
            // on without its reply.
            Queue(AppCommand::DisconnectGracefullyGS);
            SetNetState(NetSessionState::Despawned);
        }
        break;
    case NetSessionState::Disconnnecting:
        // Between two ships levels the connection is kept; it is closed after a cubes game or when
        // the player leaves the ships. Either way the state passes on to Despawned in the same
        // call.
        if (mode == SessionMode::CubesGame || (mode == SessionMode::ShipsGame && shipsExit))
        {
            if (entered) Queue(AppCommand::DisconnectGS);
            Show(StatusTitle, "Disconnecting...");
        }
        SetNetState(NetSessionState::Despawned);
        break;
    case NetSessionState::Despawned:
        if (mode == SessionMode::CubesGame) SetCubesState(CubesState::Despawned);
        if (mode == SessionMode::ShipsGame) SetShipsState(ShipsState::Despawned);
        break;
    }
}

// Decides what a click on fire means outside of shooting. It returns 0 where the click changes
// nothing in the flow, as during play, and 1 where it is taken as an action.
int SessionFlow::OnFireClick()
{
    switch (mode)
    {
    case SessionMode::EngineRun:
        if (state == SessionState::Captcha)
        {
            // Every click counts as a shot in the captcha, hit or not; Finish writes the number
            // into the level's data.
            levelStats.shots += 1;
            return 0;
        }
        Queue(AppCommand::ReleaseMouse);
        return 1;
    case SessionMode::CubesGame:
        if (cubesState == CubesState::CubesWaitClick)
        {
            SetCubesState(CubesState::Start);
            return 1;
        }
        if (cubesState == CubesState::RunwayDanube)
        {
            // The state is not set here; the restart is left to the queued command.
            Queue(AppCommand::ResetWorld);
            LogLine("I: Replay Aimtrix cubes");
            return 1;
        }
        return 0;
    case SessionMode::ShipsGame:
        // The delay keeps a shot fired as the last level ended from skipping the intro.
        if (shipsState == ShipsState::LevelIntro && sessionTime - stateStart > 1.0)
        {
            // The spawning screen shows rateText, which would still be that of the level before.
            shipsLevel.rateText.clear();
            SetShipsState(ShipsState::Spawning);
            return 1;
        }
        return 0;
    case SessionMode::StressTest:
        return 0;
    case SessionMode::Lobby:
        if (lobbyState == LobbyState::Tutorial) Queue(AppCommand::StopTutorial);
        return 1;
    }
    return 0;
}
