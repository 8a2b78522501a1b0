// Tarvoset's interface windows in the frame: the status lines and the HUD console
// (drawn first, below every window), the overlay, and, unless the mouse is captured or
// a recorded flight plays back, the benchmark selection, the log console and the
// component details windows.
//
//     CreateHudText(app);                          // with the device objects
//     ImGui::NewFrame();                           // the interface back-ends' frame
//     DrawInterfaceWindows(app, frameSeconds, app.m_elapsedSeconds);
//     ImGui::Render();
//
// The HUD texts draw through the interface's background draw list until the graphics
// toolkit's sprite fonts take their place. Main thread only.
#pragma once

#include "Flow/Overlay.h"

#include <filesystem>

class QRXGPUBench;

// The overlay's lines from the application's statistics texts and the load sampler.
OverlayFigures OverlayFiguresOf(const QRXGPUBench& app);

// The HUD texts' fonts and batch and a new HUD console (text colour orange).
void CreateHudText(QRXGPUBench& app);
// The HUD console's rectangle for the output size: 6 lines just above the overlay,
// from 10 pixels to the middle of the output.
void LayOutHudConsole(QRXGPUBench& app);

void DrawInterfaceWindows(QRXGPUBench& app, double frameSeconds, double clockSeconds);

// What the windows ask the desktop to open: folders through OpenFolder, the disk
// management through the desktop's disk tool (OpenDiskTool); the other Windows tools
// the PreBench shortcuts name (Task Manager, display and mouse settings) are not on
// this desktop: a press is logged.
void InstallDesktopShortcuts();
// Starts the first disk tool installed below `root` (Platform::FindDiskTool), or logs
// that there is none.
void OpenDiskTool(const std::filesystem::path& root);
