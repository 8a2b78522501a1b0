// One frame of Tarvoset: timing, game update, network poll, drawing, message pump,
// sleep and present, with the once-a-second statistics and the quit sequence.

#include "Core/EventTrail.h"
#include "Core/FramePacing.h"
#include "Core/KeyNames.h"
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/QRXGPUBench.h"
#include "Core/Sounds.h"
#include "Core/SystemLoad.h"
#include "Core/TarvosetMain.h"
#include "Core/World/QRXScreen.h"
#include "Flow/InterfaceState.h"
#include "Flow/SessionFlow.h"
#include "Network/NetClient.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

namespace
{
// Keys and mouse buttons of the held actions 0-10 and the click actions 0-5.
enum class MouseSource
{
    None,
    Left,
    Middle,
    Right,
    X1,
    X2,
};
struct ActionSource
{
    // Zero means that the action has no key.
    std::uint8_t key;
    MouseSource mouse;
};
// The position in the table is the action number that goes into the input block and the flags, so
// entries must not be reordered. Where an action has both a key and a button, either one triggers
// it.
constexpr std::array<ActionSource, 11> HeldActions{{{'Q', MouseSource::None},
                                                    {'E', MouseSource::None},
                                                    {'1', MouseSource::None},
                                                    {'3', MouseSource::None},
                                                    {'Z', MouseSource::None},
                                                    {'C', MouseSource::None},
                                                    {'A', MouseSource::None},
                                                    {'D', MouseSource::None},
                                                    {'S', MouseSource::X1},
                                                    {'W', MouseSource::X2},
                                                    {'X', MouseSource::Right}}};
constexpr std::array<ActionSource, 6> ClickActions{{{'S', MouseSource::X1},
                                                    {'W', MouseSource::X2},
                                                    {0, MouseSource::Left},
                                                    {'F', MouseSource::Middle},
                                                    {Vk::Back, MouseSource::None},
                                                    {'2', MouseSource::None}}};
// Points at the 'X' and right-button entry of HeldActions, the only held action that menus let
// through.
constexpr std::size_t MenuHeldAction = 10;
// Points at the left-button entry of ClickActions, the only click that menus let through.
constexpr std::size_t MenuClickAction = 2;
// The quit post waits for its request at most this many rounds of poll and sleep.
constexpr int QuitPostRounds = 49;
// Seconds; 49 rounds of it hold the exit up for about 4.9 seconds plus the time spent polling.
constexpr double QuitPostPause = 0.100;

// A click, key or wheel turn: something the interface answers (a mere pointer move
// is not).
bool IsUserAction(std::uint32_t message)
{
    return (message >= Msg::KeyDown && message <= Msg::SysKeyUp) ||
           (message >= Msg::LButtonDown && message <= Msg::XButtonUp);
}

bool MouseDown(const MouseState& state, MouseSource source)
{
    switch (source)
    {
    case MouseSource::Left:
        return state.leftButton;
    case MouseSource::Middle:
        return state.middleButton;
    case MouseSource::Right:
        return state.rightButton;
    case MouseSource::X1:
        return state.xButton1;
    case MouseSource::X2:
        return state.xButton2;
    case MouseSource::None:
        return false;
    }
    return false;
}

ButtonStateTracker::ButtonState MouseTransition(const ButtonStateTracker& tracker, MouseSource source)
{
    switch (source)
    {
    case MouseSource::Left:
        return tracker.leftButton;
    case MouseSource::Middle:
        return tracker.middleButton;
    case MouseSource::Right:
        return tracker.rightButton;
    case MouseSource::X1:
        return tracker.xButton1;
    case MouseSource::X2:
        return tracker.xButton2;
    case MouseSource::None:
        return ButtonStateTracker::UP;
    }
    return ButtonStateTracker::UP;
}
} // namespace

