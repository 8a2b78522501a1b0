// The command dispatcher: every change of the program's mode goes through
// QRXGPUBench::RunCommands, which the game update feeds with the codes the session
// queued and the interface with single codes.

#include "Core/CpuStress.h"
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/QRXGPUBench.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Core/SystemLoad.h"
#include "Core/TextRating.h"
#include "Flow/InterfaceState.h"
#include "Flow/PreBench.h"
#include "Platform/Display.h"
#include "Flow/SessionFlow.h"
#include "Network/NetClient.h"
#include "Network/Update.h"
#include "Network/WebSession.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>

namespace
{
// Bench-scene icon modes.
enum IconMode : int
{
    IconsIdle = 0,
    IconsStress = 1,
    IconsPrebench = 2,
    IconsCpu = 3,
    IconsGpu = 4,
    IconsSsd = 5,
    IconsRam = 6,
};

// CheckPing asks for more than this number, so 15 samples still fail and the sixteenth is the
// first that can pass.
constexpr int PingSamplesNeeded = 15;
constexpr float PingLimitMs = 200.0f;
constexpr float StressPhaseEfpsLimit = 100.0f;
constexpr int PartialRunDriveExtraSeconds = 60;

void PlayCommandSound(int entry)
{
    PlayWaveSound(entry, 1.0f, 0.0f, 0.0f);
}

const char* NetworkSide()
{
    return NetClient && NetClient->connected ? "remote" : "local";
}
} // namespace

DisplayInfo DisplayInfoOf(const DisplayInfo& windowDisplay, const Display::DisplaySet& cards)
{
    // The rates are the window system's, of the display that shows the window: a
    // monitor's EDID tells its preferred mode, not the one it runs in nor its fastest.
    DisplayInfo info = windowDisplay;
    // The monitor's own name where the card's connector can be told: the one whose
    // monitor the window system names, or the only one.
    const Display::Output* match = nullptr;
    // Counts the displays on hardware adapters only; the fallback further down needs to know
    // whether there is exactly one.
    std::size_t connected = 0;
    for (const Display::DisplayRef& d : cards.displays)
    {
        if (cards.AdapterOf(d).software) continue;
        ++connected;
        const Display::Output& out = cards.Out(d);
        // An empty window-system name is never compared, or it would match an output that reports
        // no name either. The loop runs on after a match, so of two monitors with the same name
        // the later one is taken.
        if (!windowDisplay.name.empty() && out.monitorName == windowDisplay.name) match = &out;
    }
    // Without a name match, a single hardware display must be the one showing the window. With two
    // or more the choice would be a guess, so match stays null and the window system's name is
    // kept.
    if (!match && connected == 1)
        for (const Display::DisplayRef& d : cards.displays)
            if (!cards.AdapterOf(d).software) match = &cards.Out(d);
    // An output with neither manufacturer nor monitor name must not wipe out the name already in
    // info.
    if (match && !(match->manufacturer.empty() && match->monitorName.empty()))
    {
        info.name = match->manufacturer;
        // The space goes in only between two non-empty parts: "ABC" and "X27" give "ABC X27",
        // while a lone part stands without a blank at either end.
        if (!info.name.empty() && !match->monitorName.empty()) info.name += " ";
        info.name += match->monitorName;
    }
    return info;
}

DisplayInfo ReadDisplayInfo(WindowHandle window)
{
    DisplayInfo windowDisplay;
    QueryWindowDisplay(window, windowDisplay.name, windowDisplay.currentRefresh, windowDisplay.maxRefresh);
    // The DRM connectors' EDID for the name. No GL probe: the application's own
    // context is current on this thread.
    return DisplayInfoOf(windowDisplay, Display::ListDisplays({}, [](Display::SoftwareRenderer&) { return false; }));
}

// Runs the codes in order, each to its end before the next. The list is taken by value, so a
// command that runs further commands, as CheckPing does, cannot disturb this loop.
void QRXGPUBench::RunCommands(std::vector<std::int32_t> commands)
{
    for (const std::int32_t code : commands)
        RunCommand(code);
}

// Sets the mode and notes it in the event trail, nothing more. The world, the ship, the icons and
// the state within the mode are left to the caller.
void QRXGPUBench::SwitchMode(SessionMode mode)
{
    Session->mode = mode;
    EventTrail::Add(ModeName(mode));
}

