/*
 * Draws the PreBench window with its sections, charts, load finder and copy note, and acts on the
 * clicks in them. DrawPreBenchWindow takes the live readings and runs PreBenchFrameSteps before
 * any row is drawn, so the texts and pass flags belong to this frame. Each section then goes
 * through DrawSectionHeader, which handles opening, skipping and starting the shell scripts, and a
 * true result must be paired with EndSection. PreBenchWindow.openSection keeps at most one section
 * chosen as open. The load finder works on the same record and reaches other programs' windows
 * through a desktop connection opened on first use.
 */
#include "Flow/PreBenchWindow.h"

#include "Core/Clock.h"
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Core/SystemLoad.h"
#include "Core/TextRating.h"
#include "Flow/IconGlyphs.h"
#include "Flow/JsonTreeView.h"
#include "Flow/PowerShellSession.h"
#include "Flow/Widgets.h"
#include "Platform/PowerStatus.h"
#include "Platform/Toolkit/Plot.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <imgui.h>
#include <iterator>
#include <utf8.h>

// A probe that is set here takes the place of the matching system reading in ReadLive.
PreBenchProbes PreBenchMachine;
int PreBenchTreeOpenDepth = 0;
std::unique_ptr<DesktopWindows> PreBenchDesktop;

namespace
{
// Records the attempt, not its success, so a connection that could not be opened is not tried
// again on each frame.
bool DesktopOpened = false;

// May return null, so callers test the result. An object already placed in PreBenchDesktop is used
// as it is.
DesktopWindows* Desktop()
{
    if (!DesktopOpened)
    {
        DesktopOpened = true;
        if (!PreBenchDesktop) PreBenchDesktop = OpenDesktopWindows();
    }
    return PreBenchDesktop.get();
}

PreBenchLive ReadLive(std::uint32_t pollRate, std::uint32_t maxPollRate)
{
    PreBenchLive live;
    if (PreBenchMachine.power)
        live = PreBenchMachine.power();
    else if (const std::optional<PowerStatus> power = ReadPowerStatus())
    {
        live.hasBattery = power->hasBattery;
        live.onBattery = power->onBattery;
    }
    // Set after the power probe, because that probe returns a whole PreBenchLive and would
    // overwrite the rates.
    live.pollRate = pollRate;
    live.maxPollRate = maxPollRate;
    // A pointer setting that cannot be read counts as off. In the same way, a power state that
    // cannot be read leaves hasBattery false, which hides the power section and takes it out of
    // the checks.
    if (PreBenchMachine.accelerationOn)
        live.accelerationOn = PreBenchMachine.accelerationOn();
    else if (DesktopWindows* desktop = Desktop())
        live.accelerationOn = desktop->PointerAccelerated().value_or(false);
    return live;
}

void Gap()
{
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
}

void Detail(const PreBenchRow& row)
{
    if (!row.detail.empty()) ImGui::TextUnformatted(row.detail.c_str());
}

// The memory or drives document: one tree per element, or the waiting/failed text.
void DrawDocument(const nlohmann::ordered_json& document, std::int64_t script, const char* name, int column,
                  const char* unable, double time)
{
    // Without a session even a document kept from earlier is not drawn, and the text falls through
    // to the failure message.
    if (ShellSession && !IsEmptyDocument(document))
    {
        // A document that is a single value is wrapped in an array, so one module or one drive is
        // drawn by the same loop as several.
        const nlohmann::ordered_json items = document.is_array() ? document : nlohmann::ordered_json::array({document});
        JsonTreeView view{name, column, "", PreBenchTreeOpenDepth, "", {0, 1, 0, 1}};
        for (const auto& item : items)
        {
            std::string label;
            // The heading of a memory module is built from the fields that exist: a size of 16 and
            // a frequency of 3200 without a type give "16 GB 3200 MHz". Drives get an empty label.
            if (script == ScriptMemoryModules && item.is_object())
            {
                std::vector<std::string> parts;
                if (item.contains("Size GB")) parts.push_back(fmt::format("{} GB", JsonValueText(item["Size GB"])));
                if (item.contains("Type")) parts.push_back(JsonValueText(item["Type"]));
                if (item.contains("Freq")) parts.push_back(fmt::format("{} MHz", JsonValueText(item["Freq"])));
                for (const std::string& part : parts)
                    label += (label.empty() ? "" : " ") + part;
            }
            view.label = label;
            view.Draw(item, "", 0, 0);
        }
        return;
    }
    // An empty document is either still on its way or could not be obtained; only the first gets
    // the spinner.
    if (ShellSession && ShellSession->IsPending(script))
    {
        const auto [glyph, text] = CalculatingText(time);
        ImGui::Text("%s%s", glyph.c_str(), text.c_str());
    }
    else
    {
        ImGui::TextUnformatted(unable);
    }
}

// Stands in for PercentileChart when there is no reference data. The bars sit at 1 to 4 with even
// spacing, and the labels give the real thread counts 1, 2, 4 and 8.
void BoostChart(const PreBenchData& data)
{
    static const double ticks[4] = {1, 2, 3, 4};
    static const char* const labels[4] = {"1", "2", "4", "8"};
    const double highest = *std::max_element(data.frequencyPerStep.begin(), data.frequencyPerStep.end());
    if (Plot::BeginPlot("Boost freq (GHz)", ImVec2(-1, 250), Plot::PlotFlags_NoInputs))
    {
        Plot::SetupAxis(Plot::X1, "Active cores", Plot::AxisFlags_NoGridLines);
        Plot::SetupAxis(Plot::Y1, nullptr, Plot::AxisFlags_NoDecorations);
        Plot::SetupAxisTicks(Plot::X1, ticks, 4, labels);
        Plot::SetupAxisLimits(Plot::X1, 0, 5, Plot::Cond::Always);
        // The extra 1.25 GHz leaves room for the figures above the bars: a highest value of 4.8
        // gives an axis up to 6.05.
        Plot::SetupAxisLimits(Plot::Y1, 0, highest + 1.25, Plot::Cond::Always);
        Plot::PlotBars("##freq", ticks, data.frequencyPerStep.data(), 4, 0.67);
        // Each bar's value 2.5 pixels above its top.
        const float above = -(2.5f + ImGui::GetTextLineHeight() / 2);
        // A step that has not been measured is still 0 and gets no figure.
        for (int k = 0; k < 4; ++k)
            if (data.frequencyPerStep[k] != 0)
                Plot::PlotText(fmt::format("{:.2f}", data.frequencyPerStep[k]).c_str(), ticks[k],
                               data.frequencyPerStep[k], ImVec2(0, above));
        Plot::EndPlot();
    }
}

// Draws the measured frequencies between the two reference curves. It needs the band and curves of
// PreBenchReplyValues, so it is called only from the section that depends on reference data.
void PercentileChart(const PreBenchData& data)
{
    static const double ticks[4] = {1, 2, 3, 4};
    static const char* const labels[4] = {"1", "2", "4", "8"};
    const PreBenchReference& r = PreBenchReplyValues;
    double low = r.bandLow - 0.1;
    double high = r.bandHigh + 0.1;
    // Widens the axis to the measured values only once all are in, because a step still at 0 would
    // pull the lower end down to -0.3. With a band of 3.9 to 5.1 and measured values from 3.7 to
    // 5.2, the axis runs from 3.4 to 5.4.
    if (data.done)
    {
        low = std::min(*std::min_element(data.frequencyPerStep.begin(), data.frequencyPerStep.end()) - 0.3, low);
        high = std::max(*std::max_element(data.frequencyPerStep.begin(), data.frequencyPerStep.end()) + 0.2, high);
    }
    if (Plot::BeginPlot("###plot_freq_bar_id", ImVec2(-1, 250), Plot::PlotFlags_NoInputs | Plot::PlotFlags_LegendAbove))
    {
        Plot::SetupAxis(Plot::X1, "Active cores", Plot::AxisFlags_NoGridLines);
        Plot::SetupAxis(Plot::Y1, "Freq GHz", Plot::AxisFlags_NoGridLines);
        Plot::SetupAxisTicks(Plot::X1, ticks, 4, labels);
        Plot::SetupAxisLimits(Plot::X1, 0, 5, Plot::Cond::Always);
        Plot::SetupAxisLimits(Plot::Y1, low, high, Plot::Cond::Always);
        // Holds back steps that are not complete: step 3 draws two points and step 4 draws three.
        // Steps 0 to 2 give one point, the smallest count used.
        const int points = data.done ? 4 : std::max(1, data.step - 1);
        Plot::SetNextMarkerSize(3);
        Plot::PlotLine("Yours", ticks, data.frequencyPerStep.data(), points);
        Plot::SetNextColour(UiColour::Red);
        Plot::SetNextLineWeight(2);
        Plot::PlotLine("5th", ticks, r.frequencyHigh.data(), 4);
        Plot::SetNextColour(UiColour::Green);
        Plot::SetNextLineWeight(2);
        Plot::PlotLine("95th", ticks, r.frequencyLow.data(), 4);
        // Each measured point's frequency 3.5 pixels above it, its percentile 3.5 below.
        const float half = ImGui::GetTextLineHeight() / 2;
        for (int k = 0; k < points; ++k)
        {
            // The single point drawn at the start may still be 0, and then it gets no text.
            if (data.frequencyPerStep[k] == 0) continue;
            const double percentile = data.percentilePerStep[k];
            Plot::PlotText(fmt::format("{:.2f}", data.frequencyPerStep[k]).c_str(), ticks[k],
                           data.frequencyPerStep[k], ImVec2(0, -(3.5f + half)));
            // The suffix follows the rounded number, as the printed figure does: 72.6 shows as
            // 73rd.
            Plot::PlotText(fmt::format("{:.0f}{}", percentile, OrdinalSuffix(static_cast<int>(std::lround(percentile))))
                               .c_str(),
                           ticks[k], data.frequencyPerStep[k], ImVec2(0, 3.5f + half));
        }
        Plot::EndPlot();
    }
}
} // namespace