// Writes the same input in two forms: the block lists the numbers of the active actions, and the
// flags are arrays indexed by those numbers. Both are rebuilt from empty on every call, so nothing
// carries over from the last frame.
void SampleFrameInput(FrameInput& input, const ButtonStateTracker& mouse, const KeyboardStateTracker& keys,
                      bool menuOnly)
{
    const MouseState state = mouse.GetLastState();
    const KeyboardState keyState = keys.GetLastState();
    InputBlock& block = input.block;

    block.mouseDx = input.mouseDx = static_cast<std::int16_t>(state.x);
    block.mouseDy = input.mouseDy = static_cast<std::int16_t>(state.y);
    // Whole notches only: two WheelDelta give 2, and less than one gives 0. Menus always get 0.
    block.wheel = input.wheel = menuOnly ? 0 : static_cast<std::int8_t>(state.scrollWheelValue / WheelDelta);

    block.held.clear();
    std::fill(std::begin(input.heldFlags), std::end(input.heldFlags), false);
    for (std::size_t a = menuOnly ? MenuHeldAction : 0; a < HeldActions.size(); ++a)
    {
        const auto& source = HeldActions[a];
        if ((source.key != 0 && keyState.IsKeyDown(source.key)) || MouseDown(state, source.mouse))
        {
            input.heldFlags[a] = true;
            block.held.push_back(static_cast<std::uint8_t>(a));
        }
    }

    block.pressed.clear();
    block.released.clear();
    std::fill(std::begin(input.pressedFlags), std::end(input.pressedFlags), false);
    std::fill(std::begin(input.releasedFlags), std::end(input.releasedFlags), false);
    for (std::size_t a = 0; a < ClickActions.size(); ++a)
    {
        if (menuOnly && a != MenuClickAction) continue;
        const auto& source = ClickActions[a];
        const auto transition = MouseTransition(mouse, source.mouse);
        // Pressed and released are tested separately, because an action with a key and a button
        // can have one going down and the other coming up in the same frame.
        if ((source.key != 0 && keys.IsKeyPressed(source.key)) || transition == ButtonStateTracker::PRESSED)
        {
            input.pressedFlags[a] = true;
            block.pressed.push_back(static_cast<std::uint8_t>(a));
        }
        if ((source.key != 0 && keys.IsKeyReleased(source.key)) || transition == ButtonStateTracker::RELEASED)
        {
            input.releasedFlags[a] = true;
            block.released.push_back(static_cast<std::uint8_t>(a));
        }
    }
}

// Adds one entry to the recording and one snapshot, then empties the inputs, so a second call
// without new input records nothing. As each call adds one entry at most, dropping one from the
// front is enough to keep the limit.
void RecordFrameHistory(int playerIndex, double time)
{
    if (CurrentFrameRecord.inputs.empty()) return;
    // The state history lives outside the device objects: it and the recording
    // stay index for index together.
    RecordSnapshot(playerIndex, time);
    FrameHistory.push_back(CurrentFrameRecord);
    if (FrameHistory.size() > FrameHistoryLimit) FrameHistory.pop_front();
    CurrentFrameRecord.inputs.clear();
}

// PerSecondStep picks the phases out of this array by number, 0 being the whole frame and 7 the
// present, so the order is fixed.
std::array<double, QRXGPUBench::PhaseCount> QRXGPUBench::PhaseTimes() const
{
    return {m_frameTime,   m_ioWaitTime, m_inputTime, m_networkTime,
            m_physicsTime, m_renderTime, m_idleTime,  m_presentTime};
}

void QRXGPUBench::ClearPhaseTimes()
{
    m_frameTime = m_ioWaitTime = m_inputTime = m_networkTime = 0.0;
    m_physicsTime = m_renderTime = m_idleTime = m_presentTime = 0.0;
}

