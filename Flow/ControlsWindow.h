// The "Controls" popup of the game modes: the list of flight controls on the left, a
// drawn keyboard whose keys light up for the selected control, and the control's
// description below it.
//
//     DrawControlsWindow(ControlsHelpRows(), ControlsHelpRowCount());   // every frame
//     if (button) ImGui::OpenPopup("Controls");
//
// Keys are keyboard scan codes (set 1), four packed into 32 bits, lowest byte first,
// 255 = no key. The selection and the lit keys are kept between frames.
// Main thread only, inside an ImGui frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct ControlsHelpRow
{
    std::string label;
    std::string description;
    std::uint32_t keys = 0xFFFFFFFFu;
};

// The control rows (built on first use) and their number.
const ControlsHelpRow* ControlsHelpRows();
int ControlsHelpRowCount();

// One key of the drawn keyboard.
struct KeyboardKey
{
    const char* name;
    std::uint8_t scanCode;
    int gap;   // pixels before the key
    int width; // pixels; the height is always 40
};
// The drawn keyboard, row by row (six rows).
const std::array<std::array<KeyboardKey, 20>, 6>& KeyboardLayout();
// The number of keys of each layout row.
const std::array<int, 6>& KeyboardRowLengths();

// "W   Boost" with a label and one key; "A + B" without a label; "" without keys.
// A scan code that is not in the layout is named like the layout's first key ("Esc").
// Writes at most `size` - 1 characters and a terminating zero into `out`.
void KeyComboText(std::uint32_t keys, const char* label, char* out, std::size_t size);

void DrawControlsWindow(const ControlsHelpRow* rows, int count);

// The selected row (-1 until the window first draws) and whether a scan code is lit.
int ControlsSelectedRow();
bool ControlsKeyLit(std::uint8_t scanCode);
void ResetControlsWindow();
