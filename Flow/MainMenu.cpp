/*
 * Draws the main menu window and the windows around it, frame by frame, and turns clicks into
 * commands. DrawMainInterface is the entry: without a Session it returns at once, otherwise it
 * draws the menu bar, the buttons for the session's mode and state, and then the windows whose
 * flags are set. Clicks act through the MenuHost, through session.SetState or through the shared
 * interface flags, which later parts of the same frame already see. ConfirmDialog holds one
 * pending question at a time and is drawn last.
 */
#include "Flow/MainMenu.h"

#include "Core/Assets.h"
#include "Core/CpuStress.h"
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/Sounds.h"
#include "Core/TextRating.h"
#include "Flow/CaptchaWindow.h"
#include "Flow/ControlsWindow.h"
#include "Flow/IconGlyphs.h"
#include "Flow/InterfaceState.h"
#include "Flow/LogConsole.h"
#include "Flow/Overlay.h"
#include "Flow/PreBench.h"
#include "Flow/RunHistoryWindow.h"
#include "Flow/Widgets.h"
#include "Network/Browser.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <optional>
#include <utility>

namespace
{
namespace Glyph = MenuIcon;

constexpr const char* SystemMenuPopup = "system_menu_popup";
constexpr const char* CreditsFile = "Media/OpenSourceCredits/SpecialThanks.txt";

// The state of the one confirmation dialog.
struct ConfirmState
{
    // A non-empty action is what marks the dialog as active: Open refuses while it is set and Draw
    // returns when it is empty.
    std::string action;
    std::function<void()> callback;
    // Open may be called inside another window or popup, where ImGui would build a different popup
    // id, so the actual OpenPopup waits for Draw.
    bool openRequested = false;
};
ConfirmState Confirm;

std::optional<std::string> Credits;

bool InEngineRun(const SessionFlow& s)
{
    return s.mode == SessionMode::EngineRun;
}

// Mode item of the "Pro" menu: ticked in its mode, enabled outside it and unlocked.
bool ModeItem(const char* label, SessionMode itemMode, SessionMode current)
{
    const bool in = current == itemMode;
    return ImGui::MenuItem(label, nullptr, in, !in && !ModeItemsLocked());
}

void DrawMenuBar(MenuHost& host, SessionFlow& session)
{
    if (!ImGui::BeginMenuBar()) return;
    const bool open = ImGui::BeginMenu(fmt::format("{}  Pro", Glyph::Menu).c_str());
    // Compared with the previous frame, so an opening is logged once and not in each frame the
    // menu stays open.
    if (open && !ProMenuWasOpen) EventTrail::Add("TPM");
    ProMenuWasOpen = open;
    if (open)
    {
        // The choice is carried out after EndMenu, so the items below still see the mode the menu
        // was drawn for.
        std::optional<std::int32_t> chosen;
        if (ImGui::BeginMenu("Mode"))
        {
            if (ModeItem("Bench", SessionMode::EngineRun, session.mode)) chosen = AppCommand::SwitchToEngine;
            if (ModeItem("Stress", SessionMode::StressTest, session.mode)) chosen = AppCommand::SwitchToStress;
            if (ModeItem("Cubes", SessionMode::CubesGame, session.mode)) chosen = AppCommand::SwitchToCubes;
            if (ModeItem("Ships", SessionMode::ShipsGame, session.mode)) chosen = AppCommand::SwitchToShips;
            ImGui::EndMenu();
        }
        if (ImGui::MenuItem("Stats", nullptr, &StatsWindowOpen)) EventTrail::Add("PMSta");
        if (InEngineRun(session) && session.state == SessionState::SelectBenchmarks && !PrebenchWindowOpen &&
            ImGui::MenuItem("Prebench"))
        {
            EventTrail::Add("PMPre");
            host.RunCommand(AppCommand::LaunchPrebench);
        }
        if (InEngineRun(session) && ImGui::MenuItem("Bench history", nullptr, &BenchHistoryOpen, HistoryItemEnabled()))
            EventTrail::Add("PMHst");
        ImGui::EndMenu();

        if (chosen)
        {
            // What belongs to the old mode is cleared before the command runs, so nothing the
            // command sets is overwritten here.
            BenchHistoryOpen = false;
            PrebenchWindowOpen = false;
            session.resultLink.clear();
            host.SetAudioOff(false);
            host.RunCommand(*chosen);
            PlayConfirmSound();
        }
    }
    ImGui::EndMenuBar();
}

void FinishPreBench(MenuHost& host, SessionFlow& session)
{
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"MT", "GCLog"}, {"LM", EventTrail::Take()}});
    // Null, {} and [] count as no result and add no message; the event trail is posted either way.
    const nlohmann::json& result = PreBenchWindow.data.results;
    if (!result.is_null() && !((result.is_object() || result.is_array()) && result.empty()))
        messages.push_back({{"MT", "GCPBRes"}, {"RES", result}});
    host.PostMessages(messages);
    PrebenchWindowOpen = false;
    // Level 1 skips the selection step and goes straight to the launch.
    session.SetState(session.levelStats.level == 1 ? SessionState::Launch : SessionState::SelectBenchmarks);
}