// The player keeps a pointer into ShipModels, so that container must not move its elements. A type
// out of range makes at() throw before either value changes, which keeps the pointer and
// LocalShipType in step.
void QRXGPUBench::SetLocalShip(int shipType)
{
    FindPlayer(0).ship = &ShipModels.at(static_cast<std::size_t>(shipType));
    LocalShipType = static_cast<std::uint8_t>(shipType);
}

// Restarts the icon clock even when the mode stays the same. Without the icon model the call does
// nothing, so commands need not test for it.
void QRXGPUBench::SetIcons(int mode)
{
    if (!ModelBenchIcons) return;
    ModelBenchIcons->iconMode = mode;
    ModelBenchIcons->iconModeTime = 0.0;
}

// Clears the record and notes the time; PerSecondStep then ignores the worst frames until more
// than 1.5 seconds have passed since this moment.
void QRXGPUBench::ResetLowestFrame()
{
    m_lowestFrameTime = 0.0;
    m_statsResetTime = m_elapsedSeconds;
}

// Carries out one command at once on the caller's thread. Codes without a case are ignored. The
// order of the calls within a case matters, since several of them read what an earlier one has
// just set.
void QRXGPUBench::RunCommand(std::int32_t code)
{
    SessionFlow& session = *Session;
    switch (code)
    {
    case AppCommand::SwitchToEngine:
        SwitchMode(SessionMode::EngineRun);
        ResetWorld();
        SetIcons(IconsIdle);
        SelectAllBenchmarks();
        break;
    case AppCommand::SwitchToCubes:
        SwitchMode(SessionMode::CubesGame);
        ResetWorld();
        ShipsSceneActive = false;
        SetLocalShip(QRX::Gunship);
        // During a run the cubes game starts at once (from the reset's Start).
        if (!RunInProgress) session.SetCubesState(CubesState::CubesWaitClick);
        break;
    case AppCommand::SwitchToShips:
        ResetWorld();
        SwitchMode(SessionMode::ShipsGame);
        ShipsSceneActive = true;
        session.shipsLevel.Start(0);
        // The ship is read from shipsLevel, so this has to follow Start(0); LevelUp keeps the same
        // order.
        SetLocalShip(session.shipsLevel.shipIndex);
        session.SetShipsState(ShipsState::LevelIntro);
        break;
    case AppCommand::SwitchToStress:
        SwitchMode(SessionMode::StressTest);
        ResetWorld();
        BenchSelection = {true, true, false, false};
        SetIcons(IconsStress);
        break;
    case AppCommand::SwitchToLobby:
        SwitchMode(SessionMode::Lobby);
        ResetWorld();
        SetLocalShip(QRX::Gunship);
        break;
    case AppCommand::StartCPUStressTest:
        // The level becomes part of the trail code, so level 3 is noted as "StressC3".
        EventTrail::Add(fmt::format("StressC{}", CpuStressLevel));
        session.SetStressState(StressState::CPU);
        // The level is read from CpuStressLevel, not passed, so it must be set before this command
        // runs: level 3 starts 8 threads.
        StartCpuStress();
        PlayCommandSound(8);
        BenchSelection = {true, false, false, false};
        SetIcons(IconsPrebench);
        break;
    case AppCommand::StartGPUStressTest:
        EventTrail::Add(fmt::format("StressG{}", GpuStressLevel));
        session.SetStressState(StressState::GPU);
        if (Cockpit) Cockpit->Reset();
        if (ExplosionSet) ExplosionSet->StartStressExplosion(m_deviceResources.get(), GpuStressLevel);
        PlayCommandSound(8);
        break;
    case AppCommand::LaunchPrebench:
        if (Cockpit) Cockpit->Reset();
        BenchSelection = {true, false, false, false};
        SetIcons(IconsPrebench);
        // While this state holds in the EngineRun mode, PerSecondStep does not sample the system
        // load. NextPrebenchFrequency does it instead, once per step.
        session.SetState(SessionState::RunningPrebench);
        RunInProgress = true;
        ResetPreBench();
        PrebenchWindowOpen = true;
        BenchHistoryOpen = false;
        BeginLoadSample();
        break;
    case AppCommand::NextPrebenchFreq:
        NextPrebenchFrequency();
        break;
    case AppCommand::StartCaptcha:
    {
        ResetWorld();
        SelectAllBenchmarks();
        const std::int32_t level = session.levelStats.level;
        EventTrail::Add(fmt::format("CapStart{}", level));
        session.SetState(SessionState::Captcha);
        if (ExplosionSet) ExplosionSet->Reset();
        PlayCommandSound(13);
        // The ship changes at levels 10, 15 and 20: level 9 still flies the Trunkship, level 10
        // the Jetship, level 15 the Destroyer and level 20 the Battleship.
        SetLocalShip(level < 10   ? QRX::Trunkship
                     : level < 15 ? QRX::Jetship
                     : level < 20 ? QRX::Destroyer
                                  : QRX::Battleship);
        RoboshipType = RoboshipTypeForCaptcha(level);
        // The second argument is the robot count, as in StartShipsGame. It is 25 up to level 14
        // and the level's own number from 15 on, so level 20 has 20 robots.
        ResetRoboships(true, level < 15 ? 25 : level);
        SetCaptureMouse(true);
        break;
    }
    case AppCommand::PassedCaptcha:
    {
        LevelStats& stats = session.levelStats;
        // Finish comes before the score is built, because hits and completion time are read from
        // stats below. m_lowFps is PerSecondStep's latest figure, rounded with halves away from
        // zero: 59.5 is passed as 60.
        stats.Finish(static_cast<std::int32_t>(std::lround(m_lowFps)),
                     ExplosionSet ? ExplosionSet->started : 0, m_maxMouseRate);
        ResetRoboships(false);
        const auto& [mean, deviation] = CaptchaKillTime(stats.level);
        CaptchaScore = {stats.hits, stats.completionSeconds, true, mean, deviation};
        break;
    }
    case AppCommand::FullScreen:
        // OnToggleFullScreen flips the mode, so the test is needed to keep a repeated command from
        // leaving full screen again.
        if (!m_fullScreen) OnToggleFullScreen();
        break;
    case AppCommand::CaptureMouse:
        SetCaptureMouse(true);
        break;
    case AppCommand::ReleaseMouse:
        SetCaptureMouse(false);
        break;
    case AppCommand::ResetLowestFrame:
        ResetLowestFrame();
        break;
    case AppCommand::ResetWorld:
        ResetWorld();
        break;
    case AppCommand::StartEngine:
        StartEngine();
        break;
    case AppCommand::StartCPUBench:
        // This and the next bench commands change only the icons; the launcher itself is set going
        // in StartEngine.
        SetIcons(IconsCpu);
        break;
    case AppCommand::StartRAMBench:
        SetIcons(IconsRam);
        break;
    case AppCommand::StartSSDBench:
        SetIcons(IconsSsd);
        break;
    case AppCommand::StartGPUBench:
        SetIcons(IconsGpu);
        break;
    case AppCommand::AwaitSelectiveResults:
        SetIcons(IconsIdle);
        break;
    case AppCommand::StartCubesGame:
        // EndExplodingCubes goes back to this same rate after its stress phase, so the two values
        // belong together.
        m_targetFrameRate = 480.0f;
        ResetLowestFrame();
        ShowConsoleText(fmt::format("Aimtrix cubes {} 2x2 cage", NetworkSide()), true);
        break;
    case AppCommand::StartShipsGame:
        ResetLowestFrame();
        // Restarts the level already reached; the robot count on the next line is read after that.
        session.shipsLevel.Start(session.shipsLevel.level);
        ResetRoboships(true, session.shipsLevel.robotCount);
        ShowConsoleText(fmt::format("Aimtrix ships {} 2x2 cage", NetworkSide()), true);
        break;
    case AppCommand::RestartShipsGameTimeUp:
        ResetWorld();
        session.shipsLevel.timeUp = true;
        ShipsRestarted = true;
        break;
    case AppCommand::EndShipsSession:
        ResetWorld();
        SwitchMode(SessionMode::CubesGame);
        session.SetCubesState(CubesState::ShipsDisconnected);
        SetLocalShip(QRX::Gunship);
        ShipsSceneActive = false;
        session.shipsExit = false;
        PlayCommandSound(0);
        break;
    case AppCommand::LevelUp:
        ResetWorld();
        session.SetShipsState(ShipsState::LevelIntro);
        session.shipsLevel.Start(session.shipsLevel.level + 1);
        SetLocalShip(session.shipsLevel.shipIndex);
        ShipsRestarted = true;
        break;
    case AppCommand::GetCredsGW:
        RequestCredentials();
        break;
    case AppCommand::ConnectGS:
        // Without credentials there is nothing to log in with: the connecting state
        // times out and the game goes on offline.
        if (!NetClient->credentials)
        {
            LogLine("W: ConnectGS skipped: no game-server credentials");
            break;
        }
        NetClient->Login(GuestCredentials(*NetClient->credentials));
        break;
    case AppCommand::CheckPing:
        CheckPing();
        break;
    case AppCommand::Spawn:
        // When connected, only the request is sent and the session state is not touched here.
        // Offline nobody would answer, so the state is set directly and the flow can go on.
        // Despawn works the same way.
        if (NetClient->connected)
            NetClient->RequestSpawn(true);
        else
            session.SetNetState(NetSessionState::Spawned);
        break;
    case AppCommand::Despawn:
        if (NetClient->connected)
            NetClient->RequestSpawn(false);
        else
            session.SetNetState(NetSessionState::Despawned);
        break;
    case AppCommand::DisconnectGS:
        NetClient->Logout();
        break;
    case AppCommand::DisconnectGracefullyGS:
        // Takes the same path as PerSecondStep does when the connection check fails.
        ContinueOffline(*this);
        break;
    case AppCommand::DisableGS:
        NetClient->credentialsFrozen = true;
        break;
    case AppCommand::StartExplodingCubes:
        StartExplodingCubes();
        break;
    case AppCommand::EndExplodingCubes:
        EndExplodingCubes();
        break;
    case AppCommand::PopulateHardwareInfo:
        CollectGameHardwareInfo(*this);
        break;
    case AppCommand::SubmitBenchmarksToGW:
        break;
    case AppCommand::StartTutorial:
        // Slot 1 is the sound that StartExplodingCubes starts with its autopilot route; it must
        // not play on into the tutorial.
        if (SoundSlots[1]) SoundSlots[1]->Stop();
        if (Cockpit)
        {
            // Route 0 disengages the autopilot, as it does in PerSecondStep.
            Cockpit->SetAutoPilotRoute(0);
            AutoPilotTime = 0.0;
        }
        SwitchMode(SessionMode::Lobby);
        session.SetLobbyState(LobbyState::Tutorial);
        if (Cockpit) Cockpit->Reset();
        StartPlayback(std::string(TutorialPath));
        break;
    case AppCommand::StopTutorial:
        NetClient->SendInfo("GuiEndTutorial");
        ResetWorld();
        SetCaptureMouse(false);
        break;
    case AppCommand::CheckVersion:
        RunUpdate(*this, false, nullptr, nullptr);
        break;
    case AppCommand::ShowServerDialog:
        session.SetState(SessionState::SelectBenchmarks);
        ServerDialogRequested = true;
        break;
    default:
        break;
    }
}

