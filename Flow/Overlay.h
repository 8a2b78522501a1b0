// Two small pieces of the main interface: the overlay, a fixed window in the
// bottom-left corner with the live statistics lines (a traffic-light marker per line)
// and the program's version; and the benchmark selection panel, the four check boxes
// that choose the components of the next run (BenchSelection).
//
//     DrawOverlay(figures);              // every frame, inside an ImGui frame
//     DrawBenchmarkSelection(false);     // in state SelectBenchmarks
//
// Main thread only.
#pragma once

#include <array>
#include <string>

inline constexpr float TarvosetVersion = 5.33f;

// The overlay's place: this far from the work area's left and bottom edges, and its
// size. What else is laid out near the bottom-left corner keeps clear of it.
inline constexpr float OverlayMargin = 10.0f;
inline constexpr float OverlayWidth = 400.0f;
inline constexpr float OverlayHeight = 164.0f;

// What the overlay shows, read from the application each frame.
struct OverlayFigures
{
    std::string fpsText; // empty until the first second of statistics has passed
    std::string cpuText;
    std::string gpuText;
    std::string displayText;
    float refreshRatio = 1.0f; // current / highest refresh rate of the display
    std::string mouseText;
    int maxMouseRate = 0; // Hz
    std::string netText;
    std::string netStatusText;
    std::string timingText;
    float cpuBackgroundLoad = 0.0f; // per cent
    float gpuBackgroundLoad = 0.0f; // per cent
};

// One per component in BenchSelection order (CPU, GPU, SSD, RAM); a value above 0
// animates that component's icon in the bench scene. The panel sets 1.0.
extern std::array<float, 4> BenchIconPulse;

// "Tarvoset v5.33", followed by a blank and the service's top-level domain unless it
// is "com".
std::string FormatVersionLine(const std::string& topLevelDomain);

void DrawOverlay(const OverlayFigures& figures);
// One overlay line: red text and a red warning marker above 66.66, an orange marker
// above 33.33, else a green check; the hint shows as a tooltip on red lines.
void StatusTextLine(float level, const std::string& text, const char* hint);
// With `exclusive`, ticking the fourth box is refused (a partial run only).
void DrawBenchmarkSelection(bool exclusive);
