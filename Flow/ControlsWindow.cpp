/*
 * Draws the controls popup from three fixed tables: the help rows, the keyboard layout and its row
 * lengths. Selecting a row unpacks its four key bytes into the Highlight table, which the keyboard
 * reads when it is drawn later in the same frame. SelectedRow and Highlight belong together and
 * outlive the popup; Select and ResetControlsWindow change both at once. KeyComboText uses the
 * same packed form to write the list's texts.
 */
#include "Flow/ControlsWindow.h"

#include <imgui.h>

#include <cstdio>
#include <vector>

namespace
{
constexpr std::uint8_t NoKey = 255;

int SelectedRow = -1;
// Indexed by scan code. The index is always an 8-bit value, so it stays within the table.
std::array<std::uint8_t, 512> Highlight{};

// Puts the code in the lowest byte and fills the other three with NoKey: 17 becomes 0xFFFFFF11.
constexpr std::uint32_t OneKey(std::uint8_t scanCode)
{
    return 0xFFFFFF00u | scanCode;
}

// Takes the first match in row order. Shift, Ctrl and Alt are drawn twice under one scan code, and
// both of their entries carry the same name.
const char* KeyName(std::uint8_t scanCode)
{
    const auto& layout = KeyboardLayout();
    const auto& lengths = KeyboardRowLengths();
    for (std::size_t row = 0; row < layout.size(); ++row)
        for (int i = 0; i < lengths[row]; ++i)
            if (layout[row][static_cast<std::size_t>(i)].scanCode == scanCode)
                return layout[row][static_cast<std::size_t>(i)].name;
    return layout[0][0].name;
}

void Select(const ControlsHelpRow& row, int index)
{
    SelectedRow = index;
    // Clearing first keeps the keys of the row selected before from staying lit.
    Highlight.fill(0);
    for (int b = 0; b < 4; ++b)
    {
        const auto code = static_cast<std::uint8_t>(row.keys >> (8 * b));
        if (code != NoKey) Highlight[code] = 1;
    }
}
} // namespace

// The vector is static, so the pointer stays valid for later frames. The labels begin with a
// space, which widens the gap after the key name in the list.
const ControlsHelpRow* ControlsHelpRows()
{
    static const std::vector<ControlsHelpRow> rows{
        {" Boost (Mouse fwd btn)", "Speed boost (high power drain)", OneKey(17)},
        {" Roll left", "Rotate anti-clockwise around the fwd axis", OneKey(30)},
        {" Brake (Mouse back btn)", "Air brakes", OneKey(31)},
        {" Roll right", "Rotate clockwise around the fwd axis", OneKey(32)},
        {" Aim (Right click)", "Aim down sight", OneKey(45)},
        {" Lock next target (Middle click)", "Cycle targets", OneKey(33)},
    };
    return rows.data();
}

int ControlsHelpRowCount()
{
    // Has to match the number of rows in ControlsHelpRows, as callers index that plain pointer up
    // to this count.
    return 6;
}