// Runs one frame and returns true only when the quit message has been handled; the rest of that
// frame is then skipped.
bool QRXGPUBench::Tick()
{
    double now = m_timing.now();
    if (!m_loop.started)
    {
        m_loop.started = true;
        // There is no earlier frame to measure from, so one is assumed FirstFrameTime ago. The
        // first dt is then that value and not zero.
        m_loop.lastPresentEnd = m_loop.lastTickTime = now - FirstFrameTime;
        m_loop.minIdleTime = DBL_MAX;
    }
    ++m_loop.totalFrames;
    const double dt = now - m_loop.lastTickTime;
    m_loop.lastTickTime = now;
    m_elapsedSeconds += dt;

    if (Cockpit) Cockpit->clock = std::round((m_elapsedSeconds - Cockpit->startTime) * 1e6) / 1e6;

    m_loop.secondAccumulator += dt;
    // dt is the length of the previous frame, so the second is closed before this frame is
    // counted. Frames and time then cover the same span.
    if (m_loop.secondAccumulator >= 1.0) PerSecondStep();
    ++m_loop.framesThisSecond;

    if (m_frameHook) m_frameHook();
    // Escape frees a captured mouse, and this frame's game update is skipped; with a
    // free mouse it asks for the system menu. The bindings used in this frame retire
    // their control hints.
    const bool escape = m_keyTracker.IsKeyPressed(Vk::Escape);
    if (escape && m_mouseCaptured)
    {
        ToggleCaptureMouse();
    }
    else
    {
        if (escape) EscapePressed = true;
        UpdateGame(*this, dt, m_elapsedSeconds);
    }
    RemoveUsedControlHints(m_frameInput.heldFlags, m_frameInput.pressedFlags);

    const double t1 = m_timing.now();
    // Counted from the end of the last present, so it takes in the per-second step and the frame
    // hook as well as the game update.
    m_physicsTime = t1 - m_loop.lastPresentEnd;
    PollNetwork();
    now = m_timing.now();
    m_networkTime = now - t1;

    const bool drawn = DrawFrame(dt, now);
    // The interface's status-line drawing takes the lines it shows; what is left (and
    // everything, headless) is taken here, so the list never grows and the console
    // lines still reach the console and the log.
    DrainStatusLines();

    const double t2 = m_timing.now();
    // Counted from t1, so the network poll is in this figure as well as in m_networkTime; the
    // phases do not simply add up to the frame time.
    m_renderTime = t2 - t1;

    const double target = FrameTargetRate(m_targetFrameRate, m_mouseCaptured, m_playbackActive,
                                          m_stressTestRunning, m_softwareRenderer);
    const double budget = PumpBudget(target, t2 - m_loop.lastPresentEnd, m_loop.lastPresentTime);

    double elapsed = 0.0;
    if (PumpMessages(budget, t2, &m_inputTime, &m_ioWaitTime, &elapsed)) return true;

    const double idle = IdleTime(elapsed, budget, !m_headless);
    m_idleTime = idle;
    m_loop.minIdleTime = std::min(m_loop.minIdleTime, idle);
    // The wait comes before Present, so a finished picture is held back until its time and shown
    // then.
    m_timing.sleep(idle, UsePreciseSleep(m_headless, m_preciseSleepDisabled, m_mouseCaptured));

    const double t3 = m_timing.now();
    if (!m_loop.presentStarted)
    {
        m_loop.presentStarted = true;
        m_loop.lastPresentStart = t3 - FirstFrameTime;
    }
    // When nothing was drawn the screen keeps its last picture, but the frame is still timed
    // below.
    if (drawn)
    {
        Present();
        ++m_loop.presentedFrames;
    }

    const double t4 = m_timing.now();
    // After the first frame lastPresentStart holds the end of the previous present, as the next
    // line sets both, so the frame time runs from one present's end to the next.
    m_frameTime = t4 - m_loop.lastPresentStart;
    m_loop.lastPresentStart = m_loop.lastPresentEnd = t4;
    m_presentTime = m_loop.lastPresentTime = t4 - t3;

    if (m_frameTime > m_loop.worstFrameTime)
    {
        m_loop.worstFrameTime = m_frameTime;
        // Copied while the phases still hold this frame's values; PerSecondStep later reports them
        // for the slowest frame.
        m_worstPhases = PhaseTimes();
    }
    // Needed on every frame, because PumpMessages adds to the input and wait times and does not
    // set them.
    ClearPhaseTimes();
    return false;
}

// True while the CPU or RAM benchmark runs. DrawFrame then spares the processor if drawing is done
// in software.
bool QRXGPUBench::EngineMeasuring() const
{
    return Session && Session->mode == SessionMode::EngineRun &&
           (Session->state == SessionState::CPU || Session->state == SessionState::RAM);
}