// Draws the dialog for a full server (level -1: sign in or cancel) or a busy one (sign in or join
// the queue). It is called throughout the selection state, whether or not the dialog is up.
void DrawServerDialog(MenuHost& host, SessionFlow& session)
{
    const int requirement = session.levelStats.level;
    // The title doubles as the popup id, so OpenPopup and BeginPopupModal have to use the same
    // text; a level that changes between full and busy gives another id.
    const std::string title = fmt::format("{} Server {}", Glyph::Warning, requirement == -1 ? "full" : "busy");
    if (std::exchange(ServerDialogRequested, false))
    {
        EventTrail::Add(fmt::format("SvrD{}", requirement == -1 ? "Blk" : "Cap"));
        ImGui::OpenPopup(title.c_str());
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    bool open = true;
    ServerPopupOpen = ImGui::BeginPopupModal(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize);
    if (!ServerPopupOpen) return;
    ImGui::Spacing();
    ImGui::Spacing();
    if (ImGui::Button("Sign in (Pro)", SmallButtonSize))
    {
        EventTrail::Add("SvrDSgn");
        SignInRequested = true;
        host.ResetWorld();
    }
    ImGui::SameLine();
    ImGui::TextUnformatted("");
    ImGui::SameLine();
    if (requirement == -1)
    {
        if (ImGui::Button("Cancel", SmallButtonSize))
        {
            EventTrail::Add("SvrDCan");
            ServerPopupOpen = false;
            ImGui::CloseCurrentPopup();
        }
    }
    else if (QueueButton(fmt::format("Join queue - {} {}", requirement, Glyph::Queue).c_str(),
                         QueueBucket(requirement)))
    {
        host.RunCommand(AppCommand::StartCaptcha);
        ServerPopupOpen = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::Spacing();
    ImGui::Spacing();
    ImGui::EndPopup();
}

// Draws what the engine mode offers in the current state. FinishPreBench may change that state
// halfway, so the selection block below tests it afresh.
void DrawEngineRunButtons(MenuHost& host, SessionFlow& session, double frameSeconds, double clockSeconds)
{
    // The dialog is drawn further down, so ServerPopupOpen still tells about the previous frame
    // here.
    const bool highlight = !BenchHistoryOpen && !ServerPopupOpen;
    if (session.state == SessionState::Welcome || session.state == SessionState::ShowSelectiveResults)
    {
        if (PulsingButton(Glyph::Play, "Launch PreBench", clockSeconds, highlight))
        {
            EventTrail::Add("TLPre");
            host.RunCommand(AppCommand::LaunchPrebench);
        }
        if (NoCaptchaRequired && !BenchHistoryOpen && IconButton(Glyph::History, "Bench history", false))
        {
            EventTrail::Add("THst");
            BenchHistoryOpen = true;
        }
    }
    if (PrebenchWindowOpen)
    {
        ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
        // 1 asks for another PreBench run, 2 ends it and posts its results; other values leave the
        // window as it is.
        const int result = host.DrawPreBenchWindow(frameSeconds, clockSeconds);
        if (result == 1) host.RunCommand(AppCommand::LaunchPrebench);
        if (result == 2) FinishPreBench(host, session);
    }
    if (session.state == SessionState::SelectBenchmarks)
    {
        if (!(session.levelStats.level >= 2 && LaunchRequested)) DrawBenchmarkSelection(false);
        const bool all = AllBenchmarksSelected();
        const bool pressed = all ? PulsingButton(Glyph::Play, "Launch benchmarks", clockSeconds, highlight)
                                 : PulsingButton(Glyph::PlaySelected, "Launch selected", clockSeconds, highlight);
        // Handled before the dialog, so a press that requests the dialog opens it in the same
        // frame.
        if (pressed) PressLaunch(session);
        DrawServerDialog(host, session);
    }
    else
    {
        // The dialog is not drawn in other states, so a flag left set would keep the highlight
        // off.
        ServerPopupOpen = false;
    }
}

void PostCaptchaLog(MenuHost& host, const std::string& text)
{
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"MT", "GCLog"}, {"LM", text}});
    host.PostMessages(messages);
}

