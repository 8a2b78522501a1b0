// What the window-mode switches of the application object (Core/WindowModes.cpp)
// keep and compute: the window's place saved when full screen is entered, the first
// monitor name the title saw, the centred place of the first windowed mode, the title
// text, and the refused restart with administrator rights.
//
//     SavedWindowRect = GetWindowPlacement(window);      // entering full screen
//     CentredWindowRect(GetWorkArea(window), w, h);      // leaving it the first time
//
// Main thread only.
#pragma once

#include "Platform/Window.h"

#include <cstdint>
#include <string>

inline constexpr int WindowedWidth = 1280;
inline constexpr int WindowedHeight = 720;

// Empty until full screen is first entered.
extern WindowRect SavedWindowRect;
// The first non-empty monitor name; never changed afterwards.
extern std::string MonitorName;

// A 1280 x 720 client area centred in the work area (the screen's centre when the
// work area is unknown).
WindowRect CentredWindowRect(const WindowRect& workArea, int screenWidth, int screenHeight);

// "Tarvoset - <GPU> <monitor> <w>x<h> <rate> Hz" (monitor and rate left out when unknown).
std::string WindowTitleText(const std::string& gpuName, const std::string& monitor, std::uint32_t width,
                            std::uint32_t height, int currentRefresh);

// A restart with administrator rights is not offered here: logged and refused
// ("UAC0" in the trail); the program goes on.
void RestartElevated();