// Moves the pre-bench on by one step. From step 0, the first call only starts level 0; the next
// three each record the level that just ran and start the following one; the fifth records level 3
// and closes the run.
void QRXGPUBench::NextPrebenchFrequency()
{
    PreBenchData& data = PreBenchWindow.data;
    // Sampled before StartCpuStress replaces the workers, so that the figures belong to the step
    // that is ending.
    SampleSystemLoad();
    // The four steps are recorded once: a call after the last one only samples.
    if (data.done) return;

    const int step = data.step;
    data.progress = static_cast<float>(step + 1) * 0.25f;
    if (step > 0)
    {
        // The figures of the step that just ended (stress level step - 1).
        const auto index = static_cast<std::size_t>(step - 1);
        const SystemLoadValues& load = SystemLoadFigures;
        // What other programs use is the total less this process's share. The two figures need not
        // agree exactly, hence the floor: 40 less 25 leaves 15, but 24 less 25 gives 0 instead of
        // -1.
        const double otherCpu = std::max(0.0, static_cast<double>(load.cpuUtility - load.cpuProcessShare));
        const double otherGpu = std::max(0.0, static_cast<double>(load.gpuLoadTotal - load.gpuLoadOwn));
        // Keeps two decimals, so 4.567 GHz is stored and compared as 4.57.
        const double frequency = std::round(static_cast<double>(load.cpuBoostGHz) * 100.0) / 100.0;
        data.cpuLoadPerStep[index] = otherCpu;
        data.gpuLoadPerStep[index] = otherGpu;
        data.frequencyPerStep[index] = frequency;
        // Once a step lacks its figure the flag stays false, so a later good reading cannot hide
        // the gap. The GPU flag follows the same rule.
        data.clockKnown = data.clockKnown && load.clockKnown;
        data.gpuLoadKnown = data.gpuLoadKnown && load.gpuKnown;
        if (PreBenchReplyValues.referenceData)
        {
            data.frequency = frequency;
            // The complement is stored: a PercentileOf result of 84.2 becomes 16 after rounding.
            data.percentilePerStep[index] =
                std::round(100.0 - PercentileOf(frequency, PreBenchReplyValues.means[index],
                                                PreBenchReplyValues.deviations[index]));
        }
        // Overwritten on every recorded step, so the table left at the end is that of the last
        // one, with 8 stress threads.
        data.processTable = CollectProcessLoads(otherCpu);
    }

    if (step == 4)
    {
        CpuStressLevel = 0;
        // Returns only when every worker has ended, so neither the display query below nor the new
        // load sample runs beside them.
        StopCpuStress();
        RunInProgress = false;
        SelectAllBenchmarks();
        SetIcons(IconsIdle);
        const DisplayInfo display = ReadDisplayInfo(m_window);
        const RefreshRateCheck refresh = CheckRefreshRate(display.currentRefresh, display.maxRefresh);
        data.rows[SectionRefreshRate].pass = refresh.pass;
        data.refreshAtMaximum = refresh.pass;
        data.refreshKnown = refresh.known;
        data.refreshText = refresh.text;
        data.refreshRate = display.currentRefresh;
        data.monitorName = display.name;
        data.done = true;
        // Leaving RunningPrebench also lets PerSecondStep take its load samples again.
        Session->SetState(SessionState::ShowPrebenchRes);
        BeginLoadSample();
        return;
    }

    // Step 0 runs 1 thread and step 3 runs 8. StartCpuStress ends the previous workers first, so
    // the steps do not add up.
    CpuStressLevel = step;
    StartCpuStress();
    SetIcons(IconsCpu);
    // Rising tones for 1, 2, 4 and 8 threads.
    PlayWaveSound(13, 1.0f, static_cast<float>(step) / 3.0f - 1.0f, 0.0f);
    data.step = step + 1;
}

