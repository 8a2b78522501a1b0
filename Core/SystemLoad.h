// How busy the machine is: the load figures that the frame loop and the PreBench
// sample (processor utility and boost clock, this program's share, the 3D engines'
// load), and the table of other processes that used the processor over a window.
//
//     SampleSystemLoad();                       // refresh SystemLoadFigures
//     BeginLoadSample();                        // start a load window
//     auto table = CollectProcessLoads(35.0);   // end it: the busiest other processes
//
// The sources of the figures are not connected yet: SampleSystemLoad hands the
// figures to SystemLoadSource when one is set and otherwise leaves them as they are
// (all 0), and the process table is always empty.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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
};

// Fills the figures in place of the system's counters (tests and the sampler to come).
extern std::function<void(SystemLoadValues&)> SystemLoadSource;

void SampleSystemLoad();
void BeginLoadSample();
std::vector<ProcessLoadEntry> CollectProcessLoads(double systemLoad);