std::string PrintableTitle(std::string_view title)
{
    // Bytes that are no UTF-8 become U+FFFD first, and go with the rest above U+00FF.
    const std::string valid = utf8::replace_invalid(std::string(title));
    std::string printable;
    for (auto at = valid.begin(); at != valid.end();)
    {
        // Decoding throws on malformed input, which is why the replacement above has to come
        // first.
        const std::uint32_t c = utf8::next(at, valid.end());
        // Keeps U+0020 to U+00FF. An accented e (U+00E9) stays, while a long dash (U+2013) is
        // dropped without a substitute.
        if (c >= 0x20 && c <= 0xFF) utf8::append(c, std::back_inserter(printable));
    }
    return printable;
}

// Gives the one action to offer for this window and row, or an empty string for none.
// DrawLoadFinder asks again with the same function at the moment of a click, so the returned words
// are also compared with the text stored in the row.
std::string WindowAction(const TopWindow& window, const ProcessLoadEntry& row)
{
    // Another user's programs are never offered, and a window must name its process.
    if (!row.ownUser || window.pid <= 0) return {};
    // One row can stand for several processes, so the window may belong to any of its ids.
    if (std::find(row.pids.begin(), row.pids.end(), window.pid) == row.pids.end()) return {};
    // Minimising comes first. Closing is offered for a window that is already minimised or that
    // cannot be minimised.
    if (window.canMinimise && !window.minimised) return "Min";
    if (window.canClose) return "Close";
    return {};
}