// Prepares and launches the selected benchmarks. Only a full selection clears the previous run's
// results and sets fullRun, which StartExplodingCubes later reads to decide whether to measure its
// phase.
void QRXGPUBench::StartEngine()
{
    SessionFlow& session = *Session;
    if (Cockpit) Cockpit->Reset();
    const bool full = AllBenchmarksSelected();
    if (full)
    {
        session.fullRun = true;
        session.resultLink.clear();
        session.resultLinkOpened = false;
        session.resultsNoticeGiven = false;
        // The previous run's document and scene figures must not go out with this one.
        session.runDocument.clear();
        session.gameSceneMap.clear();
        session.benchSceneMap.clear();
        ProgressTarget = 0.75f;
        BenchHistoryOpen = false;
        if (m_fullScreen) OnToggleFullScreen();
    }
    else
    {
        ProgressTarget = 0.99f;
    }
    RunInProgress = true;
    ProgressStartTime = -1.0f;
    ProgressLinesAtStart = static_cast<int>(AppLogConsole.LineCount());

    // expectedSeconds is indexed in this same order, so the two must be changed together.
    const std::array<bool, 4> selected{BenchSelection.cpu, BenchSelection.gpu, BenchSelection.ssd,
                                       BenchSelection.ram};
    int expected = 0;
    for (std::size_t i = 0; i < selected.size(); ++i)
        if (selected[i]) expected += session.expectedSeconds[i];
    // With 30 seconds expected for the CPU and 40 for the drive, a partial run of those two
    // expects 30 + 40 + 60 = 130.
    if (!full && BenchSelection.ssd) expected += PartialRunDriveExtraSeconds;
    ProgressExpected = expected;

    PlayCommandSound(8);
    // Launched last, when the selection, the progress figures and the cleared results are all in
    // place.
    session.launcher.Launch();
}

