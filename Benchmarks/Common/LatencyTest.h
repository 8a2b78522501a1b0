// The memory latency test that both console benchmarks end with: a chain of
// dependent loads (each load gives the index of the next) through arrays of 1 KiB
// up to 256 MiB, timed with the monotonic clock (fractions of a millisecond). Each size adds a "stateData"
// entry (its label and the latency in ns as text), the 128 MiB step also the
// number "Latency128MB" in "benchmarks". From the first size above 1 MiB whose
// latency jumps by more than 65 % the test takes itself to be in main memory and
// subtracts part of the 1 MiB latency.
//
//     int failed = RunLatencyTests(reply, debug, RamLatencyTexts, StandardConsole());
//
// The pieces (chain building, the chase, the rescale, the adjustment) are exposed
// for tests and the bench tools. Main thread only; one array at a time (plus the
// 1 MiB base order), so the largest need is 257 MiB.
#pragma once

#include "Benchmarks/Common/BenchFramework.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

struct LatencyTexts
{
    const char* subject; // in "B: INFO: Running <subject> latency tests ..."
    bool perSizeLines;   // "C: INFO: <label> memory latency: <ns> ns" per size
    bool cpuLatencyLine; // "C: INFO: CPU latency: <ns> ns" at 128 MiB
};
inline constexpr LatencyTexts RamLatencyTexts{"system", true, false};
inline constexpr LatencyTexts CpuLatencyTexts{"CPU", false, true};

// Returns 0 when every size was measured, 1 when the test had to stop.
int RunLatencyTests(nlohmann::json& reply, bool debug, const LatencyTexts& texts, BenchConsole& console);

inline constexpr std::uint32_t LatencySmallestKib = 1;
inline constexpr std::uint32_t LatencyLargestKib = 262144;
inline constexpr std::uint32_t LatencyBaseKib = 1024;                   // the shuffled 1 MiB order
inline constexpr std::uint32_t LatencyBaseCount = LatencyBaseKib * 256; // its elements
inline constexpr double LatencyStartIterations = 104857600;

// "512KB", "1MB", "256MB".
std::string LatencySizeLabel(std::uint32_t kib);

// One cycle through all `count` elements, starting and ending at element 0, in the
// order of a Fisher-Yates shuffle of 1 .. count-1 drawn from `random`.
void BuildShuffledChain(std::uint32_t* elements, std::uint32_t count, std::mt19937& random);

// The base order spread over an array `stride` times as long: element[i * stride]
// = base[i] * stride. The elements in between are left as they are.
void StretchChain(std::uint32_t* elements, const std::uint32_t* base, std::uint32_t baseCount,
                  std::uint32_t stride);

struct ChaseTiming
{
    double ms = 0;               // milliseconds of the chase, on the monotonic clock
    double iterations = 0;       // loads made
    std::uint32_t lastIndex = 0; // where the chain stopped; keeps the loads alive
};

// index = element[index], starting at element[0], until more than `iterations`
// loads; one dependent load per round and nothing else but the counter.
ChaseTiming ChaseChain(const std::uint32_t* elements, double iterations);

// Milliseconds of a loop that only counts to `iterations`; the count is added to
// `sink` so that the loop is made.
double CountingLoopMs(double iterations, double& sink);

// The next size's iteration count, so that it runs about 100 ms. A chase under one
// millisecond counts as one, else the count would grow without bound.
double RescaleIterations(double iterations, double chaseMs);

// Nanoseconds per load of a chase, less the counting overhead.
double ChaseNanoseconds(double chaseMs, double cruftMs, double iterations);

// One size measured: the chase, then the counting loop whose time / 2.5 is the
// overhead taken off. A latency is never zero or negative: a step whose overhead is
// not below its chase (another program took the processor during one of the two
// loops) is measured again, at most LatencyStepAttempts times; after that the
// overhead is left in rather than subtracted.
struct LatencyStep
{
    ChaseTiming chase;
    double cruftMs = 0; // the overhead subtracted
    double ns = 0;      // nanoseconds per load, above 0
    int attempts = 0;
};
inline constexpr int LatencyStepAttempts = 5;
LatencyStep MeasureLatencyStep(const std::function<ChaseTiming()>& chase, const std::function<double()>& countingMs);

// The main-memory adjustment, fed the raw latencies in increasing size order.
class LatencyAdjuster
{
public:
    // The latency reported for size `kib`; `transitionNow` tells whether this size
    // is the one where the curve first jumps by more than 65 % above 1 MiB.
    double Apply(std::uint32_t kib, double ns, bool& transitionNow);
    double Adjustment() const { return m_adjustment; }
    bool Transitioned() const { return m_transitioned; }

private:
    double m_adjustment = 0;
    double m_previous = 0;
    bool m_transitioned = false;
};
