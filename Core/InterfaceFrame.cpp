/*
 * Connects the application's state to the HUD texts and the interface windows. CreateHudText picks
 * the font and batch implementations, LayOutHudConsole places the console, and
 * DrawInterfaceWindows draws a frame from back to front. Status lines go from the session to a
 * pending list, and those of the console kind are passed on to the application's console text.
 * Apart from the frame, InstallDesktopShortcuts sets the handler through which the windows open
 * folders and the disk tool.
 */
#include "Core/InterfaceFrame.h"

#include "Core/Log.h"
#include "Core/MenuHostApp.h"
#include "Core/QRXGPUBench.h"
#include "Core/SpriteHudText.h"
#include "Core/SystemLoad.h"
#include "Core/SystemQueries.h"
#include "Flow/HudTextConsole.h"
#include "Flow/ImGuiHudText.h"
#include "Flow/InterfaceState.h"
#include "Flow/LogConsole.h"
#include "Flow/PreBenchWindow.h"
#include "Flow/SessionFlow.h"
#include "Flow/StatusLineDrawing.h"
#include "Flow/Widgets.h"
#include "Platform/Desktop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <imgui.h>

namespace
{
// A sprite font where it loaded, else the interface atlas at the font's size.
std::unique_ptr<HudFont> HudFontOf(const std::unique_ptr<Toolkit::SpriteFont>& font, Toolkit::SpriteBatch* batch,
                                   float size)
{
    if (font && batch) return std::make_unique<SpriteHudFont>(*font, *batch);
    return std::make_unique<ImGuiHudFont>(size);
}
} // namespace

OverlayFigures OverlayFiguresOf(const QRXGPUBench& app)
{
    OverlayFigures f;
    f.fpsText = app.m_fpsText;
    f.cpuText = app.m_cpuText;
    f.gpuText = app.m_gpuText;
    f.displayText = app.m_displayText;
    f.refreshRatio = app.m_refreshRatio;
    f.mouseText = app.m_mouseText;
    f.maxMouseRate = app.m_maxMouseRate;
    f.netText = app.m_netText;
    f.netStatusText = app.m_netStatusText;
    f.timingText = app.m_timingText;
    f.cpuBackgroundLoad = SystemLoadFigures.cpuUtility;
    f.gpuBackgroundLoad = SystemLoadFigures.gpuLoadTotal;
    return f;
}

void CreateHudText(QRXGPUBench& app)
{
    Toolkit::SpriteBatch* batch = app.m_spriteBatch.get();
    // The return type is spelled out because the two branches make different pointer types, which
    // a lambda cannot deduce. It is called twice, so the HUD texts and the console each own a
    // batch object.
    const auto makeBatch = [batch]() -> std::unique_ptr<HudBatch>
    {
        if (batch) return std::make_unique<SpriteHudBatch>(*batch);
        return std::make_unique<ImGuiHudBatch>();
    };
    app.m_hudText.batch = makeBatch();
    app.m_hudText.segoe18 = HudFontOf(app.m_fontSegoe18, batch, 18.0f);
    app.m_hudText.segoe24 = HudFontOf(app.m_fontSegoe24, batch, 24.0f);
    app.m_hudText.segoe30 = HudFontOf(app.m_fontSegoe30, batch, 30.0f);
    app.m_hudText.segoe36 = HudFontOf(app.m_fontSegoe36, batch, 36.0f);
    // This replaces any earlier console, so a rectangle given to that one by LayOutHudConsole has
    // to be set again.
    app.m_hudConsole = MakeHudTextConsole(makeBatch(), HudFontOf(app.m_hudConsoleFont, batch, 13.0f));
    app.m_hudConsole->textColour = {1.0f, 0.549f, 0.0f, 1.0f};
}

void LayOutHudConsole(QRXGPUBench& app)
{
    if (!app.m_hudConsole) return;
    // Its last row ends where the overlay begins: 154 pixels from the bottom would
    // put it 20 pixels into the overlay (164 high, 10 from the edge).
    const auto bottom =
        static_cast<std::int32_t>(app.m_outputHeight) - static_cast<std::int32_t>(OverlayMargin + OverlayHeight);
    // For an output of 1920 by 1080 and a line spacing of 17, bottom is 1080 - 174 = 906, top is
    // 906 - 102 = 804 and the right edge is 960.
    const auto top = bottom - static_cast<std::int32_t>(6.0f * app.m_hudConsole->LineSpacing());
    app.m_hudConsole->SetLayout({10, top, static_cast<std::int32_t>(app.m_outputWidth / 2), bottom});
}

void DrawInterfaceWindows(QRXGPUBench& app, double frameSeconds, double clockSeconds)
{
    // Status lines and the HUD console first: they lie below every window.
    if (Session) TakeStatusLines(Session->statusLines);
    const auto toConsole = [&app](const std::string& text) { app.ShowConsoleText(text, true); };
    if (app.m_hudText.Ready())
    {
        StatusLineFrame frame{static_cast<float>(app.m_outputWidth), static_cast<float>(app.m_outputHeight),
                              Session && Session->IsShipsOrCaptchaPlaying(true), app.m_stressText};
        DrawStatusLines(PendingStatusLines, *app.m_hudText.batch, app.m_hudText.Fonts(), frame, toConsole);
    }
    else
    {
        // Without fonts and batch the lines cannot be drawn, but the list is still emptied so that
        // it does not grow from frame to frame; lines of other kinds are lost. The exchange takes
        // the list before the loop, so a line added meanwhile lands in the fresh list and does not
        // disturb the iteration.
        for (const StatusLine& line : std::exchange(PendingStatusLines, {}))
            if (line.kind == StatusConsole) toConsole(line.text);
    }
    if (app.m_hudConsole) app.m_hudConsole->Draw();

    DrawOverlay(OverlayFiguresOf(app));
    // The overlay above stays visible in both cases; only the main interface is left out.
    if (app.m_mouseCaptured || app.m_playbackActive) return;

    DrawMainInterface(MenuHostOf(app), frameSeconds, clockSeconds);
}

void OpenDiskTool(const std::filesystem::path& root)
{
    const std::filesystem::path tool = Platform::FindDiskTool(root);
    if (tool.empty())
    {
        LogLine("W: Desktop shortcut {} is not available here", "diskmgmt.msc");
        return;
    }
    LogLine("I: Opening disk tool:{}", tool.string());
    if (!Platform::StartDesktopProgram(tool, {tool.filename().string()}))
    {
        // Copied at once, because the logging that follows may itself change errno.
        const int code = errno;
        LogLine("E: Open disk tool:{} failed code:{} {}", tool.string(), code, std::strerror(code));
    }
}

void InstallDesktopShortcuts()
{
    // Addresses go to the browser through OpenBrowser; of the Windows tools these
    // shortcuts name, only the disk management has a counterpart on this desktop.
    ShellOpenHandler = [](ShellTarget target, const std::string& what)
    {
        switch (target)
        {
        case ShellTarget::Folder:
            OpenFolder(what);
            break;
        case ShellTarget::DiskManagement:
            // `what` is not used here: the tool is searched for from the file system root.
            OpenDiskTool("/");
            break;
        default:
            LogLine("W: Desktop shortcut {} is not available here", what);
            break;
        }
    };
}
