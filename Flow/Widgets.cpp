/*
 * Draws small controls into the current ImGui window and turns clicks on them into actions: an
 * address handed to OpenBrowser, a desktop request to OpenShell, text put on the clipboard, a
 * popup opened. The functions are called again in every frame in which a control shows, and a
 * button's result holds for that frame alone. Hover checks ask about the last item drawn, so they
 * must come right after it. LinkText and CopyableText share one pattern: draw the text plainly,
 * and only while it is hovered draw it again as a link and look at the mouse. Copying leaves its
 * notice in PreBenchWindow, and the details windows are drawn from the ComponentDetailsWindows
 * map.
 */
#include "Flow/Widgets.h"

#include "Core/Clock.h"
#include "Core/EventTrail.h"
#include "Core/Locale.h"
#include "Core/Log.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Flow/IconGlyphs.h"
#include "Flow/PreBench.h"
#include "Network/Browser.h"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <locale>
#include <stdexcept>

std::function<void(ShellTarget, const std::string&)> ShellOpenHandler;
int CpuCurrentMhz = 0;
int CpuMaximumMhz = 0;
std::map<std::string, ComponentDetailsEntry> ComponentDetailsWindows;

namespace
{
// Pushed as the button colour to hide the background at rest; the hovered and active colours are
// left as they are, so the button still reacts to the mouse.
const ImVec4 Transparent{0.0f, 0.0f, 0.0f, 0.0f};
// Seconds an item must stay hovered before its tooltip shows.
constexpr float NormalHoverDelay = 0.40f;

// "a b&c" -> "a%20b%26c": a search term is outside text inside the query.
std::string EncodeQueryValue(const std::string& text)
{
    std::string out;
    // Read as unsigned char because std::isalnum is undefined for negative values. Text outside
    // ASCII is encoded byte by byte: the two UTF-8 bytes of "é" become "%C3%A9".
    for (const unsigned char c : text)
    {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The current button colour with its brightness swinging over time. A colour the caller has pushed
// for buttons is the one that pulses, and the result is opaque whatever its alpha was.
ImVec4 PulseColour(double clockSeconds)
{
    // The sine runs from -1 to 1, so the factor runs from 0.60 to 1.10; with 3 radians a second
    // one pulse takes about 2.1 seconds.
    const auto factor = static_cast<float>(std::sin(3.0 * clockSeconds) * 0.25 + 0.85);
    const ImVec4 base = ImGui::GetStyleColorVec4(ImGuiCol_Button);
    return {base.x * factor, base.y * factor, base.z * factor, 1.0f};
}

// Hovered text turns into a link: hand cursor, an invisible button of the text's size
// that reacts to the middle button only (the left click stays free), and the text
// drawn again in the hover colour.
void DrawHoveredText(const std::string& text, const std::string& buttonId, ImVec2 cursor)
{
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetCursorPos(cursor);
    ImGui::InvisibleButton(buttonId.c_str(), ImGui::CalcTextSize(text.c_str()), ImGuiButtonFlags_MouseButtonMiddle);
    // Back to the same spot, so that the text lies over the button and the layout continues as if
    // the text had been drawn once.
    ImGui::SetCursorPos(cursor);
    ImGui::TextColored(UiColour::LinkHover, "%s", text.c_str());
}

} // namespace

void OpenShell(ShellTarget target, const std::string& what)
{
    if (ShellOpenHandler)
        ShellOpenHandler(target, what);
    else
        LogLine("W: Desktop shortcut {} is not available here", what);
}

// One timer serves all callers, as the mouse rests on one item at a time. An item hovered from
// second 10.0 gives false at 10.3 and true at 10.5. The item's place is part of its key, so an
// item that moves, by scrolling for example, starts waiting again.
bool ItemHoveredWithDelay()
{
    static ImGuiID hoveredItem = 0;
    static float hoveredSince = 0.0f;
    static int lastFrame = -1;
    // Leaves lastFrame untouched, which is how the next hovered call notices that the mouse was
    // away.
    if (!ImGui::IsItemHovered()) return false;
    const ImGuiContext& g = *GImGui;
    // Text items have no id of their own: the window and the item's place name them.
    const ImVec2 corner = ImGui::GetItemRectMin();
    const float key[3] = {static_cast<float>(g.CurrentWindow->ID), corner.x, corner.y};
    const ImGuiID item = ImHashData(key, sizeof key);
    const auto now = static_cast<float>(g.Time);
    // A new item restarts the timer, and so does a gap in the hovering. With lastFrame 100, frame
    // 101 continues the wait (100 < 100 is false) while frame 102 restarts it (100 < 101).
    if (item != hoveredItem || lastFrame < g.FrameCount - 1)
    {
        hoveredItem = item;
        hoveredSince = now;
    }
    lastFrame = g.FrameCount;
    return now - hoveredSince >= NormalHoverDelay;
}

void HoverTooltip(const char* text)
{
    // The text goes through "%s", so a percent sign in it is shown and not taken as a format.
    if (ItemHoveredWithDelay()) ImGui::SetTooltip("%s", text);
}

void HelpMarker(const char* description, const char* marker, float spacing)
{
    ImGui::SameLine(0.0f, spacing);
    ImGui::TextDisabled("%s", marker);
    if (ItemHoveredWithDelay())
    {
        ImGui::BeginTooltip();
        // Wraps at 35 times the font size, so the width follows the font: 455 pixels at a size of
        // 13.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
        ImGui::TextUnformatted(description);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

// Puts the middle of the text at `fraction` of the window's width, 0.5 being the centre: a text
// 100 wide in a window of 400 starts at 200 - 50 = 150.
void CenteredText(const char* text, float fraction)
{
    // Rounds the width up to whole pixels: 100.2 becomes 101, while exactly 100 stays 100.
    const float width = std::trunc(ImGui::CalcTextSize(text).x + 0.99999f);
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() * fraction - width / 2.0f);
    ImGui::TextUnformatted(text);
}

bool QueueButton(const char* label, int bucket)
{
    // The bucket colours the label and not the background. A number outside 0 to 2, negative ones
    // included, gives black.
    const ImVec4 colour = bucket == 0   ? UiColour::Green
                          : bucket == 1 ? UiColour::Amber
                          : bucket == 2 ? UiColour::Red
                                        : UiColour::Black;
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    const bool pressed = ImGui::Button(label, SmallButtonSize);
    ImGui::PopStyleColor();
    return pressed;
}

// With keepBackground the button takes whatever button colour is in force, which is how
// PulsingButton passes its own colour through; otherwise the background is hidden.
bool IconButton(const char* icon, const char* label, bool keepBackground)
{
    if (!keepBackground) ImGui::PushStyleColor(ImGuiCol_Button, Transparent);
    // Left alignment together with 30 pixels of padding makes the icons of stacked buttons start
    // at the same x, whatever the length of their labels.
    ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(30.0f, 0.0f));
    const bool pressed = ImGui::Button(fmt::format("{}     {}", icon, label).c_str(), LargeButtonSize);
    // The pops must match the pushes above, two style variables and at most one colour, or the
    // style would leak into later items.
    ImGui::PopStyleVar(2);
    if (!keepBackground) ImGui::PopStyleColor();
    return pressed;
}

bool PulsingButton(const char* icon, const char* label, double clockSeconds, bool highlight)
{
    if (!highlight) return IconButton(icon, label, false);
    ImGui::PushStyleColor(ImGuiCol_Button, PulseColour(clockSeconds));
    // keepBackground has to be true here: IconButton would otherwise push the transparent colour
    // over the pulsing one.
    const bool pressed = IconButton(icon, label, true);
    ImGui::PopStyleColor();
    return pressed;
}

// Differs from PulsingButton without the highlight: this button then keeps the normal button
// background instead of a transparent one.
bool PulsingSizedButton(const char* icon, const char* label, ImVec2 size, bool highlight, double clockSeconds)
{
    if (highlight) ImGui::PushStyleColor(ImGuiCol_Button, PulseColour(clockSeconds));
    const bool pressed = ImGui::Button(fmt::format("{}  {}", icon, label).c_str(), size);
    if (highlight) ImGui::PopStyleColor();
    return pressed;
}

void LinkText(const std::string& label, const std::string& address, const char* tooltipPrefix, bool sameLine)
{
    if (sameLine) ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
    if (address.size() < 9)
    {
        ImGui::TextUnformatted(label.c_str());
        return;
    }
    const ImVec2 cursor = ImGui::GetCursorPos();
    ImGui::TextColored(UiColour::Link, "%s", label.c_str());
    if (!ImGui::IsItemHovered()) return;
    DrawHoveredText(label, "###invbutton", cursor);
    // The address without its scheme ("https://").
    ImGui::SetTooltip("%s", fmt::format("{}{}  {}", tooltipPrefix ? std::string(tooltipPrefix) + "\n" : "",
                                        address.substr(8), Icon::Link)
                                .c_str());
    // The release is read from the mouse itself, since the invisible button answers to the middle
    // button only.
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left))
    {
        EventTrail::Add("OpnUrl");
        OpenBrowser(address);
    }
}

