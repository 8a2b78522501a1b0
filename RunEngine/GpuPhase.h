// The GPU phase: describes every graphics adapter that drives a display, asks the
// statistics program QRXGPUStats about that display, and runs the table of GPU test
// programs on the adapter, each a program of its own that renders a scene and leaves
// its frame rate in a small result file. One GPU component per adapter goes into the
// run's component list:
//
//     componentInfo  familyGroup "Graphics Card", phyModel, phyPnpId, gpuRamMB,
//                    gpuDrivers, gpuDriverVersion, gpuDriverDate, gpuModeDesc, then
//                    the statistics program's reply with dispHR, dispVR, dispRR,
//                    dispMain, dispWinOrdinal
//     benchmarks     dx09Plane, dx09Cube, ..., dx10Sphere: frames per second, one decimal
//
// Adapters are the video controllers of the WMI layer (RunEngine/WmiQuery.h); each is
// matched by its trimmed Caption with the trimmed description of an adapter of the
// display list (Platform/Display.h), whose display numbering is the "-adapter:N" of
// the test programs. Both layers name a card by one reader, so the names agree.
//
// A GPU test is started from the engine's folder as
//     <folder>/KALVOR -forcehal -width:1280 -height:720 -adapter:N
// in the folder of the engine's result file (the engine's folder, or the user's own
// where that cannot be written), with the engine's standard handles, waited for
// without a time limit, and read from "KALVOR.dat" there: four lines (frames per second, frame statistics,
// device statistics, per-frame detail). The result file is removed before every
// launch and after every reading, so a test that writes nothing can never report
// the numbers of an earlier run.
//
// Main-thread only; blocks while a child runs.
#pragma once

#include "Platform/Display.h"
#include "RunEngine/RunState.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view GpuStatsProgram = "QRXGPUStats";

struct GpuTestRow
{
    std::string testName;  // "dx09KALVOR": interface family (4 characters) + program name
    std::string sceneName; // "Plane"
};

// The six tests in their order; in fast mode only the first.
std::vector<GpuTestRow> GpuTestTable(bool fast);

// "dx09" + "Plane" and "KALVOR" for "dx09KALVOR"; a name of fewer than four characters
// throws std::out_of_range.
std::string GpuTestFamily(const std::string& testName);
std::string GpuTestProgram(const std::string& testName);

// What the phase reads of the machine besides the WMI layer.
struct GpuMachine
{
    std::filesystem::path folder;                      // the programs
    std::function<Display::DisplaySet()> listDisplays; // empty: Display::ListDisplays()
    std::filesystem::path resultFolder;                // their working folder; empty: `folder`
};

// Runs the phase and appends one component per adapter that drives a display. 0 when
// the adapter query ran and every statistics run answered; 1 when the video-controller
// query failed (no component then) or QRXGPUStats gave no usable reply for some
// adapter (its component lacks the reply and display keys; its tests still run).
// A reply value that is not a JSON string is left out with a log line; the other
// fields of that reply stay.
int RunGpuBenchmarks(PropertyTree& components, bool fast, const GpuMachine& machine);

// What a test program leaves in its result file: four lines (LF or CR LF), the first
// the frame rate. Nothing when a line is missing or the rate is negative or not finite.
struct GpuTestResult
{
    double fps = 0.0;
    std::string frameStats, deviceStats, detail;
};
std::optional<GpuTestResult> ParseGpuTestResult(std::string_view text);

// Runs one test program (`arguments[0]` is its name in `folder`) in `workingFolder` and
// reads its result file base + ".dat" there. False when the test succeeded and `fps` holds its frame
// rate; true when it could not be started, ended with another code than 0, or left no
// complete result file.
bool RunGpuTest(const std::filesystem::path& folder, const std::filesystem::path& workingFolder,
                const std::vector<std::string>& arguments, const std::string& base, const std::string& scene,
                double& fps);

// The run engine's step: runs RunGpuBenchmarks and logs its outcome; marks the run
// crashed when it did not return 0 or threw. Components appended before a throw stay.
void RunGpuPhase(RunState& run);
