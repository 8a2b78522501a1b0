// The RAM throughput benchmark of QRXRAMBench: read, write and copy bandwidth of
// two 256 MiB buffers with 1, 2 and 16 threads, each thread on its own slice.
//
//     RamBufferPair buffers;   // throws std::bad_alloc; every page already written
//     int failed = RunThroughputBenchmark(reply, debug, buffers.View(), StandardConsole(),
//                                         RamRunOptionsFor(fast));
//
// The reply gets "benchmarks" entries 1CoreReadRAMBench ... 16CoreMixedRAMBench in
// GiB/s. The main thread starts and joins the workers of each mode; each worker
// writes only its own slice of buffer A and its item's pass count.
#pragma once

#include "Benchmarks/Common/BenchFramework.h"
#include "Benchmarks/Common/WorkerThreads.h"

#include <chrono>
#include <cstdint>
#include <sstream>
#include <vector>

struct RamMode
{
    const char* name;
    double factor; // bytes moved per byte of slice
};
// Read, Write, Mixed (a copy); "End" closes the table and is never run.
inline constexpr RamMode RamModes[] = {{"Read", 1.0}, {"Write", 1.0}, {"Mixed", 2.0}, {"End", -1.0}};
inline constexpr int RamRunModes = 3;

inline constexpr std::uint64_t RamBufferBytes = std::uint64_t{1} << 28;

struct RamBuffers
{
    std::uint8_t* a = nullptr;
    const std::uint8_t* b = nullptr;
    std::uint64_t size = RamBufferBytes; // of each buffer
};

// Buffers A and B. Every page is written once here: pages never written all map
// the one shared zero page, and reading them would report impossible bandwidth.
class RamBufferPair
{
public:
    explicit RamBufferPair(std::uint64_t size = RamBufferBytes);
    ~RamBufferPair();
    RamBufferPair(const RamBufferPair&) = delete;
    RamBufferPair& operator=(const RamBufferPair&) = delete;
    RamBuffers View() const { return {m_a, m_b, m_size}; }

private:
    std::uint64_t m_size;
    std::uint8_t* m_a = nullptr;
    std::uint8_t* m_b = nullptr;
};

// Worker `index` of `threads` works on bytes [start, start + size) of each buffer.
struct RamSlice
{
    std::uint64_t start;
    std::uint64_t size;
};
RamSlice RamSliceOf(std::uint64_t bufferBytes, int index, int threads);

struct RamWorkItem
{
    int mode = 0;
    int passes = 0;
    int index = 0;
    int threadCount = 1;
    std::ostringstream log; // the item's own diagnostics, drained by BytesMoved
    RamBuffers buffers;
    MeasureFlags* flags = nullptr;
    BenchConsole* console = nullptr;

    // passes * slice * the mode's factor; moves the item's log lines to the worker log.
    double BytesMoved();
};

void RamWorkerBody(RamWorkItem& item);

// Readies the items for one measured phase: item k works in `mode` on slice k of
// `buffers`, with no passes yet, on `flags`.
void PrepareRamItems(std::vector<RamWorkItem>& items, int mode, const RamBuffers& buffers, MeasureFlags& flags,
                     BenchConsole* console);

struct RamRunOptions
{
    std::vector<int> threadCounts;
    std::chrono::milliseconds warmUp{};
    std::chrono::milliseconds measurement{};
    WorkerThreads::Starter startThread; // empty: std::thread
};

// 1, 2 and 16 threads with 450 + 450 ms per mode; fast: 1 thread, 100 + 100 ms.
RamRunOptions RamRunOptionsFor(bool fast);

// GiB/s from the bytes moved and the whole milliseconds they took.
double RamGibPerSecond(std::int64_t bytes, std::uint32_t ms);

// 0 done, 1 failed (no SSE2, a thread could not start, or too many threads).
int RunThroughputBenchmark(nlohmann::json& reply, bool debug, const RamBuffers& buffers,
                           BenchConsole& console, const RamRunOptions& options);

// QRXRAMBench's texts and steps for RunBenchMain.
BenchProgram QRXRAMBenchProgram();
