// Keyboard and mouse state built from the window messages.
//
// The window procedure passes key and mouse messages to ProcessMessage; the frame
// reads whole states once per frame and feeds them to the trackers, which report
// what changed since the previous frame:
//
//     keyboard.ProcessMessage(msg, wParam, lParam);          // in the window procedure
//     keyTracker.Update(keyboard.GetState());                // once a frame
//     if (keyTracker.IsKeyPressed(Vk::Escape)) ...
//
// Keys are virtual-key codes (Platform/WindowMessages.h); the generic Shift, Control
// and Alt keys are recorded as their left or right variants. In relative mode the
// mouse's x and y are the motion gathered since the last GetState, which then starts
// again from zero; in absolute mode they are the pointer position.
//
// Main thread only.
#pragma once

#include "Platform/Window.h"

#include <bitset>
#include <cstdint>

struct KeyboardState
{
    std::bitset<256> down;
    bool IsKeyDown(std::uint8_t key) const { return down[key]; }
    bool IsKeyUp(std::uint8_t key) const { return !down[key]; }
};

class Keyboard
{
public:
    void ProcessMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
    KeyboardState GetState() const { return m_state; }
    void Reset() { m_state = {}; }

private:
    KeyboardState m_state;
};

class KeyboardStateTracker
{
public:
    void Update(const KeyboardState& state);
    void Reset() { *this = {}; }
    bool IsKeyPressed(std::uint8_t key) const { return pressed.down[key]; }
    bool IsKeyReleased(std::uint8_t key) const { return released.down[key]; }
    KeyboardState GetLastState() const { return lastState; }

    KeyboardState pressed;
    KeyboardState released;
    KeyboardState lastState;
};

enum class MouseMode
{
    Absolute,
    Relative,
};

struct MouseState
{
    bool leftButton = false;
    bool middleButton = false;
    bool rightButton = false;
    bool xButton1 = false;
    bool xButton2 = false;
    int x = 0;
    int y = 0;
    int scrollWheelValue = 0;
    MouseMode positionMode = MouseMode::Absolute;
};

class Mouse
{
public:
    void ProcessMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
    // Reads the state; in relative mode this also takes the gathered motion.
    MouseState GetState();
    void SetWindow(WindowHandle window) { m_window = window; }
    void SetMode(MouseMode mode);
    MouseMode GetMode() const { return m_mode; }
    void ResetScrollWheelValue() { m_state.scrollWheelValue = 0; }

private:
    WindowHandle m_window = nullptr;
    MouseMode m_mode = MouseMode::Absolute;
    MouseState m_state;
    int m_relativeX = 0;
    int m_relativeY = 0;
};

class ButtonStateTracker
{
public:
    enum ButtonState
    {
        UP = 0,
        HELD = 1,
        RELEASED = 2,
        PRESSED = 3,
    };

    void Update(const MouseState& state);
    void Reset() { *this = {}; }
    MouseState GetLastState() const { return m_last; }

    ButtonState leftButton = UP;
    ButtonState middleButton = UP;
    ButtonState rightButton = UP;
    ButtonState xButton1 = UP;
    ButtonState xButton2 = UP;

private:
    MouseState m_last;
};