// Decides whether this frame is drawn, and whether the bench scene is rendered anew or its kept
// picture reused. The result tells Tick whether there is something to present.
bool QRXGPUBench::DrawFrame(double dt, double now)
{
    if (m_headless) return false;
    m_loop.sinceDrawn += dt;
    const bool worldScene =
        Session && (Session->mode == SessionMode::CubesGame || Session->mode == SessionMode::ShipsGame ||
                    Session->mode == SessionMode::Lobby ||
                    (Session->mode == SessionMode::EngineRun && Session->state == SessionState::Captcha));
    // A new state may show a new scene (another icon, another text); the kept one is
    // stale then.
    if (Session && (Session->mode != m_loop.drawnMode || Session->state != m_loop.drawnState))
    {
        m_sceneKept = false;
        m_loop.drawnMode = Session->mode;
        m_loop.drawnState = Session->state;
    }
    const bool quiet = m_softwareRenderer && !worldScene && EngineMeasuring();
    // The input flag is used up here whatever the pacer decides, so one action is reported to it
    // once.
    const DrawChoice choice = m_drawPacer.Next(now, quiet, std::exchange(m_loop.inputSeen, false), m_sceneKept);
    if (!choice.draw) return false;

    // What passed since the last drawn frame: the scene's and the interface's clocks
    // move by the time they were not drawn too.
    const double drawDt = std::exchange(m_loop.sinceDrawn, 0.0);
    if (worldScene)
    {
        RenderWorldScene(drawDt, m_elapsedSeconds);
        m_sceneKept = false;
    }
    else if (choice.scene)
    {
        RenderBenchScene(drawDt, m_elapsedSeconds);
        // A scene counts as kept only when it was rendered into an off-screen target that can be
        // copied again. World scenes are drawn each time and clear the flag.
        m_sceneKept = m_screen && m_screen->Target().id != 0;
    }
    else
    {
        RenderOverKeptScene(drawDt, m_elapsedSeconds);
    }
    return true;
}

void QRXGPUBench::RenderOverKeptScene(double dt, double elapsed)
{
    Gfx::Device* device = m_deviceResources->GetD3DDevice();
    if (!device || !m_screen->Target().id) return;
    // The kept scene is copied to the back buffer first, since the interface is then drawn over
    // it.
    device->ResolveTexture(device->BackBufferColour(), m_screen->ColourTexture());
    device->BeginPass({.target = device->BackBuffer()});
    RenderImGui(dt, elapsed);
    device->EndPass();
}

void QRXGPUBench::Present()
{
    const QRX::Result result = m_deviceResources->Present();
    // A removed or reset device ends the call quietly; every other failure is thrown.
    if (result == QRX::ResultDeviceRemoved || result == QRX::ResultDeviceReset) return;
    QRX::ThrowIfFailed(result, "Present");
}