// Each entry is name, scan code, gap and width. Rows shorter than 20 are filled up with entries
// whose name is null, so loops must stop at KeyboardRowLengths.
const std::array<std::array<KeyboardKey, 20>, 6>& KeyboardLayout()
{
    static const std::array<std::array<KeyboardKey, 20>, 6> layout{{
        {{{"Esc", 1, 18, 40},   {"F1", 59, 18, 40}, {"F2", 60, 0, 40},    {"F3", 61, 0, 40},
          {"F4", 62, 0, 40},    {"F5", 63, 24, 40}, {"F6", 64, 0, 40},    {"F7", 65, 0, 40},
          {"F8", 66, 0, 40},    {"F9", 67, 24, 40}, {"F10", 68, 0, 40},   {"F11", 87, 0, 40},
          {"F12", 88, 0, 40},   {"PrSn", 55, 24, 40}, {"ScLk", 70, 0, 40}, {"Brk", 126, 0, 40}}},
        {{{"~", 41, 0, 40},  {"1", 2, 0, 40},   {"2", 3, 0, 40},    {"3", 4, 0, 40},
          {"4", 5, 0, 40},   {"5", 6, 0, 40},   {"6", 7, 0, 40},    {"7", 8, 0, 40},
          {"8", 9, 0, 40},   {"9", 10, 0, 40},  {"0", 11, 0, 40},   {"-", 12, 0, 40},
          {"+", 13, 0, 40},  {"Backspace", 14, 0, 80}, {"Ins", 82, 24, 40}, {"Hom", 71, 0, 40},
          {"PgU", 73, 0, 40}}},
        {{{"Tab", 15, 0, 60}, {"Q", 16, 0, 40},  {"W", 17, 0, 40},  {"E", 18, 0, 40},
          {"R", 19, 0, 40},   {"T", 20, 0, 40},  {"Y", 21, 0, 40},  {"U", 22, 0, 40},
          {"I", 23, 0, 40},   {"O", 24, 0, 40},  {"P", 25, 0, 40},  {"[", 26, 0, 40},
          {"]", 27, 0, 40},   {"|", 43, 0, 60},  {"Del", 83, 24, 40}, {"End", 79, 0, 40},
          {"PgD", 81, 0, 40}}},
        {{{"Caps Lock", 58, 0, 80}, {"A", 30, 0, 40}, {"S", 31, 0, 40}, {"D", 32, 0, 40},
          {"F", 33, 0, 40},         {"G", 34, 0, 40}, {"H", 35, 0, 40}, {"J", 36, 0, 40},
          {"K", 37, 0, 40},         {"L", 38, 0, 40}, {";", 39, 0, 40}, {"'", 40, 0, 40},
          {"Ret", 28, 0, 84}}},
        {{{"Shift", 42, 0, 104}, {"Z", 44, 0, 40}, {"X", 45, 0, 40}, {"C", 46, 0, 40},
          {"V", 47, 0, 40},      {"B", 48, 0, 40}, {"N", 49, 0, 40}, {"M", 50, 0, 40},
          {",", 51, 0, 40},      {".", 52, 0, 40}, {"/", 53, 0, 40}, {"Shift", 42, 0, 104},
          {"Up", 72, 68, 40}}},
        {{{"Ctrl", 29, 0, 60},  {"Alt", 56, 68, 60},   {"Space", 57, 0, 260}, {"Alt", 56, 0, 60},
          {"Ctrl", 29, 68, 60}, {"Left", 75, 24, 40}, {"Down", 80, 0, 40},  {"Right", 77, 0, 40}}},
    }};
    return layout;
}

const std::array<int, 6>& KeyboardRowLengths()
{
    // Must follow the layout: a key added to a row is not drawn or found by name until its length
    // here grows too.
    static const std::array<int, 6> lengths{16, 17, 17, 13, 13, 8};
    return lengths;
}

// Collects the names in byte order, skipping NoKey bytes wherever they stand. 0xFFFF1E2A holds 42
// and 30 and gives "Shift + A"; with the label "Jump" it gives "Shift (Jump + A)". A text too long
// for the buffer is cut off by snprintf.
void KeyComboText(std::uint32_t keys, const char* label, char* out, std::size_t size)
{
    // Without room for even the terminating zero, out must not be touched.
    if (size == 0) return;
    const char* names[4]{};
    int n = 0;
    for (int b = 0; b < 4; ++b)
    {
        const auto code = static_cast<std::uint8_t>(keys >> (8 * b));
        if (code != NoKey) names[n++] = KeyName(code);
    }
    out[0] = '\0';
    if (n == 0) return;
    if (label != nullptr)
    {
        // The first key, then the label, then the other keys.
        switch (n)
        {
        case 1:
            std::snprintf(out, size, "%s   %s", names[0], label);
            break;
        case 2:
            std::snprintf(out, size, "%s (%s + %s)", names[0], label, names[1]);
            break;
        case 3:
            std::snprintf(out, size, "%s (%s + %s +%s)", names[0], label, names[1], names[2]);
            break;
        default:
            std::snprintf(out, size, "%s (%s + %s + %s + %s)", names[0], label, names[1], names[2], names[3]);
            break;
        }
        return;
    }
    switch (n)
    {
    case 1:
        std::snprintf(out, size, "%s", names[0]);
        break;
    case 2:
        std::snprintf(out, size, "%s + %s", names[0], names[1]);
        break;
    case 3:
        std::snprintf(out, size, "%s + %s +%s", names[0], names[1], names[2]);
        break;
    default:
        std::snprintf(out, size, "%s + %s + %s + %s", names[0], names[1], names[2], names[3]);
        break;
    }
}

