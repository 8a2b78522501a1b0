// The PreBench record: what the frequency steps of the dispatcher (LaunchPrebench,
// NextPrebenchFreq) measure and what the PreBench window shows, and the reference
// values that the web service's PreBench reply leaves for it.
//
//     ResetPreBench();                         // a new measurement
//     PreBenchWindow.data.frequencyPerStep[0]  // GHz with one busy thread
//
// The checks, ratings and texts run each frame before the window draws
// (PreBenchFrameSteps); PreBenchReplyValues is filled by the version-check reply.
//
// Main thread only.
#pragma once

#include "Core/SystemLoad.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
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
    std::string monitorName; // of the display showing the window, empty when unknown
    // The four steps are complete.
    bool done = false;
    // Whether every step could measure the clock and the graphics load, and the
    // display its refresh rates; an unknown figure is shown as unknown and neither
    // passes nor fails its check.
    bool clockKnown = true;
    bool gpuLoadKnown = true;
    // Both the display's current and its highest refresh rate could be read.
    bool refreshKnown = true;
    nlohmann::json results;
    std::vector<ProcessLoadEntry> processTable;
};

// The "Copied" note that copyable text leaves for the window to show for 0.75 s.
struct CopyNotice
{
    std::string text;
    float position[2]{};
    bool shown = false;
    std::int64_t time = 0; // steady clock, nanoseconds
    std::string id;
};

struct PreBenchWindowState
{
    int openSection = static_cast<int>(PreBenchSectionCount);
    PreBenchData data;
    // The FIX popup's "CPU load" shortcut asks the window to show the load figures.
    bool showCpuLoad = false;
    CopyNotice copyNotice;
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
// rate. A rate that could not be read is unknown: no pass or fail to show, no text.
struct RefreshRateCheck
{
    bool pass = true;
    std::string text;
    bool known = true;
};
RefreshRateCheck CheckRefreshRate(int currentHz, int maximumHz);

// ---- checks, ratings and texts -------------------------------------------------

inline constexpr const char* PreBenchSectionCodes[PreBenchSectionCount] = {"CL", "CF", "GL", "RF", "DR",
                                                                          "MP", "MA", "PS", "DD", "SI"};

// Process-wide PreBench flags and the shell's documents: never reset by ResetPreBench.
struct PreBenchFlagsState
{
    std::array<bool, PreBenchSectionCount> skipped{};
    bool finished = false;
    bool successPlayed = false;
    bool reportedMP = false;
    bool reportedMA = false;
    bool reportedPS = false;
    nlohmann::ordered_json memoryModules;
    nlohmann::ordered_json drives;
    nlohmann::ordered_json computerInfo;
};
extern PreBenchFlagsState PreBenchFlags;

// The load finder's refresh state.
struct LoadFinderState
{
    bool live = true;
    double countdown = 0.0;
    bool rescan = false;
    // The process pop-ups whose opening paused the live refresh (it resumes when
    // they close).
    std::set<std::string> pausedBy;
};
extern LoadFinderState LoadFinder;

// What the checks read every frame.
struct PreBenchLive
{
    std::uint32_t pollRate = 0;
    std::uint32_t maxPollRate = 0;
    bool accelerationOn = false;
    bool hasBattery = false;
    bool onBattery = false;
};

extern const char* const LoadRatingTable;
extern const char* const PercentileRatingTable;
extern const char* const ScoreRatingTable;

std::string RateLoad(double percent);
std::string RatePercentile(double percentile);
std::string RateScore(int score);
// Good words carry U+E5CA, bad ones U+F083.
std::string GoodWord(const char* word);
std::string BadWord(const char* word);

void TrimJsonStrings(nlohmann::ordered_json& document);
void StoreFrequencyResult(PreBenchData& data);
bool AllChecksPass(const PreBenchData& data, const PreBenchLive& live);
float PreBenchScore(const PreBenchData& data);
// The outcome summary "(pCL1.pCF42.fGL7.uRF.pDR144.pMP1000.pMA.pPS)".
std::string PreBenchSummary(const PreBenchData& data, const PreBenchLive& live);
// Once per measurement: the finished figures, rows, the trail's outcome event, the
// load finder's first refresh and the shell session. Returns the trail text.
std::string FinishPreBench(PreBenchData& data, const PreBenchLive& live);
// The per-frame steps before the window draws; `time` drives the spinner.
void PreBenchFrameSteps(PreBenchData& data, const PreBenchLive& live, double time);
// Takes the shell session's results into the documents; an error result ends the
// session (ReportPsFatal).
void CollectPsResults();
// One successful result into its document; unreadable output is a soft error and
// leaves the document as it was.
struct PsResult;
void HandlePsResult(const PsResult& result);
// True when a document has nothing to show (null, or an empty object or array).
bool IsEmptyDocument(const nlohmann::ordered_json& document);
// Spinner glyph and " Calculating" with 0-3 full stops.
std::pair<std::string, std::string> CalculatingText(double time);