// A label followed by a term. The term is either a link to the service's search page or, when
// `search` is false, text that a click copies; the label then serves as its id.
void SearchLink(const std::string& label, const std::string& term, bool search)
{
    ImGui::TextUnformatted(label.c_str());
    ImGui::SameLine(0.0f, 5.0f);
    if (search)
        LinkText(term, ServiceAddress("/Search?searchTerm=" + EncodeQueryValue(term)),
                 nullptr, false);
    else
        CopyableText(label.c_str(), term, UiColour::Link);
}

bool CopyableText(const char* id, const std::string& text, ImVec4 colour)
{
    const ImVec2 cursor = ImGui::GetCursorPos();
    ImGui::TextColored(colour, "%s", text.c_str());
    if (!ImGui::IsItemHovered()) return false;
    DrawHoveredText(text, id != nullptr ? fmt::format("##copyable_{}_id", id) : std::string(), cursor);
    bool copied = false;
    // There is one notice for all copyable texts, so a new copy replaces the one before it.
    CopyNotice& notice = PreBenchWindow.copyNotice;
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left))
    {
        ImGui::SetClipboardText(text.c_str());
        const ImVec2 mouse = ImGui::GetMousePos();
        const float scale = ImGui::GetStyle().MouseCursorScale;
        notice.text = fmt::format("{} Copied", Icon::Copy);
        // The offset grows with the mouse cursor so that the notice stays clear of it: at scale 1
        // a click at (100, 100) places it at (125, 110).
        notice.position[0] = mouse.x + 25.0f * scale;
        notice.position[1] = mouse.y + 10.0f * scale;
        notice.shown = true;
        notice.time = SteadyNanoseconds();
        // The time in the id gives each copy a different id, so ImGui does not treat a new notice
        // as the earlier one.
        notice.id = fmt::format("CopyNotification_{}", notice.time);
        PlaySoftClickSound();
        copied = true;
    }
    // While the notice shows, the hint is held back, starting with the frame of the copy itself.
    if (!notice.shown) ImGui::SetTooltip("Copy");
    return copied;
}

