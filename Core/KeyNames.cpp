/*
 * Names keys and mouse buttons and picks the control prompt to show at a tutorial step. The hint
 * lists hold row numbers of the two binding tables, not the bindings themselves;
 * RemoveUsedControlHints takes rows out as their flags come in, and CurrentControlHint hands the
 * first row left to KeyPrompt, which joins the names into a sentence. ControlHints is the only
 * state that changes, and it stays shrunk until ResetControlHints fills it again.
 */
#include "Core/KeyNames.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace
{
std::unordered_map<std::uint8_t, std::string> BuildKeyNames()
{
    std::unordered_map<std::uint8_t, std::string> names{
        {0x00, "None"},
        {0x08, "Back"},
        {0x09, "Tab"},
        {0x0D, "Enter"},
        {0x13, "Pause"},
        {0x14, "CapsLock"},
        {0x15, "Kana"},
        {0x19, "Kanji"},
        {0x1B, "Escape"},
        {0x1C, "ImeConvert"},
        {0x1D, "ImeNoConvert"},
        {0x20, "Space"},
        {0x21, "PageUp"},
        {0x22, "PageDown"},
        {0x23, "End"},
        {0x24, "Home"},
        {0x25, "Left"},
        {0x26, "Up"},
        {0x27, "Right"},
        {0x28, "Down"},
        {0x29, "Select"},
        {0x2A, "Print"},
        {0x2B, "Execute"},
        {0x2C, "PrintScreen"},
        {0x2D, "Insert"},
        {0x2E, "Delete"},
        {0x2F, "Help"},
        {0x5B, "LeftWindows"},
        {0x5C, "RightWindows"},
        {0x5D, "Apps"},
        {0x5F, "Sleep"},
        {0x6A, "Multiply"},
        {0x6B, "Add"},
        {0x6C, "Separator"},
        {0x6D, "Subtract"},
        {0x6E, "Decimal"},
        {0x6F, "Divide"},
        {0x90, "NumLock"},
        {0x91, "Scroll"},
        {0xA0, "LeftShift"},
        {0xA1, "RightShift"},
        {0xA2, "LeftControl"},
        {0xA3, "RightControl"},
        {0xA4, "LeftAlt"},
        {0xA5, "RightAlt"},
        {0xA6, "BrowserBack"},
        {0xA7, "BrowserForward"},
        {0xA8, "BrowserRefresh"},
        {0xA9, "BrowserStop"},
        {0xAA, "BrowserSearch"},
        {0xAB, "BrowserFavorites"},
        {0xAC, "BrowserHome"},
        {0xAD, "VolumeMute"},
        {0xAE, "VolumeDown"},
        {0xAF, "VolumeUp"},
        {0xB0, "MediaNextTrack"},
        {0xB1, "MediaPreviousTrack"},
        {0xB2, "MediaStop"},
        {0xB3, "MediaPlayPause"},
        {0xB4, "LaunchMail"},
        {0xB5, "SelectMedia"},
        {0xB6, "LaunchApplication1"},
        {0xB7, "LaunchApplication2"},
        {0xBA, "OemSemicolon"},
        {0xBB, "OemPlus"},
        {0xBC, "OemComma"},
        {0xBD, "OemMinus"},
        {0xBE, "OemPeriod"},
        {0xBF, "OemQuestion"},
        {0xC0, "OemTilde"},
        {0xDB, "OemOpenBrackets"},
        {0xDC, "OemPipe"},
        {0xDD, "OemCloseBrackets"},
        {0xDE, "OemQuotes"},
        {0xDF, "Oem8"},
        {0xE2, "OemBackslash"},
        {0xE5, "ProcessKey"},
        {0xF2, "OemCopy"},
        {0xF3, "OemAuto"},
        {0xF4, "OemEnlW"},
        {0xF6, "Attn"},
        {0xF7, "Crsel"},
        {0xF8, "Exsel"},
        {0xF9, "EraseEof"},
        {0xFA, "Play"},
        {0xFB, "Zoom"},
        {0xFD, "Pa1"},
        {0xFE, "OemClear"},
    };
    // The regular runs are computed: 0x30 to 0x39 give D0 to D9, 0x60 to 0x69 the number pad, 0x41
    // to 0x5A the letters and 0x70 to 0x87 F1 to F24. emplace keeps an existing entry, so a code
    // listed above would win over these loops.
    for (int i = 0; i < 10; ++i)
    {
        names.emplace(static_cast<std::uint8_t>(0x30 + i), fmt::format("D{}", i));
        names.emplace(static_cast<std::uint8_t>(0x60 + i), fmt::format("NumPad{}", i));
    }
    for (int i = 0; i < 26; ++i)
        names.emplace(static_cast<std::uint8_t>(0x41 + i), std::string(1, static_cast<char>('A' + i)));
    for (int i = 0; i < 24; ++i)
        names.emplace(static_cast<std::uint8_t>(0x70 + i), fmt::format("F{}", i + 1));
    return names;
}

// Filled during static initialisation, so static initialisers in other source files must not
// depend on it.
const std::unordered_map<std::uint8_t, std::string> KeyNames = BuildKeyNames();

// The order of the remaining rows is kept, which matters because the front row is the next prompt.
// A row outside 0 to count - 1 has no flag and stays in the list.
void RemoveFlagged(std::vector<int>& rows, const bool* flags, int count)
{
    std::erase_if(rows, [&](int row) { return row >= 0 && row < count && flags[row]; });
}
} // namespace