// Closes one second of statistics: works out the rates, refreshes the texts shown on screen,
// checks the connection and the autopilot, then clears the counters for the next second.
void QRXGPUBench::PerSecondStep()
{
    // The number of raw inputs since the last step, which comes about once a second, so it is
    // taken as Hz without a division.
    m_mouseRate = m_rawInputCount - m_loop.lastRawInputCount;
    m_loop.lastRawInputCount = m_rawInputCount;
    m_maxMouseRate = std::max(m_maxMouseRate, m_mouseRate);

    const std::uint64_t sentTotal = NetClient ? NetClient->sentCount : 0;
    const std::uint64_t receivedTotal = NetClient ? NetClient->receivedCount : 0;
    const std::uint64_t sent = sentTotal - m_loop.lastSentCount;
    const std::uint64_t received = receivedTotal - m_loop.lastReceivedCount;
    m_loop.lastSentCount = sentTotal;
    m_loop.lastReceivedCount = receivedTotal;

    bool newLowest = false;
    // The first moments after ResetLowestFrame are left out, so that the hitch of a scene change
    // is not taken for the lowest rate.
    if (m_elapsedSeconds - m_statsResetTime > 1.5)
    {
        // A longer frame means a lower rate, so the record is broken by a larger time.
        newLowest = m_loop.worstFrameTime > m_lowestFrameTime;
        // The first value fills the whole graph, which then starts as a level line and not as a
        // climb from nothing.
        const int pushes = m_fpsSeries.Empty() ? PerfGraphSeries::Capacity : 1;
        for (int i = 0; i < pushes; ++i)
        {
            m_fpsSeries.Push(static_cast<double>(RoundedRate(m_worstPhases[0])));
            for (int s = 0; s < PhaseCount; ++s)
                m_timerSeries[static_cast<std::size_t>(s)].Push(m_worstPhases[static_cast<std::size_t>(s)]);
        }
    }

    if (!(Session && Session->mode == SessionMode::EngineRun && Session->state == SessionState::RunningPrebench))
        SampleSystemLoad();

    const auto ms = [](double seconds) { return seconds * 1000.0; };
    std::snprintf(m_timingText, sizeof m_timingText,
                  "s%.0f iw:%.1f io:%.1f n:%.1f ph:%.2f r:%.2f pr:%.1f id:%.1f ft:%.1f", m_elapsedSeconds,
                  ms(m_worstPhases[1]), ms(m_worstPhases[2]), ms(m_worstPhases[3]), ms(m_worstPhases[4]),
                  ms(m_worstPhases[5]), ms(m_worstPhases[7]), ms(std::max(m_worstPhases[6], 0.0)),
                  ms(m_worstPhases[0]));

    if (newLowest)
    {
        // Stored before m_fpsText is built below, so that the text already shows the new lowest
        // rate.
        m_lowestFrameTime = m_loop.worstFrameTime;
        AppLogConsole.AppendLine("Lowest fps:%.0f %s", SafeReciprocal(m_loop.worstFrameTime), m_timingText);
    }

    // The rate of the slowest frame alone: 0.025 seconds gives 40. PassedCaptcha hands this figure
    // to the level statistics.
    m_lowFps = SafeReciprocal(m_loop.worstFrameTime);
    // Divided by the time that really passed, which is a little over a second: 120 frames in 1.004
    // seconds are 119.5 fps.
    const auto fps =
        static_cast<float>(static_cast<double>(m_loop.framesThisSecond) / m_loop.secondAccumulator);
    m_fpsText =
        fmt::format("Fps {:.0f} low {:.0f} lowest {:.0f}", fps, m_lowFps, SafeReciprocal(m_lowestFrameTime));

    // The maximum only grows, so the hint goes away for good once a single second has brought more
    // than 450 inputs.
    const std::string lowPoll = m_maxMouseRate <= 450 ? fmt::format(" (low poll <{}Hz)", 450) : "";
    std::snprintf(m_mouseText, sizeof m_mouseText, "Mouse %d Hz max %d Hz%s", m_mouseRate, m_maxMouseRate,
                  lowPoll.c_str());
    std::snprintf(m_netText, sizeof m_netText, "Net id %d send %d recv %d",
                  NetClient ? NetClient->playerId : 0, static_cast<int>(sent), static_cast<int>(received));

    m_cpuText = CpuLoadText(SystemLoadFigures);
    m_gpuText = GpuLoadText(SystemLoadFigures);
    if (Session && Session->mode == SessionMode::StressTest)
        m_stressText = StressLoadText(Session->stressState == StressState::CPU   ? 1
                                      : Session->stressState == StressState::GPU ? 2
                                                                                 : 0,
                                      SystemLoadFigures, fps);

    // Using the thrust takes the ship back from the autopilot. This is looked at only here, so it
    // can take up to about a second.
    if (Session && Session->mode == SessionMode::CubesGame &&
        Session->cubesState == CubesState::RunwayDanube && Cockpit && !Cockpit->autoPilotRoute.empty() &&
        Cockpit->state.thrustFactor != 0.0f)
    {
        // Stopped whatever the audio switch says: a route's sound must not outlive it.
        if (SoundSlots[1]) SoundSlots[1]->Stop();
        PlayClickSound();
        Cockpit->SetAutoPilotRoute(0);
        ShowConsoleText("Disengaged autopilot", true);
    }

    m_controlHintText.clear();
    if (Session && ((Session->mode == SessionMode::ShipsGame && Session->shipsState == ShipsState::Playing) ||
                    (Session->mode == SessionMode::EngineRun && Session->state == SessionState::Captcha)))
        m_controlHintText = CurrentControlHint(Session->shipsLevel.level);

    if (NetClient && NetClient->connected)
    {
        if (!NetClient->queue.CheckConnection(m_elapsedSeconds, 0.0)) ContinueOffline(*this);
    }
    else
    {
        m_netStatusText.clear();
    }

    // Zero for the worst and the largest double for the least idle time let the next frame replace
    // both.
    m_loop.worstFrameTime = 0.0;
    m_loop.minIdleTime = DBL_MAX;
    m_loop.secondAccumulator = 0.0;
    m_loop.framesThisSecond = 0;
}

