// The PreBench record: what the frequency steps of the dispatcher (LaunchPrebench,
// NextPrebenchFreq) measure and what the PreBench window shows, and the reference
// values that the web service's PreBench reply leaves for it.
//
//     ResetPreBench();                         // a new measurement
//     PreBenchWindow.data.frequencyPerStep[0]  // GHz with one busy thread
//
// Only the record is here: the checks, ratings, texts and the window come with the
// PreBench itself, and PreBenchReplyValues is filled by the version-check reply.
//
// Main thread only.
#pragma once

#include "Core/SystemLoad.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The sections in window order.
enum PreBenchSection : std::size_t
{
    SectionProcessorLoad = 0, // "CL"
    SectionBoostFrequency,    // "CF"
    SectionGraphicsLoad,      // "GL"
    SectionMemory,            // "RF"
    SectionRefreshRate,       // "DR"
    SectionMousePoll,         // "MP"
    SectionMouseAcceleration, // "MA"
    SectionPowerSource,       // "PS"
    SectionDrives,            // "DD"
    SectionSystem,            // "SI"
    PreBenchSectionCount,
};

struct PreBenchRow
{
    bool pass = false;
    std::string line;
    std::string rating;
    const char* ratingTable = nullptr;
    std::string detail;
    bool openRequest = false;
};

struct PreBenchData
{
    std::array<PreBenchRow, PreBenchSectionCount> rows;
    // Measurement step 0-4.
    std::int32_t step = 0;
    float progress = 0.0f;
    // Per step, with 1, 2, 4 and 8 busy stress threads.
    std::array<double, 4> frequencyPerStep{}; // GHz, two decimals
    std::array<double, 4> cpuLoadPerStep{};   // per cent, other processes
    std::array<double, 4> gpuLoadPerStep{};   // per cent, other processes
    std::array<double, 4> percentilePerStep{};
    double cpuLoad = 0.0;
    double frequency = 0.0;
    double gpuLoad = 0.0;
    double refreshRate = 0.0;
    double percentile = 0.0;
    bool refreshAtMaximum = false;
    std::string refreshText;
    // The four steps are complete.
    bool done = false;
    nlohmann::json results;
    std::vector<ProcessLoadEntry> processTable;
};

struct PreBenchWindowState
{
    int openSection = static_cast<int>(PreBenchSectionCount);
    PreBenchData data;
};
extern PreBenchWindowState PreBenchWindow;

// A new measurement: the record back to its defaults (the open section stays).
void ResetPreBench();

// The reference figures of the web service for this processor, left by the
// version-check reply ("PBREP"), and what the PreBench request found of the power.
struct PreBenchReference
{
    bool referenceData = false;
    // Frequency in GHz with 1, 2, 4 and 8 busy threads: mean and standard deviation.
    std::array<double, 4> means{};
    std::array<double, 4> deviations{};
    // Per thread count: the frequency at percentile 95 (low) and at percentile 5
    // (high); the smallest low and the largest high bound the percentile chart.
    std::array<double, 4> frequencyLow{};
    std::array<double, 4> frequencyHigh{};
    double bandLow = 0.0;
    double bandHigh = 0.0;
    // Runs behind the reference; negative when too few.
    int samples = 0;
    // The processor name to show: the collected one until the service names it.
    std::string cpuDisplayName;
    // The service's highest memory clock (MHz) and whether the memory check applies.
    int ramFrequencyReference = 0;
    bool ramFrequencyOk = false;
    // Written by the PreBench request: the PC has a battery.
    bool hasBattery = false;
};
extern PreBenchReference PreBenchReplyValues;

// The display refresh check: passed when the display runs within 5% of its highest
// rate; a rate that could not be read passes with an empty text.
struct RefreshRateCheck
{
    bool pass = true;
    std::string text;
};
RefreshRateCheck CheckRefreshRate(int currentHz, int maximumHz);