// A row takes the first window in list order that offers an action; later windows of the same
// program are passed over because the action is no longer empty. The caller therefore has to clear
// the actions before a new scan. Rows without a path get none.
void AttachWindows(std::vector<ProcessLoadEntry>& table, const std::vector<TopWindow>& windows)
{
    for (const TopWindow& w : windows)
        for (ProcessLoadEntry& row : table)
        {
            if (!row.action.empty() || row.path.empty()) continue;
            const std::string action = WindowAction(w, row);
            if (action.empty()) continue;
            row.action = action;
            row.window = w.id;
            row.windowTitle = PrintableTitle(w.title);
        }
}

void DrawLoadFinder(PreBenchWindowState& window, double frameSeconds)
{
    PreBenchData& data = window.data;
    // The refresh and its controls wait for the measurement to finish.
    ImGui::BeginDisabled(!data.done);
    const std::string toggle = fmt::format("{} Load finder", LoadFinder.live ? "\uE034" : "\uE037");
    if (ImGui::Button(toggle.c_str()))
    {
        PlaySoftClickSound();
        LoadFinder.live = !LoadFinder.live;
        EventTrail::Add("CLtLF");
    }
    if (data.done)
    {
        ImGui::SameLine();
        // The bar fills as the countdown runs out: 4 seconds left is empty, 1 second left is 0.75.
        const float fill = static_cast<float>(std::clamp((4.0 - LoadFinder.countdown) * 0.25, 0.0, 1.0));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
        ImGui::ProgressBar(fill, ImVec2(-1.0f, 4.0f), "");
        ImGui::PopStyleVar();
        // While paused the countdown stands still, which freezes both the bar and the table.
        if (LoadFinder.live) LoadFinder.countdown -= frameSeconds;
        bool scan = LoadFinder.rescan;
        if (LoadFinder.countdown < 0)
        {
            // The loads are collected before the next sample begins, so that the new sample does
            // not replace the one being read.
            data.processTable = CollectProcessLoads(100.0);
            BeginLoadSample();
            LoadFinder.countdown = 4.0;
            scan = true;
        }
        if (scan)
        {
            // A rescan works on the old table, and AttachWindows skips rows that still have an
            // action, so stale ones have to go first.
            for (ProcessLoadEntry& row : data.processTable)
                row.action.clear();
            if (DesktopWindows* desktop = Desktop()) AttachWindows(data.processTable, desktop->List());
            LoadFinder.rescan = false;
        }
    }
    if (ImGui::BeginTable("cpu_load_table", 3, ImGuiTableFlags_None))
    {
        // Pads the table to at least five rows, so the window, which sizes itself to its content,
        // keeps its height with a short list: two processes are followed by three blank rows.
        for (std::size_t i = 0; i < std::max<std::size_t>(data.processTable.size(), 5); ++i)
        {
            ImGui::TableNextRow();
            if (i >= data.processTable.size())
            {
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(" ");
                continue;
            }
            ProcessLoadEntry& row = data.processTable[i];
            // The row index in the id keeps the widgets of two rows with the same name apart.
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextColumn();
            const std::string popup = fmt::format("cpu_proc_popup_{}_id", row.name);
            // Without a path there is no folder to show, so the pop-up cannot be opened.
            ImGui::BeginDisabled(row.path.empty());
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.1f, 0.1f, 0.1f, 0.8f));
            const std::string label =
                fmt::format("{} {}", row.path.empty() ? "\uF05E" : Icon::ExpandMore, row.name);
            if (ImGui::Button(label.c_str()))
            {
                EventTrail::Add(fmt::format("CLo[{}]", row.name));
                // Pauses the refresh while the pop-up is open. The pop-up's id includes the row
                // index, so a refresh that moved this process to another row would lose it. If the
                // user had already paused the list, nothing is recorded and closing the pop-up
                // does not start it again.
                if (LoadFinder.live)
                {
                    LoadFinder.live = false;
                    LoadFinder.pausedBy.insert(popup);
                }
                ImGui::OpenPopup(popup.c_str());
            }
            ImGui::PopStyleColor(2);
            ImGui::EndDisabled();
            if (!row.windowTitle.empty()) HoverTooltip(row.windowTitle.c_str());
            if (ImGui::BeginPopup(popup.c_str()))
            {
                ImGui::TextUnformatted(row.name.c_str());
                ImGui::Separator();
                ImGui::TextUnformatted(row.description.c_str());
                ImGui::Separator();
                const std::string folder = std::filesystem::path(row.path).parent_path().string();
                ImGui::TextUnformatted(folder.c_str());
                if (ImGui::Button("Open exe folder"))
                {
                    EventTrail::Add("CLOpnF");
                    OpenShell(ShellTarget::Folder, folder);
                }
                HoverTooltip(folder.c_str());
                ImGui::EndPopup();
            }
            else if (LoadFinder.pausedBy.erase(popup) != 0)
            {
                LoadFinder.live = true;
            }
            ImGui::TableNextColumn();
            ImGui::BeginDisabled(row.path.empty());
            ImGui::Text("%.2f%%", row.share);
            ImGui::EndDisabled();
            ImGui::TableNextColumn();
            // The action disappears for the last 0.3 seconds before a refresh, when a click could
            // land just as the rows change.
            if (!row.action.empty() && LoadFinder.countdown > 0.3)
            {
                const std::string action = fmt::format("{}##{}", row.action, row.name);
                if (ImGui::Selectable(action.c_str()))
                {
                    // The window may have closed or changed since the scan.
                    DesktopWindows* desktop = Desktop();
                    // Stays empty if the window is gone. The click is carried out only if the
                    // action now matches the one shown: if "Min" was clicked but the window has
                    // been minimised since, the answer is now "Close", and the window is left
                    // alone instead of being closed.
                    std::string now;
                    if (desktop)
                        for (const TopWindow& w : desktop->List())
                            if (w.id == row.window) now = WindowAction(w, row);
                    if (desktop && now == row.action && row.action == "Min")
                    {
                        EventTrail::Add(fmt::format("CLm[{}]", row.name));
                        LogLine("I: Minimizing {} {}", row.name, row.window);
                        desktop->Minimise(row.window);
                    }
                    else if (desktop && now == row.action && row.action == "Close")
                    {
                        EventTrail::Add(fmt::format("CLc[{}]", row.name));
                        LogLine("I: Closing {} {}", row.name, row.window);
                        desktop->Close(row.window);
                    }
                    else
                    {
                        LogLine("I: Unable to {} {} {}", row.action, row.name, row.window);
                    }
                    // This frame's scan has already run, so the next frame picks up the new state,
                    // for example "Close" after a successful "Min".
                    LoadFinder.rescan = true;
                }
                const std::string tip = fmt::format("{} {}", row.action == "Min" ? "Minimize" : row.action, row.name);
                HoverTooltip(tip.c_str());
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
}

// Shows the note until its time is over and then switches it off, so the position and text need no
// clearing.
void DrawCopyNotice(CopyNotice& notice, std::int64_t nowNanoseconds)
{
    if (!notice.shown) return;
    if (nowNanoseconds - notice.time > CopyNoticeNanoseconds)
    {
        notice.shown = false;
        return;
    }
    ImGui::SetNextWindowPos(ImVec2(notice.position[0], notice.position[1]));
    // One window for every notice: a new copy moves it rather than making another. It
    // is drawn in the tooltips' layer, above the PreBench window the click brought
    // to the front.
    const std::string title = fmt::format("{}###CopyNotification", notice.id);
    if (ImGui::Begin(title.c_str(), nullptr,
                     ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav |
                         ImGuiWindowFlags_NoFocusOnAppearing))
        ImGui::TextUnformatted(notice.text.c_str());
    // ImGui wants End after each Begin, even one that returned false, so it stays outside the
    // condition.
    ImGui::End();
}

// Draws one header line with its text, rating and skip button, and returns whether the body should
// be drawn. On true the indent is left open and the caller must finish with EndSection; on false
// it must not.
bool DrawSectionHeader(PreBenchWindowState& window, int section)
{
    PreBenchRow& row = window.data.rows[static_cast<std::size_t>(section)];
    const char* code = PreBenchSectionCodes[section];
    const bool skipped = PreBenchFlags.skipped[static_cast<std::size_t>(section)];
    // Sections other than the open one are forced shut on each frame unless openRequest asks
    // otherwise, so opening one closes the previous one. The open section is not forced, which
    // lets a click on it close it.
    if (window.openSection != section) ImGui::SetNextItemOpen(row.openRequest);
    // The request is good for one frame; after that openSection carries the state.
    row.openRequest = false;
    ImGui::BeginDisabled(skipped);
    const std::string id = fmt::format("###PBt{}_id", code);
    // The header has an id but no visible label, and the row's text is drawn over it. Allowing
    // overlap lets the skip button on the same line receive its clicks.
    const bool open = ImGui::CollapsingHeader(id.c_str(), ImGuiTreeNodeFlags_AllowItemOverlap);
    ImGui::SameLine();
    ImGui::TextUnformatted(row.line.c_str());
    if (skipped)
    {
        ImGui::SameLine();
        ImGui::TextUnformatted("Skipped");
    }
    else if (!row.rating.empty())
    {
        ImGui::SameLine();
        ImGui::TextColored(row.pass ? UiColour::Green : UiColour::Red, "%s", row.rating.c_str());
        if (row.ratingTable) HelpMarker(row.ratingTable, "\uE88F", 4.0f);
    }
    // Ends before the button is drawn; otherwise a skipped section would have its own INCL button
    // disabled and could not be brought back.
    ImGui::EndDisabled();

    // The memory section has something to skip only when the service says its check applies.
    // Drives have no check at all.
    const bool memoryCheck = section != SectionMemory || PreBenchReplyValues.ramFrequencyOk;
    if (section != SectionDrives && memoryCheck)
    {
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 40.0f);
        // The part after ### is the id, so the button stays the same widget while its label
        // changes between SKIP and INCL.
        const std::string button = fmt::format("{}###PBs{}_btn_id", skipped ? "INCL" : "SKIP", code);
        if (ImGui::SmallButton(button.c_str()))
        {
            if (skipped)
                PlayWaveSound(18, MasterVolume * 0.25f, 1.0f, 0.0f);
            else
                PlayWaveSound(20, MasterVolume * 0.25f, -1.0f, 0.0f);
            PreBenchFlags.skipped[static_cast<std::size_t>(section)] = !skipped;
            EventTrail::Add(fmt::format("PB{}{}", skipped ? "i" : "s", code));
            // Clearing openSection here also keeps the block at the end from recording a close
            // event for a section that was skipped.
            if (!skipped) window.openSection = static_cast<int>(PreBenchSectionCount);
        }
    }
    // The button may have just skipped the section: it closes at once.
    if (open && !PreBenchFlags.skipped[static_cast<std::size_t>(section)])
    {
        ImGui::Indent();
        // Runs only in the frame in which the section opens, so the event and the script are sent
        // once. A document that already has content is reused, and one that is still empty is
        // requested again on the next opening.
        if (window.openSection != section)
        {
            EventTrail::Add(fmt::format("PBo{}", code));
            window.openSection = section;
            if (section == SectionMemory && IsEmptyDocument(PreBenchFlags.memoryModules))
                SubmitScript(ScriptMemoryModules);
            if (section == SectionDrives && IsEmptyDocument(PreBenchFlags.drives)) SubmitScript(ScriptDrives);
        }
        return true;
    }
    // Still recorded as open although the header is shut, so the user closed it. A section
    // replaced by another does not get here, because openSection already names the other one.
    if (window.openSection == section)
    {
        EventTrail::Add(fmt::format("PBc{}", code));
        window.openSection = static_cast<int>(PreBenchSectionCount);
    }
    return false;
}

