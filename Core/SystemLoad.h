// How busy the machine is: the load figures that the frame loop and the PreBench
// sample (processor utility and clock, this program's share, the 3D engines' load),
// and the table of other processes that used the processor over a window of time.
//
//     SampleSystemLoad();                       // refresh SystemLoadFigures
//     m_cpuText = CpuLoadText(SystemLoadFigures);
//     BeginLoadSample();                        // start a load window
//     auto table = CollectProcessLoads(35.0);   // end it: the busiest other processes
//
// The figures come from the kernel's counters (Platform/LoadSources.h): processor
// times for the utility and the shares, the processor-performance source (or the
// reported clocks) for the clock, DRM fdinfo for the graphics engines. A figure with
// no source is marked unknown (the *Known flags) and shows as "--", never as a
// measured 0. SystemLoadSource, when set, replaces the whole sample (tests).
//
// Main thread only.
#pragma once

#include "Platform/LoadSources.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// All per cent except the clocks; 0 until a sample can compute them.
struct SystemLoadValues
{
    float cpuProcessShare = 0.0f;
    float cpuUtility = 0.0f;
    float cpuPerformance = 0.0f;
    float cpuBoostGHz = 0.0f;
    float gpuLoadOwn = 0.0f;
    float gpuLoadTotal = 0.0f;
    float cpuNominalMHz = 0.0f;
    // Whether the figures above were measured in the last sample.
    bool cpuKnown = false;   // cpuProcessShare, cpuUtility
    bool clockKnown = false; // cpuPerformance, cpuBoostGHz
    bool gpuKnown = false;   // gpuLoadOwn, gpuLoadTotal
};
extern SystemLoadValues SystemLoadFigures;

// One row of the process table.
struct ProcessLoadEntry
{
    std::string name; // executable file name, at most 40 characters
    double share = 0.0;
    std::string description;
    std::string path;
    std::string windowTitle;
    std::uint64_t window = 0;
    std::string action;
    // The processes of this name seen in the window, and whether all of them belong to
    // the user running this program (only those may be minimised or closed).
    std::vector<int> pids;
    bool ownUser = false;
};

// Fills the figures in place of the system's counters (tests).
extern std::function<void(SystemLoadValues&)> SystemLoadSource;

// Where the samplers read the machine; tests point it at a fixture tree. Resets the
// samplers' baselines.
void SetLoadRoots(const LoadRoots& roots);

// System load and this process's load in per cent since the previous call; nothing
// known (both 0, false) when the machine's times cannot be read.
struct CpuTimesSample
{
    float system = 0.0f;
    float process = 0.0f;
    bool known = false;
};
CpuTimesSample SampleCpuTimes();

void SampleSystemLoad();

// The HUD texts of the figures: "CPU {:.1f}% / {:.0f}% {:.0f}% boost {:.2f} GHz",
// "GPU {:.1f}% / {:.0f}%", with "--" for an unknown figure.
std::string CpuLoadText(const SystemLoadValues& load);
std::string GpuLoadText(const SystemLoadValues& load);
// The stress test's line: CPU "CPU {:.1f}%  {:.2f} GHz  Fps {:.0f} ", GPU
// "GPU {:.1f}%  Fps {:.0f} "; empty for any other kind (0 none, 1 CPU, 2 GPU).
std::string StressLoadText(int kind, const SystemLoadValues& load, float fps);

// Processor ticks per executable name over all its processes (this process left out).
struct ProcessTimesEntry
{
    std::uint64_t ticks = 0;
    std::vector<int> pids;
    bool ownUser = true;
};
using ProcessSample = std::map<std::string, ProcessTimesEntry>;
ProcessSample SampleProcessTimes();

void BeginLoadSample();
std::vector<ProcessLoadEntry> CollectProcessLoads(double systemLoad);

// The shares of one window: for every name in both samples whose time grew, its share
// of the busy time scaled to `utility`, limited to 100 and to `systemLoad` when above
// 1.1 times it; the five highest, names cut to 40 characters.
std::vector<ProcessLoadEntry> ProcessShares(const ProcessSample& baseline, const ProcessSample& current,
                                            double utility, double deltaBusy, double systemLoad);
// Merges new rows into the table: one row per name, the five highest shares.
void MergeProcessTable(std::vector<ProcessLoadEntry>& table, std::vector<ProcessLoadEntry> rows);

// A text describing an executable for the process pop-up: its command line (Linux
// executables carry no version resource); cached per path.
std::string DescribeProcess(const std::string& path, int pid);
