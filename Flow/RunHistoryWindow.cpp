/*
 * Draws the list of stored runs and the detail pane of the selected one, and turns statuses and
 * times into the texts they show. Each visible frame first scans the source if needed, then draws
 * the list, where a click may move the selection, and last looks the selected run up and draws it.
 * Runs, selection and rescan flag belong to the current source, by default an adapter over the
 * global store. The note buffer and the shown flag live in this file from frame to frame, so the
 * code serves one window at a time.
 */
#include "Flow/RunHistoryWindow.h"

#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/UserFiles.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Core/TextRating.h"
#include "Flow/IconGlyphs.h"
#include "Flow/MainMenu.h"
#include "Network/Browser.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstring>
#include <ctime>

// May stay empty: the note code tests it before the call, because calling an empty std::function
// throws.
std::function<void(const std::string&)> HistoryConsoleLine;

namespace
{
// The run history store itself.
class StoreSource final : public RunHistorySource
{
public:
    std::map<std::int32_t, HistoryRun>& Runs() override { return RunHistory; }
    void Scan(bool keep) override { ScanRunHistory(keep); }
    // The text goes into the loaded record first, since SaveRunNote writes the record back with
    // the note it holds. A number that is not loaded returns false before anything is written.
    bool SaveNote(int runNumber, const std::string& note) override
    {
        auto found = RunHistory.find(runNumber);
        if (found == RunHistory.end()) return false;
        found->second.note = note;
        return SaveRunNote(found->second, runNumber);
    }
    void RemoveSelected() override { RemoveSelectedRun(); }
    // The leading :: reaches the global variable; without it the name would mean this method.
    std::int32_t& SelectedRunId() override { return ::SelectedRunId; }
    bool& RescanPending() override { return HistoryRescanPending; }
    void OpenHistoryFolder() override { OpenShell(ShellTarget::Folder, UserFile(RunHistoryFolder)); }
};
StoreSource Store;
// Not owned and never null: it starts at Store, and SetRunHistorySource turns null back into
// Store. The drawing code relies on this and dereferences it untested.
RunHistorySource* Source = &Store;
// RunNoteMaxBytes (63) plus the terminating zero; the two sizes have to change together.
char NoteBuffer[64]{};
bool WasShown = false;

constexpr const char* Cross = "\uE5CD";
constexpr const char* Minus = "\uE15B";
constexpr const char* Plus = "\uE145";

// The upper bound is tested first and 0 is kept out of the red range: 70 is green, 69 and 40 are
// normal, 39 is light red, 0 is normal again.
ImVec4 StatusColour(int status)
{
    // The style's text colour as it was on first use: windows may push their own.
    static const ImVec4 normal = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    if (status >= 70) return UiColour::Green;
    if (status < 40 && status != 0) return UiColour::LightRed;
    return normal;
}

std::int64_t NowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "Mar 05 '24 at 14:07" in the computer's time zone.
std::string LocalDateText(std::int64_t milliseconds)
{
    // Record times are in milliseconds while time_t counts seconds here, so the last three digits
    // are dropped. A time that the calendar conversion cannot represent ends as "n/a".
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "n/a";
    char text[64];
    // strftime returns 0 when the text does not fit, and the array's content is then unspecified,
    // so it must not be returned.
    return std::strftime(text, sizeof text, "%b %d '%y at %H:%M", &local) > 0 ? text : "n/a";
}

void LoadNote(const std::string& note)
{
    // Cut before a character that would not fit whole.
    const std::string shown = NoteForEditing(note);
    // Clearing the whole buffer first supplies the terminating zero, as the copy below takes at
    // most 63 bytes and adds none.
    std::memset(NoteBuffer, 0, sizeof NoteBuffer);
    std::memcpy(NoteBuffer, shown.data(), std::min(shown.size(), sizeof NoteBuffer - 1));
}

// Leaves the cursor in the right column, so the next widget the caller draws becomes the row's
// value. With an empty text and no widget after it, the row is just a gap.
void HeadlineRow(const char* left)
{
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::TextUnformatted(left);
    ImGui::TableSetColumnIndex(1);
}

void DrawRunDetail(RunHistorySource& source, int runNumber, const HistoryRun& run, bool selectionChanged)
{
    constexpr ImGuiTableFlags tableFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersOuterH |
                                           ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersOuterV |
                                           ImGuiTableFlags_NoBordersInBody;
    if (ImGui::BeginTable("usercomponents_table", 3, tableFlags))
    {
        ImGui::TableSetupColumn("Part", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("Description", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableHeadersRow();
        for (const RunComponent& component : run.components)
        {
            const std::string label = RunComponentLabel(component);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            // ImGui hides the text from "##" on but still builds the widget's ID from it, so the
            // row is clickable over its full width without showing the label twice. The ordinal in
            // the label keeps two drives of one run apart.
            if (ImGui::Selectable(("##" + label).c_str(), false, ImGuiSelectableFlags_SpanAllColumns))
            {
                PlaySoftClickSound();
                // The label is the key of the open details windows, which makes a click a toggle:
                // a missing entry is added, an existing one erased. As the label contains the run
                // number, the same part of two runs has two entries.
                auto it = ComponentDetailsWindows.find(label);
                if (it == ComponentDetailsWindows.end())
                {
                    ComponentDetailsWindows.emplace(label, ComponentDetailsEntry{true, component});
                    EventTrail::Add("HstUC" + component.type);
                }
                else
                {
                    ComponentDetailsWindows.erase(it);
                }
            }
            ImGui::SameLine();
            // Looked up again after the click was handled, so the sign is right in the same frame.
            const bool has = ComponentDetailsWindows.count(label) != 0;
            ImGui::SmallButton(fmt::format("{}##dummy_plus_minus_button", has ? Minus : Plus).c_str());
            ImGui::SameLine();
            ImGui::TextUnformatted(component.type.c_str());
            ImGui::TableSetColumnIndex(1);
            ImGui::TextUnformatted(component.description.c_str());
            ImGui::TableSetColumnIndex(2);
            ImGui::TextColored(StatusColour(component.status), "%s", StatusText(component.status).c_str());
        }
        ImGui::EndTable();
    }
    ImGui::Separator();
    // EndTable may only follow a BeginTable that returned true, hence the return here and the
    // plain block around the table above.
    if (!ImGui::BeginTable("userrun_headlines_table", 2)) return;
    ImGui::TableSetupColumn("left", ImGuiTableColumnFlags_WidthFixed, 80.0f);
    ImGui::TableSetupColumn("right", ImGuiTableColumnFlags_WidthStretch);
    if (!run.systemName.empty())
    {
        HeadlineRow("System");
        LinkText(run.systemName, run.systemLink, nullptr, false);
    }
    HeadlineRow("Run Type");
    if (run.runId == 0)
        ImGui::TextUnformatted("Selective");
    else
        LinkText("Full Suite", ServiceAddress(fmt::format("/UserRun/{}", run.runId)), "Open web report", false);
    HeadlineRow("Date");
    ImGui::TextUnformatted(LocalDateText(run.timestamp).c_str());
    HeadlineRow("Status Avg.");
    ImGui::Text("%s", fmt::format("{}{} percentile", run.status, OrdinalSuffix(run.status)).c_str());
    StatusHelpLink();
    if (!run.warning.empty())
    {
        HeadlineRow("Warning");
        // The warning comes from the service and is passed as an argument to "%s"; used as the
        // format itself, a percent sign in it would be misread.
        ImGui::TextWrapped("%s", fmt::format("{} {}", Icon::Warning, run.warning).c_str());
    }
    HeadlineRow("");
    HeadlineRow("Note");
    // The record's note is copied in only in the frame the selection changes. Every place that
    // moves the selection must therefore set the flag, or the field keeps the previous run's text.
    if (selectionChanged) LoadNote(run.note);
    // What the user types lives in the field's own edit state until it is confirmed.
    if (run.note.empty()) std::memset(NoteBuffer, 0, sizeof NoteBuffer);
    ImGui::SetNextItemWidth(-FLT_MIN);
    const bool entered = ImGui::InputTextWithHint("##Note", "enter note here", NoteBuffer, sizeof NoteBuffer,
                                                  ImGuiInputTextFlags_EnterReturnsTrue);
    // With EnterReturnsTrue the field reports only the Enter key; the second test catches an edit
    // that ends by clicking elsewhere or tabbing away.
    if (entered || ImGui::IsItemDeactivatedAfterEdit())
    {
        EventTrail::Add("HstNote");
        if (source.SaveNote(runNumber, NoteBuffer) && HistoryConsoleLine)
            HistoryConsoleLine(fmt::format("Saved note for result: {}", runNumber));
    }
    HeadlineRow("Action");
    // The button only opens the dialog. The callback holds the source by reference, so a source
    // has to outlive a dialog opened from it.
    if (ImGui::Button(fmt::format("Remove run ({})", runNumber).c_str()))
        ConfirmDialog::Open(fmt::format("remove run {}", runNumber), [&source] { source.RemoveSelected(); });
    ImGui::EndTable();
}
} // namespace

void SetRunHistorySource(RunHistorySource* source)
{
    Source = source != nullptr ? source : &Store;
}

RunHistorySource* GetRunHistorySource()
{
    return Source;
}

std::string StatusText(int status)
{
    if (status <= 0) return StatusWord(status);
    return fmt::format("{} ({}{} percentile)", StatusWord(status), status, OrdinalSuffix(status));
}

// The units are tried from the largest down and the first that fits wins, with integer division
// dropping the rest: 93,784 seconds are 1 day, 2 hours and 3 minutes and give "1 day".
std::string TimeAgoText(std::int64_t milliseconds)
{
    const std::int64_t seconds = milliseconds / 1000;
    const std::int64_t days = seconds / 86400;
    const std::int64_t hours = (seconds % 86400) / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    if (days < 0) return "n/a";
    // Above 730 days the quotient is at least 2, so the plural holds: 731 / 365 = 2.
    if (days > 730) return fmt::format("{} years", days / 365);
    if (days > 60) return fmt::format("{} months", days / 30);
    if (days > 30) return fmt::format("{} month", days / 30);
    if (days > 1) return fmt::format("{} days", days);
    if (days == 1) return fmt::format("{} day", days);
    if (hours > 1) return fmt::format("{} hrs", hours);
    if (hours == 1) return fmt::format("{} hr", hours);
    if (minutes > 1) return fmt::format("{} mins", minutes);
    if (minutes == 1) return fmt::format("{} min", minutes);
    if (seconds == 1) return fmt::format("{} sec", seconds);
    return fmt::format("{} secs", seconds);
}

const char* HistoryStatusGlyph(int status)
{
    // This limit differs from those of StatusColour: 36 to 39 show a check mark in light red.
    return status > 35 ? Icon::Check : Cross;
}

void DrawRunHistoryWindow(bool* open, double /*clockSeconds*/, ImGuiWindowFlags extraFlags)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowSize(ImVec2(1200.0f, 440.0f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowBgAlpha(0.97f);
    const bool shown =
        ImGui::Begin("Bench history", open, ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoCollapse | extraFlags);
    // ImGui wants End after every Begin, even one that returned false. Clearing WasShown makes the
    // next visible frame scan again.
    if (!shown)
    {
        WasShown = false;
        ImGui::End();
        return;
    }
    RunHistorySource& source = *Source;
    // Shown again after it was hidden, or closed (not drawn at all) in between.
    const bool appearing = !WasShown || ImGui::IsWindowAppearing();
    // The flag is cleared before the scan because a scan that stops early sets it again; clearing
    // it afterwards would lose the rest. With 12 new files, three frames load 5, 5 and 2. The
    // exchange stands left of || so that it also runs when the window is appearing.
    if (std::exchange(source.RescanPending(), false) || appearing) source.Scan(true);
    WasShown = true;

    if (ImGui::BeginMenuBar())
    {
        if (ImGui::BeginMenu(fmt::format("{}  Actions", "\uE5D2").c_str()))
        {
            if (ImGui::MenuItem("Open history folder"))
            {
                EventTrail::Add("HstOpnDir");
                source.OpenHistoryFolder();
                PlaySoftClickSound();
            }
            if (ImGui::MenuItem("Reload history"))
            {
                EventTrail::Add("HstRel");
                source.Scan(false);
                PlaySoftClickSound();
            }
            ImGui::EndMenu();
        }
        ImGui::EndMenuBar();
    }

    // Taken after both scans above, so nothing in this function reloads the map while the list
    // walks it.
    std::map<std::int32_t, HistoryRun>& runs = source.Runs();
    std::int32_t& selected = source.SelectedRunId();
    bool selectionChanged = false;
    // Two fifths of the width but at least 250: 1000 gives 400, while 500 would give 200 and is
    // raised to 250.
    const float leftWidth = std::max(0.4f * ImGui::GetContentRegionAvail().x, 250.0f);
    ImGui::BeginChild("left_pane_result_selector", ImVec2(leftWidth, 0.0f), true);
    constexpr ImGuiTableFlags listFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_ScrollY |
                                          ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersInnerV |
                                          ImGuiTableFlags_BordersOuterV | ImGuiTableFlags_NoBordersInBody;
    if (ImGui::BeginTable("resuts_history_selection_table", 5, listFlags))
    {
        ImGui::TableSetupColumn("Run", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("When", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("Parts", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("Note", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableHeadersRow();
        // Read once, so that all rows are measured against the same moment.
        const std::int64_t now = NowMilliseconds();
        for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        {
            const int number = it->first;
            HistoryRun& run = it->second;
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            // Clicking the run that is already selected does nothing, so the note field is not
            // reloaded and no sound plays.
            if (ImGui::Selectable(fmt::format("{}##{}", number, number).c_str(), number == selected,
                                  ImGuiSelectableFlags_SpanAllColumns) &&
                number != selected)
            {
                EventTrail::Add(fmt::format("HstUR{}", number));
                selected = number;
                selectionChanged = true;
            }
            ImGui::TableSetColumnIndex(1);
            ImGui::Text("%s", fmt::format("{} ago", TimeAgoText(now - run.timestamp)).c_str());
            ImGui::TableSetColumnIndex(2);
            ImGui::TextUnformatted(run.PartsText().c_str());
            ImGui::TableSetColumnIndex(3);
            ImGui::TextColored(StatusColour(run.status), "%s",
                               fmt::format("{} {}", HistoryStatusGlyph(run.status), run.status).c_str());
            ImGui::TableSetColumnIndex(4);
            ImGui::TextUnformatted(run.note.c_str());
        }
        ImGui::EndTable();
    }
    ImGui::EndChild();
    // Placed before the automatic selection below, which therefore makes no sound.
    if (selectionChanged) PlaySoftClickSound();

    // Waits until no rescan is pending; otherwise the highest number of the first batch would be
    // selected although a newer run may still be unread.
    if (selected == 0 && !runs.empty() && !source.RescanPending())
    {
        selected = runs.rbegin()->first;
        selectionChanged = true;
    }
    // The runs may have changed under a pending removal: look the selection up again.
    auto found = runs.find(selected);
    if (found != runs.end())
    {
        ImGui::SameLine();
        ImGui::BeginChild("right_pane_result_detail", ImVec2(0.0f, 0.0f), true);
        // A removal runs from the confirmation dialog, after the window: the record stays
        // put while it is drawn.
        const HistoryRun& run = found->second;
        DrawRunDetail(source, selected, run, selectionChanged);
        ImGui::EndChild();
    }
    DrawComponentDetailsWindows();
    ImGui::End();
}