// Handles the waiting messages and then samples mouse and keyboard once. Time is added to
// messageTime and waitTime, while elapsed is set to the total since startTime. Returns true only
// on quit.
bool QRXGPUBench::PumpMessages(double budget, double startTime, double* messageTime, double* waitTime,
                               double* elapsed)
{
    int frameDx = 0;
    int frameDy = 0;
    double previous = startTime;
    WindowMessage message;
    for (;;)
    {
        const bool handled = PeekWindowMessage(message);
        if (handled)
        {
            if (message.message == Msg::Quit)
            {
                RunQuitSequence();
                return true;
            }
            DispatchWindowMessage(message);
            if (IsUserAction(message.message)) m_loop.inputSeen = true;
            if (message.message == Msg::Input && m_mouse && m_mouse->GetMode() == MouseMode::Relative)
            {
                const MouseState state = m_mouse->GetState();
                // Each input message brings its own movement, so all of them are added up: 3 and
                // then 4 in one frame make 7.
                frameDx += state.x;
                frameDy += state.y;
            }
        }
        const double now = m_timing.now();
        (handled ? *messageTime : *waitTime) += now - previous;
        previous = now;
        *elapsed = now - startTime;

        // Stops at a key press so that the sampling below sees the key down. If its release were
        // handled in the same round, the press would be lost.
        if (handled && message.message == Msg::KeyDown) break;
        // While messages keep coming the budget is not looked at; it limits only the waiting on an
        // empty queue.
        if (handled) continue;
        const bool menuMode =
            !Session || Session->mode == SessionMode::EngineRun || Session->mode == SessionMode::StressTest;
        // Only a game with a captured mouse goes on polling until the budget is spent, which picks
        // up late input. In all other cases the loop ends at the first empty look and Tick sleeps
        // the rest.
        if (*elapsed > budget || m_headless || menuMode || !m_mouseCaptured) break;
    }

    if (m_mouse && m_keyboard)
    {
        MouseState state = m_mouse->GetState();
        state.x += frameDx;
        state.y += frameDy;
        // The trackers compare with their previous state, so they are updated once per frame; a
        // press or release is then reported in exactly one frame.
        m_mouseTracker.Update(state);
        m_keyTracker.Update(m_keyboard->GetState());
        const bool menuOnly =
            !Session || Session->mode == SessionMode::StressTest ||
            (Session->mode == SessionMode::EngineRun && Session->state != SessionState::Captcha);
        SampleFrameInput(m_frameInput, m_mouseTracker, m_keyTracker, menuOnly);
        // Cleared after sampling, so that a wheel turn counts once.
        m_mouse->ResetScrollWheelValue();
    }
    const double now = m_timing.now();
    *messageTime += now - previous;
    *elapsed = now - startTime;
    return false;
}

void QRXGPUBench::RunQuitSequence()
{
    // Released before the wait for the post, so a new instance need not sit through it.
    ReleaseInstanceMutex();
    // Read before Take, which sets the count back to zero.
    const int eventCount = EventTrail::EventCount();
    const bool updating =
        Session && Session->mode == SessionMode::EngineRun && Session->state == SessionState::Updating;
    LogLine("D: Quit ec:{} updating:{}", eventCount, updating);
    if (eventCount <= 0 || updating || !NetClient) return;

    SetAudioOff(true);
    nlohmann::ordered_json message = nlohmann::ordered_json::array();
    message.push_back({{"LM", EventTrail::Take()}, {"MT", "GCLog"}});
    const std::string body = "payload=" + EncodePayload(message.dump());

    // A weak pointer, so that this function does not keep the request alive itself. The strong one
    // ends with the try block, and expiry then means that the request is finished.
    std::weak_ptr<SSLHttps> pending;
    try
    {
        auto request = m_quitPostFactory(NetClient->IoContext(), this, body);
        request->Run(true);
        pending = request;
    }
    catch (const std::exception& e)
    {
        // The program is on its way out: a post that cannot even start must not keep
        // it from ending.
        LogLine("E: Quit post failed: {}", e.what());
        return;
    }

    int aliveChecks = 0;
    while (!pending.expired())
    {
        if (++aliveChecks > QuitPostRounds) break;
        try
        {
            // Tick no longer runs, so the network has to be polled here for the request to make
            // progress.
            PollNetwork();
        }
        catch (const std::exception& e)
        {
            LogLine("E: Quit post failed: {}", e.what());
            break;
        }
        m_timing.plainSleep(QuitPostPause);
    }
    // Counted in rounds of 100 ms and not read from the clock: a post that ends after three rounds
    // is logged as 300, one that is given up as 5000.
    LogLine("D: Quit post {}ms", 100 * aliveChecks);
}