// Offers sign-in until the captcha is completed, then draws the result window and acts on its
// answer: 1 repeats the captcha, 2 accepts it and launches.
void DrawCaptcha(MenuHost& host, SessionFlow& session, double clockSeconds)
{
    if (!CaptchaCompleted(session))
    {
        if (IconButton(Glyph::SignIn, "Sign in (Pro)", false))
        {
            EventTrail::Add("TSgn");
            SignInRequested = true;
            host.ResetWorld();
        }
        return;
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.3f));
    const int result = DrawCaptchaWindow(clockSeconds);
    if (result == 1)
    {
        EventTrail::Add("CapRep");
        // The attempt is turned into text before Reset is called on the same object. Without its
        // quotes, {"k":3} becomes {k:3}, which puts no escaped quotes into the outer JSON.
        std::string text = session.levelStats.data.dump();
        std::erase(text, '"');
        PostCaptchaLog(host, text);
        session.levelStats.Reset(session.levelStats.level);
        // Left set, it would make CaptchaCompleted true at once and bring the result window
        // straight back.
        session.captchaScored = false;
        host.RunCommand(AppCommand::StartCaptcha);
    }
    else if (result == 2)
    {
        const std::string selection = host.SelectionPayload();
        if (!selection.empty()) PostCaptchaLog(host, selection);
        EventTrail::Add("CapCmpL");
        session.SetState(SessionState::Launch);
    }
}

void DrawProgressBar(MenuHost& host, const SessionFlow& session, double clockSeconds)
{
    if (!RunInProgress) return;
    const ProgressView view =
        RunProgress(session, clockSeconds, host.LogConsoleLineCount(), PreBenchWindow.data.progress);
    // A width of -FLT_MIN fills the line. An empty text reaches ImGui as "", not null, so no
    // default percentage is written in its place.
    ImGui::ProgressBar(view.fraction, ImVec2(-FLT_MIN, 0.0f), view.text.c_str());
}

// Draws a button that shows the current level and a popup to choose another. A choice writes
// through level first and then runs command, so the new value is in place by then; choosing the
// current level runs the command again.
void DrawStressLevel(const char* icon, const char* const* names, int count, int& level, const char* id,
                     const char* popup, std::int32_t command, MenuHost& host)
{
    // Guards the array index only: with 4 names a level of 9 shows the last name, and level itself
    // stays 9.
    const int shown = std::clamp(level, 0, count - 1);
    if (IconButton(icon, fmt::format("{}{}", names[shown], id).c_str(), false)) ImGui::OpenPopup(popup);
    if (!ImGui::BeginPopup(popup)) return;
    ImGui::TextDisabled("Level");
    ImGui::Separator();
    for (int i = 0; i < count; ++i)
        if (ImGui::Selectable(names[i], i == level))
        {
            level = i;
            host.RunCommand(command);
        }
    ImGui::EndPopup();
}