void QRXGPUBench::RequestCredentials()
{
    SessionFlow& session = *Session;
    // A ships game that is already connected needs no new credentials and goes straight on to
    // spawning.
    if (session.mode == SessionMode::ShipsGame && NetClient->connected)
    {
        session.SetNetState(NetSessionState::Spawning);
        return;
    }
    const std::string& cookie = WebSession.clientToken;
    // Only a token of exactly 22 characters is used. Any other length, the empty one included,
    // ends in the failed state of the EngineRun mode without a request.
    if (cookie.size() != 22)
    {
        LogLine("E: Unable to connect");
        SwitchMode(SessionMode::EngineRun);
        session.SetState(SessionState::BenchmarksFailed);
        return;
    }
    const std::string text = fmt::format("gct:{} {} {}", cookie, ModeName(session.mode),
                                         session.lastGameText.empty() ? "PreGame" : session.lastGameText);
    const std::string body = "payload=" + EncodePayload(text);
    m_credentialsRequestFactory(NetClient->IoContext(), NetClient.get(), body)->Run(true);
}

void QRXGPUBench::CheckPing()
{
    SessionFlow& session = *Session;
    QRXNetClient& client = *NetClient;
    if (!client.connected)
    {
        session.SetNetState(NetSessionState::Spawning);
        return;
    }
    const std::size_t count = client.pingCount;
    // pingCount can pass the number of stored samples, so the loop is capped here, while the test
    // below uses the uncapped count.
    const std::size_t used = std::min(count, QRXNetClient::MaxPingSamples);
    // Starting from the largest float makes an empty sample list fail the limit.
    float fastest = FLT_MAX;
    for (std::size_t i = 0; i < used; ++i)
        fastest = std::min(fastest, client.pingTimes[i]);
    // Both comparisons are strict: 16 samples with a fastest of 180 ms pass, while 15 samples at
    // 20 ms or a fastest of exactly 200 ms do not.
    const bool ok = count > PingSamplesNeeded && fastest < PingLimitMs;
    const std::string figures = fmt::format("PingOk:{} PingC:{} PingMin:{:.0f}", ok, count, fastest);
    LogLine("D: {}", figures);

    if (ok)
    {
        // The run id is what follows the last slash, so a link ending in "/ab12" gives "ab12". An
        // empty link, one without a slash or one ending in a slash gives "unknown".
        const std::size_t slash = session.resultLink.rfind('/');
        const std::string runId = slash == std::string::npos || slash + 1 == session.resultLink.size()
                                      ? "unknown"
                                      : session.resultLink.substr(slash + 1);
        client.SendInfo("StartBetaSession runId:" + runId + " " + figures);
        RunCommands({AppCommand::SwitchToShips});
        return;
    }
    // Sent before Logout, while there is still a connection to send it on.
    client.SendInfo("AbortBetaSession " + figures);
    client.Logout();
    ShowConsoleText("Continue offline: low ping", true);
    client.credentialsFrozen = true;
    session.SetNetState(NetSessionState::Spawning);
}

