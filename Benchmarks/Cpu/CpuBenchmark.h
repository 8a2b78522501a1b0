// The CPU benchmark of QRXCPUBench: three workloads (integer, floating-point and
// mixed) at 1, 2, 4, 8 and 64 threads, each scored in weighted passes per
// millisecond, and the mean processor performance percentage sampled while
// several threads run.
//
//     int failed = RunCpuBenchmark(reply, debug, StandardConsole(), CpuRunOptionsFor(fast));
//
// The reply gets "benchmarks" entries 1CoreIntCPUBench ... 32CoreMixedCPUBench (the
// 64-thread run is keyed 32Core) and, when samples were taken, "componentInfo"
// maxCPUFreqPerc. The main thread starts and joins the workers of each mode;
// workers only read their item's data and the two flags and count their own
// passes.
#pragma once

#include "Benchmarks/Common/BenchFramework.h"
#include "Benchmarks/Common/WorkerThreads.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CpuMode
{
    const char* name;
    int weight;
};
// Int, Float, Mixed; "End" closes the table and is never run.
inline constexpr CpuMode CpuModes[] = {{"Int", 138}, {"Float", 138}, {"Mixed", 276}, {"End", -1}};
inline constexpr int CpuRunModes = 3;

// Marsaglia's xorshf96 generator, from its published seeds.
struct Xorshf96State
{
    std::uint32_t x = 123456789;
    std::uint32_t y = 362436069;
    std::uint32_t z = 521288629;
    std::uint32_t Next();
};
// The next value of the process-wide generator (never reset). Main thread only.
std::uint32_t Xorshf96();

std::string IntToText(std::uint32_t value);

struct CpuWorkItem
{
    int blockSizeKib = 16;
    std::vector<std::uint32_t> data; // blockSizeKib * 256 words
    int mode = 0;
    int passes = 0;
    int index = 0;
    MeasureFlags* flags = nullptr;
    BenchConsole* console = nullptr;
};

void CpuWorkerBody(CpuWorkItem& item);

struct CpuRunOptions
{
    std::vector<int> threadCounts;
    std::chrono::milliseconds warmUp{};
    std::chrono::milliseconds measurement{};
    // The processor performance percentage (GetCpuFrequencyPercent).
    std::function<double()> frequencyPercent;
    WorkerThreads::Starter startThread; // empty: std::thread
    // Logical processors for the workers, in the order they take them: worker k
    // runs on processors[k modulo the size], so that scores repeat (64 workers on 8
    // processors: eight on each). Empty: never pinned.
    std::vector<int> processors;
    // Pins the calling worker; false when refused (the worker then runs unpinned).
    std::function<bool(int processor)> pinThread;
};

// 1, 2, 4, 8, 64 threads with 350 + 650 ms per mode; fast: 1 and 2 threads, 100 + 100 ms;
// workers pinned to the processors this process may use, one per physical core first
// and the fastest kind of core first (WorkerProcessorOrder).
CpuRunOptions CpuRunOptionsFor(bool fast);

// 0 done, 1 failed (a thread could not start, or too many threads).
int RunCpuBenchmark(nlohmann::json& reply, bool debug, BenchConsole& console, const CpuRunOptions& options);

// QRXCPUBench's texts and steps for RunBenchMain.
BenchProgram QRXCPUBenchProgram();