void DrawStressControls(MenuHost& host, const SessionFlow& session)
{
    switch (session.stressState)
    {
    case StressState::CPU:
    case StressState::GPU:
        // The counts 7 and 4 must match the sizes of the name arrays, which are indexed up to
        // them.
        if (session.stressState == StressState::CPU)
            DrawStressLevel(Glyph::Settings, CpuStressLevelNames, 7, CpuStressLevel, "###CpuStressLevel",
                            "cpu_stress_popup", AppCommand::StartCPUStressTest, host);
        else
            DrawStressLevel(Glyph::Settings, GpuStressLevelNames, 4, GpuStressLevel, "###GpuStressLevel",
                            "gpu_stress_popup", AppCommand::StartGPUStressTest, host);
        if (IconButton(Glyph::Stop, "Stop", false)) host.RunCommand(AppCommand::SwitchToStress);
        break;
    case StressState::Start:
        if (IconButton(Glyph::CpuStress, "Start CPU stress", false)) host.RunCommand(AppCommand::StartCPUStressTest);
        if (IconButton(Glyph::GpuStress, "Start GPU stress", false)) host.RunCommand(AppCommand::StartGPUStressTest);
        break;
    }
}

void DrawSystemMenu(MenuHost& host)
{
    if (IconButton(Glyph::Menu, "System menu", false))
    {
        ImGui::OpenPopup(SystemMenuPopup);
        SystemMenuOpened = true;
        EventTrail::Add("TSM");
    }
    const bool open = ImGui::BeginPopup(SystemMenuPopup);
    if (open)
    {
        if (IconButton(Glyph::Settings, "Settings", false))
        {
            ImGui::CloseCurrentPopup();
            SettingsWindowOpen = !SettingsWindowOpen;
            EventTrail::Add("SMSet");
        }
        const bool full = host.FullScreen();
        if (IconButton(full ? Glyph::WindowMode : Glyph::FullScreen, full ? "Window mode" : "Full screen", false))
        {
            ImGui::CloseCurrentPopup();
            host.SetFullScreen(!full);
        }
        if (IconButton(Glyph::Exit, "Exit to desktop", false))
        {
            EventTrail::Add("SMExi");
            LogLine("D: Confirm exit");
            // The callback runs when the question is answered, perhaps many frames later; it keeps
            // host by reference, so host must outlive the dialog.
            ConfirmDialog::Open("exit", [&host] { host.RequestClose(); });
        }
        ImGui::EndPopup();
    }
    // Has to be called in open and closed frames alike, since it also tracks when the menu closes.
    if (EscapeOpensSystemMenu(open))
    {
        ImGui::OpenPopup(SystemMenuPopup);
        SystemMenuOpened = true;
        EventTrail::Add("EscSM");
    }
}

void DrawSettingsWindow(MenuHost& host, ImGuiWindowFlags extra)
{
    if (!ImGui::Begin("Settings", &SettingsWindowOpen, ImGuiWindowFlags_NoCollapse | extra))
    {
        ImGui::End();
        return;
    }
    if (ImGui::Checkbox("Log", &LogConsoleOpen))
    {
        const std::string line = fmt::format("{} Log", LogConsoleOpen ? "Show" : "Hide");
        host.AddHudConsoleLine(std::wstring(line.begin(), line.end()));
        EventTrail::Add("SWLog");
    }
    ImGui::SameLine();
    if (ImGui::Checkbox("Stats", &StatsWindowOpen)) EventTrail::Add("SWSta");
    ImGui::SameLine();
    if (ImGui::Checkbox("Credits", &CreditsWindowOpen)) EventTrail::Add("SWCrd");
    ImGui::SetNextItemWidth(0.55f * ImGui::GetContentRegionAvail().x);
    if (ImGui::SliderFloat("###uniq_50", &MasterVolume, 0.0f, 1.0f, "Volume: %.1f"))
    {
        EventTrail::Add(fmt::format("SWVol{}", MasterVolume * 10.0f));
        AudioMuted = false;
        host.SetEngineVolume(MasterVolume);
    }
    ImGui::SameLine();
    if (ImGui::Checkbox("Mute", &AudioMuted))
    {
        EventTrail::Add(AudioMuted ? "SWVolM1" : "SWVolM0");
        // Muting at 0.7 stores 0.7 and moves the slider to 0; unmuting brings 0.7 back.
        if (AudioMuted)
        {
            SavedVolume = MasterVolume;
            MasterVolume = 0.0f;
        }
        else
        {
            MasterVolume = SavedVolume;
        }
        host.SetEngineVolume(MasterVolume);
    }
    ImGui::End();
}

