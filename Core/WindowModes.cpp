// The window handlers of the application object: activation, minimising, size
// changes and the title, the switch between full screen and a 1280 x 720 window, and
// the switch between a captured (hidden, relative) and a free mouse.
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/StartupTables.h"
#include "Core/WindowModes.h"
#include "Flow/SessionFlow.h"

#include <fmt/format.h>

// Stored on each entry to full screen and read on leaving; while it is empty, OnToggleFullScreen
// falls back to CentredWindowRect.
WindowRect SavedWindowRect;
std::string MonitorName;

// Works outwards from the middle: a 1920 x 1040 work area at 0,0 has its centre at 960,520, which
// puts the window at 320,160. The work area's own origin is added in, so on a second monitor the
// window stays on that monitor.
WindowRect CentredWindowRect(const WindowRect& workArea, int screenWidth, int screenHeight)
{
    int centreX = screenWidth / 2;
    int centreY = screenHeight / 2;
    if (!workArea.Empty())
    {
        centreX = workArea.x + workArea.width / 2;
        centreY = workArea.y + workArea.height / 2;
    }
    return {centreX - WindowedWidth / 2, centreY - WindowedHeight / 2, WindowedWidth, WindowedHeight};
}

std::string WindowTitleText(const std::string& gpuName, const std::string& monitor, std::uint32_t width,
                            std::uint32_t height, int currentRefresh)
{
    // Each optional part brings its own leading space, so a missing monitor name or a zero rate
    // leaves no gap in the title.
    const std::string name = monitor.empty() ? "" : " " + monitor;
    const std::string hz = currentRefresh != 0 ? fmt::format(" {} Hz", currentRefresh) : "";
    return fmt::format("Tarvoset - {}{} {}x{}{}", gpuName, name, width, height, hz);
}

void RestartElevated()
{
    // Administrator rights are not asked for on this desktop: the request is refused
    // at once and the program goes on as it was.
    LogLine("I: Request elevation");
    LogLine("I: UAC denied");
    EventTrail::Add("UAC0");
}

void QRXGPUBench::OnDeactivated()
{
    EventTrail::Add("OnDe");
    LogLine("D: OnDeactivated");
    // The capture test is needed because the call is a toggle: with the mouse already free it
    // would capture it just as the window loses activation.
    if (!m_headless && m_mouseCaptured) ToggleCaptureMouse();
}

void QRXGPUBench::OnMinimize()
{
    EventTrail::Add("OnMi");
    LogLine("D: OnMinimize");
}

void QRXGPUBench::OnUnMinimize()
{
    EventTrail::Add("OnUM");
    LogLine("D: OnUnMinimize");
}

void QRXGPUBench::OnWindowSizeChanged(int width, int height)
{
    // An unchanged size only refreshes what depends on the display, not the targets.
    const bool changed = m_deviceResources->WindowSizeChanged(width, height);
    if (changed)
    {
        CreateWindowSizeDependentResources();
        EventTrail::Add(fmt::format("OnSz{}x{}", width, height));
    }
    // Runs for an unchanged size too, since it reads the display's name and rates afresh.
    UpdateWindowTitle();
    LogLine("D: OnWindowSizeChanged ActualChange: {}", changed);
}

void QRXGPUBench::UpdateWindowTitle()
{
    const DisplayInfo info = ReadDisplayInfo(m_window);
    m_refreshRate = info.currentRefresh;
    std::string name;
    if (!info.name.empty())
    {
        // Taken once, so a later display changes the rates shown but not the name. When the
        // display reports no name, the stored one is left out as well.
        if (MonitorName.empty()) MonitorName = info.name;
        name = " " + MonitorName;
    }
    const std::string size = fmt::format(" {}x{}", m_outputWidth, m_outputHeight);
    std::string rates;
    if (info.currentRefresh != 0 && info.maxRefresh != 0)
    {
        // 60 Hz on a 144 Hz display gives about 0.417; with either rate unknown the earlier ratio
        // stays.
        m_refreshRatio = static_cast<float>(info.currentRefresh) / static_cast<float>(info.maxRefresh);
        rates = fmt::format(" {}/{} Hz", info.currentRefresh, info.maxRefresh);
    }
    m_displayText = fmt::format("VDU{}{}{}", name, size, rates);
    if (m_window)
        SetWindowTitle(m_window, WindowTitleText(GpuName, name.empty() ? "" : MonitorName, m_outputWidth,
                                                 m_outputHeight, info.currentRefresh));
}