const std::unordered_map<std::uint8_t, std::string>& KeyNameMap()
{
    return KeyNames;
}

const std::array<const char*, 6> MouseButtonNames{"none",           "left click",    "middle click",
                                                  "right click",    "back mouse btn", "fwd mouse btn"};

// The position of a binding is its identity: the rows in InitialHints and the movement flags both
// index this table, so inserting or moving an entry means changing those as well. The character
// constants work as key codes because virtual-key codes of letters and digits equal their
// upper-case ASCII values.
const std::array<ControlBinding, 11> MovementBindings{{
    {"slide left", 'Q', 0},
    {"slide right", 'E', 0},
    {"slide up", '1', 0},
    {"slide down", '3', 0},
    {"slide Fwd", 'Z', 0},
    {"slide Back", 'C', 0},
    {"roll left", 'A', 0},
    {"roll right", 'D', 0},
    {"brake", 'S', 4},
    {"boost", 'W', 5},
    {"aim", 'X', 3},
}};

// Rows here are counted separately from the movement table: boost is row 1 here and row 9 there,
// each with its own flag.
const std::array<ControlBinding, 6> ActionBindings{{
    {"brake", 'S', 4},
    {"boost", 'W', 5},
    {"shoot", 0x00, 1},
    {"lock next target", 'F', 2},
    {"APowerUp", 0x08, 0},
    {"AQeltanT", '2', 0},
}};

// A row outside the table throws std::out_of_range, a negative one too, since the cast makes it
// huge. The mouse index is not checked and must be below 6. Action row 3 has key F and mouse 2 and
// gives "Press F or middle click to lock next target"; a binding with mouse 0 leaves the middle
// part out.
template <std::size_t N>
std::string KeyPrompt(const std::array<ControlBinding, N>& table, int row)
{
    const ControlBinding& binding = table.at(static_cast<std::size_t>(row));
    const auto found = KeyNames.find(binding.key);
    if (found == KeyNames.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    std::string middle;
    if (binding.mouse != 0 && MouseButtonNames[binding.mouse][0] != '\0')
        middle = fmt::format(" or {}", MouseButtonNames[binding.mouse]);
    return fmt::format("Press {}{} to {}", found->second, middle, binding.name);
}
// The template's body is visible only here, so these two table sizes are the ones other files can
// link against; a table of another length needs its own line.
template std::string KeyPrompt(const std::array<ControlBinding, 11>&, int);
template std::string KeyPrompt(const std::array<ControlBinding, 6>&, int);

namespace
{
// Step 0 asks for aim, step 1 for boost and then brake, step 2 for the two rolls, and step 3 for
// the action "lock next target".
ControlHintLists InitialHints()
{
    ControlHintLists lists;
    lists.movement = {std::vector<int>{10}, std::vector<int>{9, 8}, std::vector<int>{6, 7}, std::vector<int>{}};
    lists.action = {std::vector<int>{}, std::vector<int>{}, std::vector<int>{}, std::vector<int>{3}};
    return lists;
}
} // namespace

ControlHintLists ControlHints = InitialHints();

void ResetControlHints()
{
    ControlHints = InitialHints();
}

// All four steps are searched, not just the current one, so a control the player finds early is
// not prompted for later.
void RemoveUsedControlHints(const bool (&movementFlags)[11], const bool (&actionFlags)[6])
{
    for (auto& list : ControlHints.movement)
        RemoveFlagged(list, movementFlags, 11);
    for (auto& list : ControlHints.action)
        RemoveFlagged(list, actionFlags, 6);
}

std::string CurrentControlHint(int step)
{
    if (step > 3) return "";
    // Leftovers of earlier steps come first: at step 2 with only brake pending from step 1, the
    // brake prompt shows before the rolls. A negative step skips the loop and gives the empty
    // text.
    for (int i = 0; i <= step; ++i)
    {
        const auto& movement = ControlHints.movement[static_cast<std::size_t>(i)];
        if (!movement.empty()) return KeyPrompt(MovementBindings, movement.front());
        const auto& action = ControlHints.action[static_cast<std::size_t>(i)];
        if (!action.empty()) return KeyPrompt(ActionBindings, action.front());
    }
    return "";
}