void DrawCreditsWindow(MenuHost& host, ImGuiWindowFlags extra)
{
    if (!ImGui::Begin("Credits", &CreditsWindowOpen, extra))
    {
        ImGui::End();
        return;
    }
    ImGui::TextUnformatted("Tarvoset is made possible by open source projects.");
    ImGui::Separator();
    ImGui::TextUnformatted("Special thanks to the following contributors:");
    const std::string& text = CreditsText();
    // One height for each newline, one for the text after the last newline and one to spare: 10
    // newlines give 12 font heights.
    const auto lines = static_cast<float>(std::count(text.begin(), text.end(), '\n') + 2);
    // The field is read-only: the buffer is never written through.
    ImGui::InputTextMultiline("##Credits", const_cast<char*>(text.c_str()), text.size() + 1,
                              ImVec2(-FLT_MIN, lines * ImGui::GetFontSize()), ImGuiInputTextFlags_ReadOnly);
    ImGui::Separator();
    ImGui::TextUnformatted("More info: Media/OpenSourceCredits");
    ImGui::SameLine();
    if (ImGui::Button("Open", SmallButtonSize))
    {
        EventTrail::Add("CWOpn");
        host.OpenFolder("Media/OpenSourceCredits");
    }
    ImGui::End();
}
} // namespace

std::function<int(double, double)> PreBenchWindowDrawer;

const char* const CpuStressLevelNames[7] = {"Low (1C)",    "Low (2C)",  "Medium (4C)",  "Medium (8C)",
                                            "High (16C)", "Extreme (32C)", "Maximum (64C)"};
const char* const GpuStressLevelNames[4] = {"Low", "Medium", "High", "Max"};

// The upper bounds are exclusive: 9 gives 0, 10 to 14 give 1, 15 to 19 give 2, and 20 or more
// gives 3.
int QueueBucket(int requirement)
{
    if (requirement < 10) return 0;
    if (requirement < 15) return 1;
    if (requirement < 20) return 2;
    return 3;
}

// With no captcha required the launch goes ahead. Otherwise the first press leaves a request and
// waits for the server, and a further press, with the request still standing, asks for the server
// dialog, which DrawServerDialog opens.
void PressLaunch(SessionFlow& session)
{
    EventTrail::Add("TLBen");
    if (NoCaptchaRequired)
    {
        session.SetState(SessionState::Launch);
    }
    else if (!LaunchRequested)
    {
        LaunchRequested = true;
        session.SetState(SessionState::WaitForServer);
    }
    else
    {
        ServerDialogRequested = true;
    }
}

// Picks the measure by mode and state: clock time outside the engine mode, the given fraction
// during a PreBench, console lines during a benchmark run.
ProgressView RunProgress(const SessionFlow& session, double elapsedSeconds, int logLineCount, float prebenchProgress)
{
    ProgressView view;
    constexpr const char* Soon = "Should be done soon...";
    if (session.mode != SessionMode::EngineRun)
    {
        // -1 marks a start not yet set, so the first call after it fixes the zero point.
        if (ProgressStartTime == -1.0f) ProgressStartTime = static_cast<float>(elapsedSeconds);
        // Climbs from ProgressTarget to 1 in 45 seconds. With a target of 0.6 and a start at 10,
        // an elapsed time of 32.5 gives 22.5 / 45 * 0.4 + 0.6 = 0.8, shown as 80%.
        const double f =
            (elapsedSeconds - ProgressStartTime) / 45.0 * (1.0 - ProgressTarget) + ProgressTarget;
        view.fraction = static_cast<float>(f);
        view.text = f > 1.0 ? Soon : fmt::format("Benchmarks: {:.0f}%", f * 100.0);
        return view;
    }
    if (session.state == SessionState::RunningPrebench)
    {
        view.fraction = prebenchProgress;
        return view;
    }
    // No expected length yet: the bar stands at its target rather than dividing by 0.
    const float w = ProgressExpected > 0 ? static_cast<float>(logLineCount - ProgressLinesAtStart) * ProgressTarget /
                                               static_cast<float>(ProgressExpected)
                                         : ProgressTarget;
    // The bar waits at its target: with 80 expected and a target of 0.8, 40 new lines give 0.4,
    // and 100 give 1.0, held at 0.8.
    view.fraction = std::min(w, ProgressTarget);
    if (view.fraction > 1.0f) view.text = Soon;
    return view;
}

