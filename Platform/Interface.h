// The platform side of the immediate-mode interface (Dear ImGui): display size,
// time step, mouse, keyboard and cursor, from the window layer's SDL window through
// Dear ImGui's SDL2 back-end. Drawing is the graphics side's (Toolkit/InterfaceRenderer.h).
//
//     ImGui::CreateContext();
//     StartInterfacePlatform(window);        // raw events now reach the interface first
//     ... each frame: InterfacePlatformNewFrame(width, height, dt); ImGui::NewFrame(); ...
//     StopInterfacePlatform();
//     ImGui::DestroyContext();
//
// Without a window (or a window without a surface) the interface still runs: the
// size and time step given to InterfacePlatformNewFrame are used and no input comes
// in. Main thread only; one interface at a time.
#pragma once

#include "Platform/Window.h"

// Needs a current ImGui context. Returns false when the window has no surface (the
// interface then runs without input).
bool StartInterfacePlatform(WindowHandle window);
// Before ImGui::NewFrame. `width`, `height` and `dt` are used where the window
// cannot tell them (no surface).
void InterfacePlatformNewFrame(int width, int height, double dt);
void StopInterfacePlatform();