// Takes back the indent that DrawSectionHeader leaves open when it returns true.
void EndSection()
{
    ImGui::Unindent();
    Gap();
}

// Draws one frame and reports the user's choice: 0 to carry on, 1 for Retry, 2 for Benchmarks. It
// does not reset the measurement itself, so acting on the result is up to the caller.
int DrawPreBenchWindow(PreBenchWindowState& window, std::uint32_t pollRate, std::uint32_t maxPollRate,
                       double frameSeconds, double time)
{
    int result = 0;
    ImGui::SetNextWindowBgAlpha(0.97f);
    // End is needed here too. When nothing of the window is visible, the frame steps are skipped
    // as well.
    if (!ImGui::Begin("##PreBench", nullptr,
                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoTitleBar))
    {
        ImGui::End();
        return 0;
    }
    // An invisible spacer that sets the least width, as the window otherwise shrinks to its
    // content.
    ImGui::Dummy(ImVec2(ImGui::GetFontSize() + 360.0f, 0.0f));

    PreBenchData& data = window.data;
    const PreBenchLive live = ReadLive(pollRate, maxPollRate);
    PreBenchFrameSteps(data, live, time);
    // Turns the one-time wish into an open request, which DrawSectionHeader uses up in this same
    // frame.
    if (window.showCpuLoad)
    {
        window.showCpuLoad = false;
        data.rows[SectionProcessorLoad].openRequest = true;
    }
    // The frame steps write no text for this row, so it is set here.
    data.rows[SectionDrives].line = "Drives";
    data.rows[SectionSystem].line = "System";

    CenteredText("\uE548 PreBench", 0.5f);
    Gap();
    Gap();
    const std::string cpuName = PreBenchReplyValues.cpuDisplayName.empty() ? CpuName : PreBenchReplyValues.cpuDisplayName;
    SearchLink("CPU:", cpuName, true);

    if (DrawSectionHeader(window, SectionProcessorLoad))
    {
        Detail(data.rows[SectionProcessorLoad]);
        // The advice depends on the pass flag, which FinishPreBench sets only at the end of the
        // measurement.
        if (data.done)
        {
            std::vector<std::string> tips;
            if (data.rows[SectionProcessorLoad].pass) tips.push_back("Reducing load improves boost frequency");
            tips.push_back("Close unused windows or minimize them");
            FixPopupButton(window, "PBmCL", data.rows[SectionProcessorLoad].pass, false, tips, true, false, false);
        }
        Gap();
        DrawLoadFinder(window, frameSeconds);
        // With reference data the frequencies have a section of their own below, with the
        // percentile chart.
        if (!PreBenchReplyValues.referenceData) BoostChart(data);
        EndSection();
    }
    if (PreBenchReplyValues.referenceData && DrawSectionHeader(window, SectionBoostFrequency))
    {
        Detail(data.rows[SectionBoostFrequency]);
        if (data.done)
            FixPopupButton(window, "PBmCF", data.rows[SectionBoostFrequency].pass, true,
                           {"Check BIOS for power limits (PL1/PL2), turbo mode, precision boost, and PBO",
                            "Check thermals, cooler capacity, fan speeds, vents for dust, and ensure laptops are "
                            "plugged in"},
                           false, false, false);
        Gap();
        const int samples = PreBenchReplyValues.samples;
        // A negative count means fewer than its absolute value: -30 reads "<30 samples", while 100
        // reads "100+ samples".
        ImGui::Text("Frequency percentiles from %s%d%s samples", samples < 0 ? "<" : "", std::abs(samples),
                    samples >= 1 ? "+" : "");
        if (samples < 0) HelpMarker("Insufficient samples can skew percentiles", "\uE88F", 4.0f);
        PercentileChart(data);
        EndSection();
    }

    Gap();
    SearchLink("GPU:", AdapterName, true);
    if (DrawSectionHeader(window, SectionGraphicsLoad))
    {
        Detail(data.rows[SectionGraphicsLoad]);
        if (data.done)
        {
            std::vector<std::string> tips;
            if (data.rows[SectionGraphicsLoad].pass) tips.push_back("Reducing load improves performance");
            tips.push_back("Close unused windows or minimize them");
            FixPopupButton(window, "PBmGL", data.rows[SectionGraphicsLoad].pass, false, tips, true, false, false);
        }
        EndSection();
    }

    Gap();
    SearchLink("RAM:", RamPartNumber.empty() ? "Unknown" : RamPartNumber, !RamPartNumber.empty());
    if (DrawSectionHeader(window, SectionMemory))
    {
        // With an unknown memory speed only the module list remains.
        if (RamSpeed != 0)
        {
            Detail(data.rows[SectionMemory]);
            if (data.done)
                FixPopupButton(window, "PBmRF", data.rows[SectionMemory].pass, false,
                               {"Set RAM freq to its max by enabling XMP in the BIOS (most desktops, some laptops)"},
                               false, false, false);
        }
        if (ShellSession && !IsEmptyDocument(PreBenchFlags.memoryModules) && RamSpeed != 0)
            ImGui::TextUnformatted("Modules");
        DrawDocument(PreBenchFlags.memoryModules, ScriptMemoryModules, "MM", 10, "Unable to read modules", time);
        EndSection();
    }

    Gap();
    ImGui::TextUnformatted("Monitor:");
    ImGui::SameLine();
    CopyableText("monitor", data.monitorName.empty() ? std::string("Unknown") : data.monitorName, UiColour::Link);
    if (DrawSectionHeader(window, SectionRefreshRate))
    {
        Detail(data.rows[SectionRefreshRate]);
        if (data.done)
            FixPopupButton(window, "PBmDR", data.rows[SectionRefreshRate].pass, false,
                           {"Set monitor refresh rate to your display's maximum"}, false, true, false);
        EndSection();
    }

    Gap();
    ImGui::TextUnformatted("Mouse");
    if (DrawSectionHeader(window, SectionMousePoll))
    {
        Detail(data.rows[SectionMousePoll]);
        if (data.done)
            FixPopupButton(window, "PBmMP", data.rows[SectionMousePoll].pass, false,
                           {fmt::format("Move mouse in quick circles to check max poll rate (max >{} Hz is okay)", 450),
                            "Use mouse driver software to raise poll rate (supported on gaming/high-end mice)"},
                           false, false, false);
        EndSection();
    }
    if (DrawSectionHeader(window, SectionMouseAcceleration))
    {
        Detail(data.rows[SectionMouseAcceleration]);
        if (data.done)
            FixPopupButton(window, "PBmMA", data.rows[SectionMouseAcceleration].pass, false,
                           {"EPP (nonlinear movement) makes fast control harder"}, false, false, true);
        EndSection();
    }
    // The same condition decides in AllChecksPass whether the power check counts, so a PC without
    // a battery neither shows it nor fails it.
    if (live.hasBattery)
    {
        Gap();
        ImGui::TextUnformatted("Power");
        if (DrawSectionHeader(window, SectionPowerSource))
        {
            Detail(data.rows[SectionPowerSource]);
            if (data.done)
                FixPopupButton(window, "PBmPS", data.rows[SectionPowerSource].pass, false,
                               {"Plug in your device for better CPU and GPU performance"}, false, false, false);
            EndSection();
        }
    }
    // The session is created when a measurement finishes, so this part is missing during the first
    // one.
    if (ShellSession)
    {
        Gap();
        ImGui::TextUnformatted("Other");
        if (DrawSectionHeader(window, SectionDrives))
        {
            if (ImGui::SmallButton("\uE1DB"))
            {
                PlaySoftClickSound();
                EventTrail::Add("PBeDM");
                OpenShell(ShellTarget::DiskManagement, "diskmgmt.msc");
            }
            HoverTooltip("Windows disk management");
            ImGui::SameLine();
            ImGui::TextUnformatted("Disks, Volumes");
            ImGui::SameLine();
            if (ImGui::SmallButton("\uE5D5"))
            {
                EventTrail::Add("DDRef");
                PlaySoftClickSound();
                // Emptied before the new request, so DrawDocument shows the spinner while the
                // script is pending instead of the old list.
                PreBenchFlags.drives = nullptr;
                SubmitScript(ScriptDrives);
            }
            HoverTooltip("Refresh");
            DrawDocument(PreBenchFlags.drives, ScriptDrives, "DD", 8, "Unable to read drives", time);
            EndSection();
        }
    }

    DrawCopyNotice(window.copyNotice, SteadyNanoseconds());

    ImGui::NewLine();
    if (data.done)
    {
        const float score = PreBenchScore(data);
        const bool allPass = AllChecksPass(data, live);
        // Looks at the three sections that can enter the score. If the user skipped the ones that
        // apply, the checks may all pass with a score of 0, which would say nothing, so only a
        // blank line is drawn.
        const bool anyScored = !PreBenchFlags.skipped[SectionProcessorLoad] || !PreBenchFlags.skipped[SectionGraphicsLoad] ||
                               (PreBenchReplyValues.referenceData && !PreBenchFlags.skipped[SectionBoostFrequency]);
        if (allPass && anyScored)
        {
            // The score is rounded before it is rated so that word and figure fit: 89.6 gives
            // Perfect with 90%, where the unrounded value would fall under Optimal.
            const std::string line =
                fmt::format("{}: {:.0f}%", RateScore(static_cast<int>(std::round(score))), score);
            ImGui::PushStyleColor(ImGuiCol_Text, UiColour::Green);
            CenteredText(line.c_str(), 0.75f);
            ImGui::PopStyleColor();
            HelpMarker(ScoreRatingTable, "\uE88F", 4.0f);
        }
        else if (!allPass)
        {
            ImGui::PushStyleColor(ImGuiCol_Text, UiColour::Red);
            CenteredText("\uF083 Problems", 0.25f);
            ImGui::PopStyleColor();
        }
        else
        {
            ImGui::NewLine();
        }
        // The two buttons get opposite flags, so the emphasis is on Retry while there are problems
        // and on Benchmarks once the checks pass.
        if (PulsingSizedButton("\uE042", "Retry", ImVec2(180, 30), !allPass, time))
        {
            EventTrail::Add(fmt::format("r{}PB{:.0f}", allPass ? "p" : "f", score));
            result = 1;
        }
        ImGui::SameLine();
        if (PulsingSizedButton("\uE089", "Benchmarks", ImVec2(180, 30), allPass, time))
        {
            // Ends the shell session on the way to the benchmarks. The documents already read stay
            // in PreBenchFlags, and FinishPreBench creates a new session after another
            // measurement.
            ShellSession.reset();
            EventTrail::Add(fmt::format("q{}PB{:.0f}", allPass ? "p" : "f", score));
            result = 2;
        }
    }
    else
    {
        ImGui::ProgressBar(data.progress, ImVec2(-1.0f, 30.0f));
    }
    ImGui::End();
    return result;
}