// Call once per frame with the popup's state. In the frame that first finds the menu closed, an
// Escape press is taken as the one that closed it and does not open it again.
bool EscapeOpensSystemMenu(bool popupOpen)
{
    bool justClosed = false;
    if (!popupOpen)
    {
        justClosed = SystemMenuOpened;
        SystemMenuOpened = false;
    }
    // The exchange stands first so that the press is used up even when it is ignored; otherwise it
    // would open the menu a frame later.
    return std::exchange(EscapePressed, false) && !justClosed;
}

bool ModeItemsLocked()
{
    return RunInProgress || !NoCaptchaRequired;
}

bool HistoryItemEnabled()
{
    return NoCaptchaRequired && (!RunInProgress || !AllBenchmarksSelected());
}

// Either mark is enough, so repeating a captcha has to undo both.
bool CaptchaCompleted(const SessionFlow& session)
{
    return session.levelStats.completionSeconds != 0 || session.captchaScored;
}

// The reference stays good until ResetCreditsText; the next call after that reads the file again.
const std::string& CreditsText()
{
    if (!Credits)
    {
        try
        {
            const std::vector<std::uint8_t> bytes = ReadFile(CreditsFile);
            Credits.emplace(bytes.begin(), bytes.end());
        }
        catch (const std::exception& e)
        {
            // Read once: a missing file is an error line in the window, not an
            // exception in every frame.
            LogLine("E: Credits not read: {}", e.what());
            Credits = fmt::format("(The credits file {} could not be read.)", CreditsFile);
        }
    }
    return *Credits;
}

void ResetCreditsText()
{
    Credits.reset();
}

