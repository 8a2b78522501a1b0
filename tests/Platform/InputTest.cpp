/*
 * Feeds window messages to the keyboard and mouse by hand and checks the state they report. A test
 * calls ProcessMessage, takes a snapshot with GetState and, where edges matter, hands it to a
 * tracker whose Update compares it with the one before. Order counts: a press or release shows for
 * one Update, and reading a relative mouse uses up the motion it returns.
 */
#include "Platform/Input.h"

#include <gtest/gtest.h>

TEST(Keyboard, GenericModifiersBecomeSidedKeys)
{
    struct Case
    {
        std::uint8_t key;
        std::int64_t lParam;
        std::uint8_t expected;
    };
    // Shift is told apart by the scan code in bits 16 and up, Control and Alt by the extended bit.
    // Ordinary keys pass through unchanged.
    const Case cases[] = {
        {Vk::Shift, std::int64_t{ScanLeftShift} << 16, Vk::LShift},
        {Vk::Shift, std::int64_t{ScanRightShift} << 16, Vk::RShift},
        {Vk::Control, 0, Vk::LControl},
        {Vk::Control, KeyExtendedBit, Vk::RControl},
        {Vk::Menu, KeyAltDownBit, Vk::LMenu},
        {Vk::Menu, KeyAltDownBit | KeyExtendedBit, Vk::RMenu},
        {'W', 0, 'W'},
    };
    for (const auto& c : cases)
    {
        Keyboard keyboard;
        keyboard.ProcessMessage(c.key == Vk::Menu ? Msg::SysKeyDown : Msg::KeyDown, c.key, c.lParam);
        EXPECT_TRUE(keyboard.GetState().IsKeyDown(c.expected)) << int(c.key);
        // The release carries the same lParam as the press, so it resolves to the same side and
        // clears the right key.
        keyboard.ProcessMessage(c.key == Vk::Menu ? Msg::SysKeyUp : Msg::KeyUp, c.key, c.lParam);
        EXPECT_FALSE(keyboard.GetState().IsKeyDown(c.expected)) << int(c.key);
    }
}

TEST(Keyboard, TrackerReportsEdgesOncePerUpdate)
{
    Keyboard keyboard;
    KeyboardStateTracker tracker;
    keyboard.ProcessMessage(Msg::KeyDown, 'Q', 0);
    tracker.Update(keyboard.GetState());
    EXPECT_TRUE(tracker.IsKeyPressed('Q'));
    tracker.Update(keyboard.GetState());
    EXPECT_FALSE(tracker.IsKeyPressed('Q'));
    keyboard.ProcessMessage(Msg::ActivateApp, 0, 0); // losing focus lets go of every key
    tracker.Update(keyboard.GetState());
    EXPECT_TRUE(tracker.IsKeyReleased('Q'));
}

TEST(Mouse, RelativeMotionIsGatheredUntilRead)
{
    Mouse mouse;
    mouse.SetMode(MouseMode::Relative);
    // Packs dx into the low and dy into the high 32 bits. Going through uint32 stops a negative
    // dx, such as -10, from spreading its sign bits over dy.
    const auto motion = [](int dx, int dy)
    {
        return static_cast<std::int64_t>(static_cast<std::uint32_t>(dx)) |
               (static_cast<std::int64_t>(static_cast<std::uint32_t>(dy)) << 32);
    };
    mouse.ProcessMessage(Msg::Input, 0, motion(3, -4));
    mouse.ProcessMessage(Msg::Input, 0, motion(-10, 1));
    mouse.ProcessMessage(Msg::MouseMove, 0, MakeLong(500, 400)); // pointer position ignored
    auto state = mouse.GetState();
    // The sums of both messages: 3 - 10 = -7 and -4 + 1 = -3.
    EXPECT_EQ(state.x, -7);
    EXPECT_EQ(state.y, -3);
    EXPECT_EQ(state.positionMode, MouseMode::Relative);
    state = mouse.GetState();
    EXPECT_EQ(state.x, 0);
    EXPECT_EQ(state.y, 0);
}

TEST(Mouse, ButtonsWheelAndTracker)
{
    Mouse mouse;
    ButtonStateTracker tracker;
    mouse.ProcessMessage(Msg::MouseMove, 0, MakeLong(10, static_cast<std::uint16_t>(-5)));
    mouse.ProcessMessage(Msg::LButtonDown, 1, MakeLong(10, 20));
    mouse.ProcessMessage(Msg::XButtonDown, XButton2 << 16, MakeLong(10, 20));
    // The wheel delta sits in the high word as 16 bits, so -240 travels as 65296 and must be read
    // back as signed.
    mouse.ProcessMessage(Msg::MouseWheel, static_cast<std::uint64_t>(static_cast<std::uint16_t>(-240)) << 16,
                         0);
    auto state = mouse.GetState();
    EXPECT_EQ(state.x, 10);
    EXPECT_EQ(state.y, 20);
    EXPECT_EQ(state.scrollWheelValue, -240);
    EXPECT_TRUE(state.xButton2);
    EXPECT_FALSE(state.xButton1);
    tracker.Update(state);
    EXPECT_EQ(tracker.leftButton, ButtonStateTracker::PRESSED);
    // The button is still down in an unchanged state, so the second update turns PRESSED into
    // HELD.
    tracker.Update(mouse.GetState());
    EXPECT_EQ(tracker.leftButton, ButtonStateTracker::HELD);
    mouse.ProcessMessage(Msg::LButtonUp, 0, MakeLong(10, 20));
    tracker.Update(mouse.GetState());
    EXPECT_EQ(tracker.leftButton, ButtonStateTracker::RELEASED);
    mouse.ResetScrollWheelValue();
    EXPECT_EQ(mouse.GetState().scrollWheelValue, 0);
}
