// Key names and the control prompts of the Aimtrix tutorial: the names of the 8-bit
// virtual-key codes, the mouse-button names, the fixed movement and action bindings,
// the per-step lists of hints still to show, and the prompt text of one binding.
//
//     KeyPrompt(MovementBindings, 8);   // "Press S or back mouse btn to brake"
//     RemoveUsedControlHints(input.heldFlags, input.pressedFlags);   // once a frame
//     std::string hint = CurrentControlHint(level);   // "" when nothing is left
//
// The tables are built before main and never change; the hint lists shrink as the
// player uses the bindings and are rebuilt by ResetControlHints. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Virtual-key code -> name ("Back", "D1", "OemPlus"); codes without a name have no entry.
const std::unordered_map<std::uint8_t, std::string>& KeyNameMap();

// Index 0 = no mouse alternative.
extern const std::array<const char*, 6> MouseButtonNames;

struct ControlBinding
{
    const char* name;
    std::uint8_t key;  // virtual-key code
    std::uint8_t mouse; // index into MouseButtonNames
};
extern const std::array<ControlBinding, 11> MovementBindings;
extern const std::array<ControlBinding, 6> ActionBindings;

// "Press {key}{ or mouse} to {name}"; throws std::out_of_range for a key without a name.
template <std::size_t N>
std::string KeyPrompt(const std::array<ControlBinding, N>& table, int row);

// Pending hints per tutorial step 0-3: movement rows and action rows.
struct ControlHintLists
{
    std::array<std::vector<int>, 4> movement;
    std::array<std::vector<int>, 4> action;
};
extern ControlHintLists ControlHints;
// Movement {10}, {9, 8}, {6, 7}, {}; action {}, {}, {}, {3}.
void ResetControlHints();

// Drops every pending hint whose binding was used in this frame (11 movement flags,
// 6 action flags).
void RemoveUsedControlHints(const bool (&movementFlags)[11], const bool (&actionFlags)[6]);

// The prompt of the first pending hint of the steps 0..step (movement list first,
// then the action list of the same step); "" when none is left or step is above 3.
std::string CurrentControlHint(int step);