void DrawMainInterface(MenuHost& host, double frameSeconds, double clockSeconds)
{
    if (!Session) return;
    SessionFlow& session = *Session;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();

    ImGui::SetNextWindowBgAlpha(0.85f);
    // The pivot (1, 0) pins the top right corner: a work area 1920 wide puts it at x 1910, y 100,
    // away from the middle. Otherwise the pivot (0.5, 0.5) centres the menu.
    if (BenchHistoryOpen || PrebenchWindowOpen)
        ImGui::SetNextWindowPos(ImVec2(viewport->WorkSize.x - 10.0f, 100.0f), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    else
        ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    const bool menuBar = session.levelStats.level != 1;
    if (menuBar) flags |= ImGuiWindowFlags_MenuBar;
    bool mainOpen = true;
    if (ImGui::Begin("##main_menu_id", &mainOpen, flags))
    {
        if (menuBar) DrawMenuBar(host, session);
        if (InEngineRun(session))
            DrawEngineRunButtons(host, session, frameSeconds, clockSeconds);
        else if (!session.resultLink.empty() &&
                 PulsingButton(Glyph::Results, "Open Benchmark Results", clockSeconds, !session.resultLinkOpened))
        {
            OpenBrowser(session.resultLink);
            session.resultLinkOpened = true;
            if (NoCaptchaRequired)
            {
                host.RunCommand(AppCommand::SwitchToEngine);
                BenchHistoryOpen = true;
            }
        }
        // Tested afresh, since a button above may have changed the mode or the state.
        if (InEngineRun(session) && session.state == SessionState::Captcha) DrawCaptcha(host, session, clockSeconds);
        DrawProgressBar(host, session, clockSeconds);
        if (session.mode != SessionMode::StressTest &&
            (!InEngineRun(session) || session.state == SessionState::Captcha))
        {
            DrawControlsWindow(ControlsHelpRows(), ControlsHelpRowCount());
            if (IconButton(Glyph::Controls, "Controls", false))
            {
                host.SendInfo("GuiOpenControls");
                LogLine("D: GuiOpenControls");
                ImGui::OpenPopup("Controls");
            }
        }
        if (session.mode == SessionMode::StressTest) DrawStressControls(host, session);
        DrawSystemMenu(host);
    }
    ImGui::End();
    // mainOpen starts true in each frame, so the close button does not remove the menu; it asks
    // the host to capture the mouse.
    if (!mainOpen) host.SetCaptureMouse(true);

    const ImGuiWindowFlags extra = host.MouseCaptured()
                                       ? ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs |
                                             ImGuiWindowFlags_NoNavFocus
                                       : ImGuiWindowFlags_None;
    if (SettingsWindowOpen) DrawSettingsWindow(host, extra);
    if (LogConsoleOpen) AppLogConsole.Draw(&LogConsoleOpen, extra);
    if (CreditsWindowOpen) DrawCreditsWindow(host, extra);
    if (BenchHistoryOpen)
        DrawRunHistoryWindow(&BenchHistoryOpen, clockSeconds, extra);
    else
        DrawComponentDetailsWindows(); // those of a run just finished
    if (StatsWindowOpen)
    {
        if (ImGui::Begin("Frame Statistics", &StatsWindowOpen, extra)) host.DrawFrameStatistics();
        // End is due even when Begin returns false, unlike EndPopup.
        ImGui::End();
    }
    ConfirmDialog::Draw();
}

namespace ConfirmDialog
{
// Stores the question for Draw. While one is pending, a second is logged and dropped together with
// its callback.
void Open(const std::string& action, std::function<void()> callback)
{
    if (!Confirm.action.empty())
    {
        LogLine("E: Confirm dialog already active");
        return;
    }
    Confirm.action = action;
    Confirm.callback = std::move(callback);
    Confirm.openRequested = true;
}

void Draw()
{
    if (Confirm.action.empty()) return;
    constexpr const char* Title = "Tarvoset###uniq_65";
    if (std::exchange(Confirm.openRequested, false)) ImGui::OpenPopup(Title);
    // At the mouse; the middle of the screen while the mouse is nowhere.
    const ImVec2 place = ImGui::IsMousePosValid() ? ImGui::GetMousePos() : ImGui::GetMainViewport()->GetCenter();
    ImGui::SetNextWindowPos(place, ImGuiCond_Appearing, ImVec2(0.0f, 0.0f));
    if (!ImGui::BeginPopupModal(Title, nullptr, ImGuiWindowFlags_AlwaysAutoResize))
    {
        // The popup is gone without an answer; a question left standing would make Open refuse all
        // later ones.
        Reset();
        return;
    }
    ImGui::Spacing();
    ImGui::Spacing();
    ImGui::Text("%s", fmt::format("{}  Are you sure you want to {}?", Glyph::Warning, Confirm.action).c_str());
    ImGui::Spacing();
    ImGui::Spacing();
    ImGui::Spacing();
    if (ImGui::Button("Yes", SmallButtonSize))
    {
        // The callback may open another dialog: the state is cleared first.
        std::function<void()> callback = std::move(Confirm.callback);
        ImGui::CloseCurrentPopup();
        Reset();
        if (callback) callback();
    }
    // Applies to the item just drawn, so it must directly follow the Yes button.
    ImGui::SetItemDefaultFocus();
    ImGui::SameLine();
    if (ImGui::Button("Cancel", SmallButtonSize))
    {
        ImGui::CloseCurrentPopup();
        Reset();
    }
    ImGui::EndPopup();
}

const std::string& Action()
{
    // Empty when no question is pending; the reference shows the live state, which Reset clears.
    return Confirm.action;
}

void Reset()
{
    Confirm = ConfirmState{};
}
} // namespace ConfirmDialog
