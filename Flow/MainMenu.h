// Tarvoset's main window and everything drawn with it: the menu bar ("Pro": Mode,
// Stats, Prebench, Bench history), the buttons of each mode and flow state (launch,
// PreBench, results, captcha, stress levels), the progress bar of a run, the system
// menu (Settings, window mode, Exit to desktop), the server dialog, the Settings,
// Credits, Frame Statistics and run history windows, and the one confirmation dialog.
//
//     MenuHost& host = ...;                       // the application's side
//     DrawMainInterface(host, frameSeconds, clockSeconds);   // inside an ImGui frame
//     ConfirmDialog::Open("exit", [] { ... });    // asks "Are you sure you want to exit?"
//
// The interface never changes the program's mode itself: buttons run one command code
// at once through the host, set the flags of Flow/InterfaceState.h, change the
// session's flow state where a button says so, and add codes to the event trail. The
// decisions (launch press, queue buckets, progress texts, the Escape rule, the menu
// locks) are free functions so they can be checked without drawing.
//
// Main thread only.
#pragma once

#include "Flow/SessionFlow.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// What the main window needs of the application.
class MenuHost
{
public:
    virtual ~MenuHost() = default;
    // Runs one AppCommand code at once.
    virtual void RunCommand(std::int32_t code) = 0;
    virtual bool FullScreen() const = 0;
    virtual void SetFullScreen(bool on) = 0;
    virtual bool MouseCaptured() const = 0;
    virtual void SetCaptureMouse(bool on) = 0;
    virtual void ResetWorld() = 0;
    virtual void SetAudioOff(bool off) = 0;
    // The audio engine's master volume (0-1).
    virtual void SetEngineVolume(float volume) = 0;
    // Posts a message array to the web service and forgets the request.
    virtual void PostMessages(const nlohmann::json& messages) = 0;
    // A line to the game server's info channel.
    virtual void SendInfo(const std::string& text) = 0;
    // Asks the main window to close (the program ends).
    virtual void RequestClose() = 0;
    virtual void AddHudConsoleLine(const std::wstring& line) = 0;
    virtual int LogConsoleLineCount() const = 0;
    // The PreBench window of this frame: 0 nothing, 1 retry, 2 finished.
    virtual int DrawPreBenchWindow(double frameSeconds, double clockSeconds) = 0;
    // The Fps graph and the eight timer graphs.
    virtual void DrawFrameStatistics() = 0;
    virtual void OpenFolder(const std::string& folder) = 0;
    // The benchmark selection as the captcha's launch reports it ("" = nothing to report).
    virtual std::string SelectionPayload() = 0;
};

// The PreBench window of the frame (0 nothing, 1 retry, 2 finished); empty = none.
extern std::function<int(double frameSeconds, double clockSeconds)> PreBenchWindowDrawer;

// ---- decisions ---------------------------------------------------------------

// Colour bucket of the queue button by the captcha requirement: below 10 -> 0,
// 10-14 -> 1, 15-19 -> 2, 20 and more -> 3.
int QueueBucket(int requirement);

// "Launch benchmarks" / "Launch selected" pressed in SelectBenchmarks: trail "TLBen";
// no captcha: state Launch; else the first press asks the server (WaitForServer), a
// later one opens the server dialog.
void PressLaunch(SessionFlow& session);

// The run's progress bar: fraction and text ("" = none).
struct ProgressView
{
    float fraction = 0.0f;
    std::string text;
};
// Starts ProgressStartTime on the first call outside EngineRun mode.
ProgressView RunProgress(const SessionFlow& session, double elapsedSeconds, int logLineCount,
                         float prebenchProgress);

// The end of the system-menu step: `popupOpen` = the system menu is open in this
// frame. Reads and clears EscapePressed; true when Escape must open the menu (the
// Escape that closed it does not open it again).
bool EscapeOpensSystemMenu(bool popupOpen);

// Mode items are locked while a run is in progress or a captcha is required.
bool ModeItemsLocked();
// "Bench history" is enabled without a captcha and when no full run is in progress.
bool HistoryItemEnabled();

// The captcha was completed (its window is shown).
bool CaptchaCompleted(const SessionFlow& session);

// Names of the stress levels ("Low (1C)" .. "Maximum (64C)"; "Low" .. "Max").
extern const char* const CpuStressLevelNames[7];
extern const char* const GpuStressLevelNames[4];

// The credits file's text, read on first use; a missing file gives an error line to
// show instead, once.
const std::string& CreditsText();
void ResetCreditsText();

// ---- drawing -----------------------------------------------------------------

void DrawMainInterface(MenuHost& host, double frameSeconds, double clockSeconds);

// The one confirmation dialog: Open stores the action; Draw (once per frame, at the
// end of the interface) shows "Are you sure you want to <action>?" with Yes and Cancel.
namespace ConfirmDialog
{
void Open(const std::string& action, std::function<void()> callback);
void Draw();
// The pending action ("" = none).
const std::string& Action();
void Reset();
} // namespace ConfirmDialog