void DrawControlsWindow(const ControlsHelpRow* rows, int count)
{
    if (count == 0 || rows == nullptr) return;
    ImGui::SetNextWindowSize(ImVec2(1060.0f, 400.0f), ImGuiCond_Always);
    bool open = true;
    // EndPopup may only be called when BeginPopupModal returned true, hence the early return.
    if (!ImGui::BeginPopupModal("Controls", &open, ImGuiWindowFlags_NoResize)) return;

    ImGui::BeginChild("controls_list", ImVec2(220.0f, 0.0f));
    for (int i = 0; i < count; ++i)
    {
        char text[128];
        KeyComboText(rows[i].keys, rows[i].label.c_str(), text, sizeof text);
        ImGui::PushID(i);
        // The test for -1 comes second so that the row is drawn in either case. It selects row 0
        // at the first draw, after which SelectedRow is no longer -1 and the other rows are left
        // alone.
        if (ImGui::Selectable(text, i == SelectedRow) || SelectedRow == -1) Select(rows[i], i);
        ImGui::PopID();
    }
    ImGui::EndChild();

    ImGui::SameLine();
    ImGui::BeginGroup();
    const auto& layout = KeyboardLayout();
    const auto& lengths = KeyboardRowLengths();
    for (std::size_t row = 0; row < layout.size(); ++row)
    {
        ImGui::BeginGroup();
        for (int i = 0; i < lengths[row]; ++i)
        {
            const KeyboardKey& key = layout[row][static_cast<std::size_t>(i)];
            if (i == 0)
            {
                // Indent treats 0 as "use the default indent", so a key without a gap must not
                // call it.
                if (key.gap >= 1) ImGui::Indent(static_cast<float>(key.gap));
            }
            else
            {
                // Keys stand 4 pixels apart plus their own gap: F1, with a gap of 18, starts 22
                // pixels after Esc.
                ImGui::SameLine(0.0f, static_cast<float>(key.gap + 4));
            }
            const ImVec4 colour = Highlight[key.scanCode] ? ImVec4(1.0f, 0.25f, 0.06f, 1.0f)
                                                          : ImVec4(0.0f, 0.0f, 0.0f, 0.5f);
            ImGui::PushStyleColor(ImGuiCol_Button, colour);
            // The second Shift, Ctrl and Alt have the same text as the first and need ids of their
            // own. A step of 32 per row is more than the 20 keys a row can hold, so the numbers
            // never meet.
            ImGui::PushID(static_cast<int>(row * 32) + i);
            // Pressing a key does nothing: only the list selects.
            ImGui::Button(key.name, ImVec2(static_cast<float>(key.width), 40.0f));
            ImGui::PopID();
            ImGui::PopStyleColor();
            // Takes back the indent of the first key, which would otherwise shift the rows below.
            if (i == 0 && key.gap >= 1) ImGui::Unindent(static_cast<float>(key.gap));
        }
        ImGui::EndGroup();
    }
    ImGui::Dummy(ImVec2(10.0f, 55.0f));
    ImGui::BeginChild("controls_description", ImVec2(540.0f, 40.0f));
    // The selection is kept between calls, so it can lie beyond a shorter list passed later.
    if (SelectedRow >= 0 && SelectedRow < count)
    {
        ImGui::Text("%s :", rows[SelectedRow].label.c_str());
        ImGui::SameLine();
        ImGui::TextWrapped("%s", rows[SelectedRow].description.c_str());
    }
    ImGui::EndChild();
    ImGui::SameLine();
    if (ImGui::Button("Close", ImVec2(80.0f, 40.0f))) ImGui::CloseCurrentPopup();
    ImGui::EndGroup();
    ImGui::EndPopup();
}

int ControlsSelectedRow()
{
    return SelectedRow;
}

bool ControlsKeyLit(std::uint8_t scanCode)
{
    return Highlight[scanCode] != 0;
}

void ResetControlsWindow()
{
    // With -1, the next draw selects the first row again and lights its keys.
    SelectedRow = -1;
    Highlight.fill(0);
}