void FixPopupButton(PreBenchWindowState& target, const char* name, bool more, bool cpuLoadLine,
                    const std::vector<std::string>& lines, bool taskManagerLine, bool displayLine, bool mouseLine)
{
    // Each branch pushes exactly one colour, which the single PopStyleColor after the button takes
    // off again, before the popup's contents are drawn.
    if (more)
        ImGui::PushStyleColor(ImGuiCol_Button, Transparent);
    else
        ImGui::PushStyleColor(ImGuiCol_Text, UiColour::Red);
    ImGui::SameLine();
    // ImGui takes the id from the part after "###" only, so the button stays the same item when
    // its text changes between "More" and "FIX".
    const std::string label = fmt::format("{} {}###btn_{}_id", more ? "More" : "FIX", Icon::ExpandMore, name);
    if (ImGui::SmallButton(label.c_str()))
    {
        EventTrail::Add(name);
        ImGui::OpenPopup(name);
    }
    ImGui::PopStyleColor();

    // Needs the same name at the same id level as OpenPopup above. EndPopup may be called only
    // when BeginPopup returned true, hence the early return.
    if (!ImGui::BeginPopup(name)) return;
    if (cpuLoadLine)
    {
        ImGui::TextUnformatted("Aim for zero ");
        ImGui::SameLine(0.0f, 0.0f);
        if (ImGui::SmallButton("CPU load"))
        {
            PlaySoftClickSound();
            EventTrail::Add("PBeCL");
            // Only raises a flag in the caller's window state; nothing is opened here.
            target.showCpuLoad = true;
        }
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextUnformatted(" before optimizing boost frequency");
    }
    for (const std::string& line : lines)
        if (!line.empty()) ImGui::TextUnformatted(line.c_str());
    if (taskManagerLine)
    {
        ImGui::TextUnformatted("Use ");
        ImGui::SameLine(0.0f, 0.0f);
        if (ImGui::SmallButton(fmt::format("Task Manager {}", Icon::OpenInNew).c_str()))
        {
            PlaySoftClickSound();
            EventTrail::Add("PBeTM");
            OpenShell(ShellTarget::TaskManager, "taskmgr.exe");
        }
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextUnformatted(" to find high-load apps");
    }
    if (displayLine)
    {
        if (ImGui::SmallButton(fmt::format("Display {}", Icon::OpenInNew).c_str()))
        {
            PlaySoftClickSound();
            EventTrail::Add("PBeDS");
            OpenShell(ShellTarget::DisplaySettings, "ms-settings:display");
        }
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextUnformatted(" > Advanced display settings");
    }
    if (mouseLine)
    {
        if (ImGui::SmallButton(fmt::format("Mouse options {}", Icon::OpenInNew).c_str()))
        {
            PlaySoftClickSound();
            EventTrail::Add("PBeMS");
            OpenShell(ShellTarget::MouseSettings, "mouse");
        }
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextUnformatted(" > Pointers Options > Enhance pointer precision (uncheck)");
    }
    ImGui::EndPopup();
}

