// The small composite controls Tarvoset's windows are built from, over Dear ImGui:
// tooltips, a help marker, centred text, large icon buttons (plain, pulsing, sized),
// a coloured queue button, links that open the browser, copyable text, the "FIX"
// button with its popup of desktop shortcuts, and the component details windows that
// the run history opens. Also three small helpers of the PreBench window.
//
//     if (PulsingButton(Icon::Play, "Launch benchmarks", clock, highlight)) ...
//     LinkText("Full Suite", "https://host/UserRun/12", "Open web report", true);
//     DrawComponentDetailsWindows();    // one window per opened run component
//
// Free functions drawing into the current ImGui window; none keeps state except the
// copy notification (kept with the PreBench window) and the hover timer of the
// delayed tooltips. Main thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct PreBenchWindowState;

namespace UiColour
{
inline const ImVec4 Link{0.357f, 0.587f, 1.0f, 1.0f};
inline const ImVec4 LinkHover{0.0f, 0.399f, 1.0f, 1.0f};
inline const ImVec4 Green{0.105f, 0.923f, 0.105f, 1.0f};
inline const ImVec4 Amber{1.0f, 0.6795f, 0.0f, 1.0f};
inline const ImVec4 LightRed{1.0f, 0.176f, 0.176f, 1.0f};
inline const ImVec4 Red{1.0f, 0.0f, 0.0f, 1.0f};
inline const ImVec4 Black{0.0f, 0.0f, 0.0f, 1.0f};
} // namespace UiColour

inline const ImVec2 SmallButtonSize{132.275f, 25.5f};
inline const ImVec2 LargeButtonSize{275.0f, 42.5f};

// What links and shortcuts ask the desktop to open. The application installs the
// desktop's handler; until it does, a request is only logged.
enum class ShellTarget
{
    Browser,         // an https address
    TaskManager,     // "taskmgr.exe"
    DisplaySettings, // "ms-settings:display"
    MouseSettings,   // "control" "mouse"
    DiskManagement,  // "diskmgmt.msc"
    Folder,          // a folder, relative to the working folder or absolute
};
extern std::function<void(ShellTarget, const std::string&)> ShellOpenHandler;
// Hands one request to the handler (or logs it when none is installed).
void OpenShell(ShellTarget target, const std::string& what);

// True while the last item has been hovered for the normal tooltip delay.
bool ItemHoveredWithDelay();

void HoverTooltip(const char* text);
void HelpMarker(const char* description, const char* marker, float spacing);
void CenteredText(const char* text, float fraction);
bool QueueButton(const char* label, int bucket);
bool IconButton(const char* icon, const char* label, bool keepBackground);
bool PulsingButton(const char* icon, const char* label, double clockSeconds, bool highlight);
bool PulsingSizedButton(const char* icon, const char* label, ImVec2 size, bool highlight, double clockSeconds);
// An address shorter than 9 characters is drawn as plain text and opens nothing.
void LinkText(const std::string& label, const std::string& address, const char* tooltipPrefix, bool sameLine);
void SearchLink(const std::string& label, const std::string& term, bool search);
// `id` may be null. True in the frame the text was copied.
bool CopyableText(const char* id, const std::string& text, ImVec4 colour);
void FixPopupButton(PreBenchWindowState& target, const char* name, bool more, bool cpuLoadLine,
                    const std::vector<std::string>& lines, bool taskManagerLine, bool displayLine, bool mouseLine);

// The current and highest processor frequency the PreBench measured, in MHz.
extern int CpuCurrentMhz;
extern int CpuMaximumMhz;
// Within 10 MHz of the maximum.
bool CpuAtMaxFrequency();
double MaxOfFour(double a, double b, double c, double d);
double MinOfFour(double a, double b, double c, double d);

// One rated component of a run as the history shows it.
struct RunComponent
{
    std::string type; // three characters: "CPU", "GPU", "SSD", "RAM", ...
    std::int32_t status = 0;
    std::string link;
    std::string description;
    std::string disqualification;
    std::vector<std::pair<std::string, float>> benchColumns;
    std::int32_t ordinal = 1;
};

struct ComponentDetailsEntry
{
    bool open = true;
    RunComponent component;
};
// The details windows the user opened, keyed by window title; the window's close
// button clears the flag while the entry stays.
extern std::map<std::string, ComponentDetailsEntry> ComponentDetailsWindows;

// "Exceptional" (95 and above) down to "Unclassified" (0 and below).
std::string StatusWord(int status);
// The small info link after a status: what the status means, on the service's site.
void StatusHelpLink();
// A value of a details table as the en_US locale writes it ("1,234.5"); the classic
// form where that locale is missing.
std::string FormatDetailsValue(float value);
void DrawComponentDetailsWindows();