void QRXGPUBench::StartExplodingCubes()
{
    m_explodingCubes = true;
    if (Session->fullRun)
    {
        ShowConsoleText("Starting Aimtrix stress test", true);
        m_stressTestRunning = true;
        m_targetFrameRate = 10000.0f;
        // Starts the statistics afresh, so that EndExplodingCubes judges the frames from here on
        // and not the earlier ones.
        Session->frameStats.Reset();
    }
    if (CubeScene) CubeScene->Randomize();
    if (SoundSlots[1]) SoundSlots[1]->Play(true);
    if (Cockpit)
    {
        Cockpit->Reset();
        Cockpit->SetAutoPilotRoute(StressPhaseRoute);
        AutoPilotTime = 0.0;
    }
}

void QRXGPUBench::EndExplodingCubes()
{
    m_explodingCubes = false;
    // The flag is set only in a full run. Otherwise nothing was measured, and the explosion
    // setting and target rate stay as they are.
    if (!m_stressTestRunning) return;
    LogLine("D: Finished Aimtrix stress test");
    m_stressTestRunning = false;
    m_targetFrameRate = 480.0f;

    const CFrametimeStats& stats = Session->frameStats;
    // Weighs the average with four low-end figures, so stutter counts heavily. An fps of 100 with
    // all four lows at 80 gives 35 + 67.6 = 102.6 and passes; all five at 80 give 28 + 67.6 = 95.6
    // and fail. No frames count as 0.
    const auto efps =
        stats.frameCount == 0
            ? 0.0f
            : static_cast<float>(0.35 * stats.fps +
                                 0.21125 * (static_cast<double>(stats.onePercentLowFps) +
                                            stats.pointOnePercentLowFps + stats.onePercentLowAverageFps +
                                            stats.pointOnePercentLowAverageFps));
    if (ExplosionsEnabled && efps < StressPhaseEfpsLimit)
    {
        ExplosionsEnabled = false;
        ShowConsoleText(fmt::format("Disabled explosions: Efps:{:.0f} too low", efps), true);
    }
    else
    {
        LogLine("D: Enable explosions, Efps:{:.0f} ok", efps);
    }
}