bool CpuAtMaxFrequency()
{
    // The distance counts in both directions: against a maximum of 4500, both 4490 and 4510 pass,
    // while 4489 and 4511 do not.
    return std::abs(CpuCurrentMhz - CpuMaximumMhz) < 11;
}

double MaxOfFour(double a, double b, double c, double d)
{
    // A NaN among b, c and d is passed over, since comparing with it is false; a NaN in `a` stays
    // the result. MinOfFour behaves the same way.
    double best = a;
    for (const double v : {b, c, d})
        if (v > best) best = v;
    return best;
}

double MinOfFour(double a, double b, double c, double d)
{
    double best = a;
    for (const double v : {b, c, d})
        if (v < best) best = v;
    return best;
}

std::string StatusWord(int status)
{
    // The limits are tested from the top and the first match wins, so their order matters: 87
    // fails 95 and 90 and gives "Excellent".
    if (status >= 95) return "Exceptional";
    if (status >= 90) return "Outstanding";
    if (status >= 85) return "Excellent";
    if (status >= 80) return "Very good";
    if (status >= 70) return "Good";
    if (status >= 60) return "Solid";
    if (status >= 40) return "OK";
    if (status >= 20) return "Poor";
    if (status >= 1) return "Very poor";
    return "Unclassified";
}

void StatusHelpLink()
{
    LinkText(Icon::Info, ServiceAddress("/Faq/What-is-the-QRX-PC-status/94"),
             "Status is based on expected performance", true);
}

std::string FormatDetailsValue(float value)
{
    // The L in the format is what makes fmt use the locale for digit grouping; without it the
    // locale passed would have no effect.
    return fmt::format(NamedLocale("en_US.UTF-8"), "{:L}", value);
}

void DrawComponentDetailsWindows()
{
    // The style's text colour as it was on first use: windows may push their own.
    static const ImVec4 defaultText = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    // Taken by reference because Begin writes to entry.open when the user clicks the close button.
    for (auto& [title, entry] : ComponentDetailsWindows)
    {
        if (!entry.open) continue;
        const RunComponent& component = entry.component;
        // At the mouse; the centre of the screen while the mouse is nowhere.
        const ImVec2 place = ImGui::IsMousePosValid() ? ImGui::GetMousePos() : ImGui::GetMainViewport()->GetCenter();
        // Applies only when the window first appears, so it does not follow the mouse afterwards
        // and the user can drag it.
        ImGui::SetNextWindowPos(place, ImGuiCond_FirstUseEver);
        // Wide enough for the test names and values; the height fits the rows.
        ImGui::SetNextWindowSize(ImVec2(380.0f, 0.0f), ImGuiCond_FirstUseEver);
        // Begin returns false for a window that is collapsed or fully clipped. End must be called
        // even then, unlike EndTable below, which belongs only to a successful BeginTable.
        if (!ImGui::Begin(title.c_str(), &entry.open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings))
        {
            ImGui::End();
            continue;
        }
        LinkText(component.description, component.link, "View the distribtion of scores for this component", false);
        ImGui::Separator();
        ImGui::Spacing();

        const std::string status =
            component.disqualification.empty() ? StatusWord(component.status) : component.disqualification;
        // The colour follows the number even where a disqualification replaces the word: 70 and
        // above is green, 1 to 39 light red, and 40 to 69 as well as 0 and below keep the default.
        const ImVec4 colour = component.status >= 70                          ? UiColour::Green
                              : component.status >= 1 && component.status < 40 ? UiColour::LightRed
                                                                               : defaultText;
        ImGui::TextColored(colour, "%s", status.c_str());
        StatusHelpLink();

        ImGui::Spacing();
        const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersOuterH |
                                      ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersOuterV |
                                      ImGuiTableFlags_NoBordersInBody;
        if (ImGui::BeginTable("DetailsTable", 2, flags))
        {
            // The value column is headed by the unit registered for the component's type, or by
            // "Score" when the type has none.
            const auto unit = ResultUnits.find(component.type);
            // Sized to the test names, so that none is cut.
            ImGui::TableSetupColumn("Test", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn(unit != ResultUnits.end() ? unit->second.c_str() : "Score",
                                    ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableHeadersRow();
            for (const auto& [name, value] : component.benchColumns)
            {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(name.c_str());
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(FormatDetailsValue(value).c_str());
            }
            ImGui::EndTable();
        }
        ImGui::End();
    }
}