void QRXGPUBench::OnToggleFullScreen()
{
    const bool entering = !m_fullScreen;
    EventTrail::Add(entering ? "FullScr1" : "FullScr0");
    LogLine("D: OnToggleFullScreen {}", entering);
    if (entering)
    {
        if (!IsWindowForeground(m_window)) BringWindowToFront(m_window);
        // Has to come before the switch, or the full-screen rectangle would be stored as the place
        // to return to.
        SavedWindowRect = GetWindowPlacement(m_window);
        SetWindowFullScreen(m_window, true);
        m_fullScreen = true;
        // The frame statistics start anew, so frames timed in the window do not mix with those of
        // full screen.
        m_lowestFrameTime = 0.0;
        m_statsResetTime = m_elapsedSeconds;
        return;
    }
    WindowRect rect = SavedWindowRect;
    if (rect.Empty())
    {
        int screenWidth = 0, screenHeight = 0;
        GetScreenSize(screenWidth, screenHeight);
        rect = CentredWindowRect(GetWorkArea(m_window), screenWidth, screenHeight);
    }
    SetWindowFullScreen(m_window, false);
    ShowAppWindow(m_window, ShowCommand::Show);
    MoveAppWindow(m_window, rect.x, rect.y, rect.width, rect.height);
    m_fullScreen = false;
    // Leaving full screen frees the mouse; entering it leaves the capture as it was.
    SetCaptureMouse(false);
}

void QRXGPUBench::SetFullScreen(bool on)
{
    if (on != m_fullScreen) OnToggleFullScreen();
}

void QRXGPUBench::SetCaptureMouse(bool on)
{
    if (on != m_mouseCaptured) ToggleCaptureMouse();
}

void QRXGPUBench::CentreCursor()
{
    int width = 0, height = 0;
    GetClientSize(m_window, width, height);
    WarpCursor(m_window, width / 2, height / 2);
}

void QRXGPUBench::ToggleCaptureMouse()
{
    const bool capturing = !m_mouseCaptured;
    EventTrail::Add(capturing ? "MouCap1" : "MouCap0");
    LogLine("D: ToggleCaptureMouse {}", capturing);

    // The sound follows the mouse only where the mouse plays: the games and the captcha.
    if (Session && Session->mode != SessionMode::StressTest &&
        !(Session->mode == SessionMode::EngineRun && Session->state != SessionState::Captcha))
        SetAudioOff(!capturing);

    if (!capturing)
    {
        // Centred before it is shown, so the cursor reappears in the middle of the window.
        CentreCursor();
        if (m_mouse)
        {
            m_mouse->SetMode(MouseMode::Absolute);
            m_mouse->ProcessMessage(0, 0, 0);
        }
        m_mouseCaptured = false;
        ShowMouseCursor(true);
        return;
    }
    // The window comes to the front and takes the focus, then the cursor is centred and a mouse
    // move to the same point (640,360 for 1280 x 720) is sent, all before the mouse object turns
    // relative.
    BringWindowToFront(m_window);
    FocusWindow(m_window);
    CentreCursor();
    int width = 0, height = 0;
    GetClientSize(m_window, width, height);
    SendWindowMessage(m_window, Msg::MouseMove, 0,
                      MakeLong(static_cast<std::uint16_t>(width / 2), static_cast<std::uint16_t>(height / 2)));
    if (m_mouse)
    {
        // The empty messages carry no input; they give the mouse object a pass before and after
        // the mode change, without waiting for the next window message.
        m_mouse->ProcessMessage(0, 0, 0);
        m_mouse->SetMode(MouseMode::Relative);
        m_mouse->ProcessMessage(0, 0, 0);
    }
    m_playbackActive = false;
    m_playbackRunning = false;
    m_mouseCaptured = true;
    ShowMouseCursor(false);
    m_lowestFrameTime = 0.0;
    m_statsResetTime = m_elapsedSeconds;
}
