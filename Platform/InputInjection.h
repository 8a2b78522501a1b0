// Input put into the window system's own queue as if the user had given it, for
// scripted runs of the program (tests on a virtual display): the pointer is moved on
// the display, button and key events are queued for the window and then take the
// same path as real ones (the interface first, then the window procedure).
//
//     InjectPointer(window, 640, 360);                 // the pointer over a point
//     InjectButton(window, true);  ... frame ...  InjectButton(window, false);
//     InjectKey(window, InjectedKey::Return, true, true);   // Alt+Enter down
//
// Main thread only.
#pragma once

#include "Platform/Window.h"

enum class InjectedKey
{
    Escape,
    Return,
};

// Moves the pointer to a client-area point (the window must be on a display).
void InjectPointer(WindowHandle window, int x, int y);
// The left button down or up at the pointer.
void InjectButton(WindowHandle window, bool down);
void InjectKey(WindowHandle window, InjectedKey key, bool down, bool alt);
