// Key names, the binding prompts and the control hints of the tutorial.
#include "Core/KeyNames.h"

#include <gtest/gtest.h>

namespace
{
TEST(KeyNamesTest, TableHasTheNamedCodesOnly)
{
    // Only 158 of the 256 possible byte codes have a name. The gaps, such as 0x5E, have no entry
    // at all, so at() throws for them.
    const auto& names = KeyNameMap();
    EXPECT_EQ(names.size(), 158u);
    const std::vector<std::pair<std::uint8_t, std::string>> cases{
        {0x00, "None"}, {0x08, "Back"},      {0x30, "D0"},          {0x39, "D9"},     {0x41, "A"},
        {0x5A, "Z"},    {0x60, "NumPad0"},   {0x69, "NumPad9"},     {0x70, "F1"},     {0x87, "F24"},
        {0xBB, "OemPlus"}, {0xE2, "OemBackslash"}, {0xFE, "OemClear"}, {0xA5, "RightAlt"}};
    for (const auto& [code, name] : cases)
        EXPECT_EQ(names.at(code), name) << int(code);
    EXPECT_EQ(names.count(0x5E), 0u);
    EXPECT_EQ(names.count(0xC1), 0u);
}

TEST(KeyNamesTest, Prompts)
{
    // Entry i is the prompt of row i in MovementBindings. The control hints store these same row
    // numbers, so reordering the table also changes which hint is shown.
    const std::vector<std::string> movement{"Press Q to slide left",  "Press E to slide right",
                                            "Press D1 to slide up",   "Press D3 to slide down",
                                            "Press Z to slide Fwd",   "Press C to slide Back",
                                            "Press A to roll left",   "Press D to roll right",
                                            "Press S or back mouse btn to brake",
                                            "Press W or fwd mouse btn to boost", "Press X or right click to aim"};
    for (int row = 0; row < 11; ++row)
        EXPECT_EQ(KeyPrompt(MovementBindings, row), movement[static_cast<std::size_t>(row)]);
    // Rows 0 and 1 repeat brake and boost from the movement table. The shoot row has no key, so
    // its prompt shows None, the name of code 0x00.
    const std::vector<std::string> action{"Press S or back mouse btn to brake", "Press W or fwd mouse btn to boost",
                                          "Press None or left click to shoot",
                                          "Press F or middle click to lock next target", "Press Back to APowerUp",
                                          "Press D2 to AQeltanT"};
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(KeyPrompt(ActionBindings, row), action[static_cast<std::size_t>(row)]);
}

TEST(KeyNamesTest, UsedBindingsRetireTheirHints)
{
    // ControlHints is shared state, so the test starts from the full lists and restores them at
    // the end.
    ResetControlHints();
    bool movement[11]{};
    bool action[6]{};
    // With no flag set nothing is removed: step 1 still holds boost (9) before brake (8).
    RemoveUsedControlHints(movement, action);
    EXPECT_EQ(ControlHints.movement[1], (std::vector<int>{9, 8}));

    movement[9] = true; // boost
    RemoveUsedControlHints(movement, action);
    EXPECT_EQ(ControlHints.movement[1], (std::vector<int>{8}));

    // Step 0 first; an empty list moves on to the next step's.
    EXPECT_EQ(CurrentControlHint(0), "Press X or right click to aim");
    // Clearing the flag does not bring the hint back: step 1 shows brake, row 8, below.
    movement[9] = false;
    movement[10] = true;
    RemoveUsedControlHints(movement, action);
    EXPECT_EQ(CurrentControlHint(0), "");
    EXPECT_EQ(CurrentControlHint(1), "Press S or back mouse btn to brake");
    // Steps just outside 0 to 3 give an empty text.
    EXPECT_EQ(CurrentControlHint(-1), "");
    EXPECT_EQ(CurrentControlHint(4), "");

    // Step 3 has only an action hint.
    ControlHints.movement = {};
    // With the movement lists emptied, this text can only come from the action list, row 3.
    EXPECT_EQ(CurrentControlHint(3), "Press F or middle click to lock next target");
    action[3] = true;
    RemoveUsedControlHints(movement, action);
    EXPECT_EQ(CurrentControlHint(3), "");
    ResetControlHints();
}
} // namespace
