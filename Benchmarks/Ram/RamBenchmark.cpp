/*
 * Measures memory bandwidth by letting worker threads run a read, write or copy kernel over their
 * slices again and again for a set time. RunThroughputBenchmark goes through thread counts and
 * modes; for each pair it readies the items, runs one measured phase and turns the counted passes
 * into GiB/s. The item links the two sides: the worker counts passes in it, and the main thread
 * reads them once the phase is over. QRXRAMBenchProgram wraps this with the buffers' lifetime and
 * the latency test that follows.
 */
#include "Benchmarks/Ram/RamBenchmark.h"

#include "Benchmarks/Common/LatencyTest.h"
#include "Benchmarks/Common/MemoryDescription.h"
#include "Benchmarks/Ram/RamKernels.h"

#include <cmath>
#include <cpuid.h>
#include <cstring>
#include <new>
#include <string>

namespace
{
constexpr WorkerEntrySites RamEntrySites{38, 42};
// The same alignment must be given to operator delete as to operator new, so both use this
// constant.
constexpr std::align_val_t RamBufferAlignment{4096};

// __get_cpuid returns 0 when the processor does not offer leaf 1, which counts as no SSE2.
bool ProcessorHasSse2()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE2) != 0;
}
} // namespace

// If the second allocation fails, the first must be freed by hand, because the destructor does not
// run for an object whose constructor throws.
RamBufferPair::RamBufferPair(std::uint64_t size) : m_size(size)
{
    m_a = static_cast<std::uint8_t*>(::operator new(size, RamBufferAlignment));
    try
    {
        m_b = static_cast<std::uint8_t*>(::operator new(size, RamBufferAlignment));
    }
    catch (...)
    {
        ::operator delete(m_a, RamBufferAlignment);
        throw;
    }
    std::memset(m_a, 0x5A, size);
    std::memset(m_b, 0xA5, size);
}

RamBufferPair::~RamBufferPair()
{
    ::operator delete(m_a, RamBufferAlignment);
    ::operator delete(m_b, RamBufferAlignment);
}

// Slices never overlap, so workers need no lock. With 256 MiB and 16 threads each gets 16 MiB, and
// index 3 starts at 48 MiB. Sizes round down: 10 bytes for 3 threads give starts 0, 3, 6 and size
// 3, leaving the last byte unused. The thread count must not be zero.
RamSlice RamSliceOf(std::uint64_t bufferBytes, int index, int threads)
{
    const std::uint64_t size = bufferBytes / static_cast<std::uint64_t>(threads);
    return {static_cast<std::uint64_t>(index) * bufferBytes / static_cast<std::uint64_t>(threads), size};
}

// Call it only after the worker has ended, as passes is a plain int. Ten Mixed passes on 16 MiB
// slices count as 10 * 16 * 2 = 320 MiB.
double RamWorkItem::BytesMoved()
{
    std::istringstream lines(log.str());
    for (std::string line; std::getline(lines, line);)
        WriteWorkerLogLine("S", 113, line);
    // Items are reused for the next mode, so the text is emptied to keep lines from being logged
    // twice; clear resets the stream's error state, not its text.
    log.str({});
    log.clear();
    return static_cast<double>(passes) *
           static_cast<double>(RamSliceOf(buffers.size, index, threadCount).size) * RamModes[mode].factor;
}

// The mode is chosen once, outside the loops, so no test of it is timed. A pass always runs to its
// end before stop is looked at. It counts if measuring is 1 when it ends, so one begun during
// warm-up may count in full.
void RamWorkerBody(RamWorkItem& item)
{
    const RamSlice slice = RamSliceOf(item.buffers.size, item.index, item.threadCount);
    std::uint8_t* a = item.buffers.a + slice.start;
    const std::uint8_t* b = item.buffers.b + slice.start;
    MeasureFlags& flags = *item.flags;
    switch (item.mode)
    {
    case 0:
        do
        {
            ReadKernel(a, slice.size);
            if (flags.measuring == 1) item.passes += 1;
        } while (flags.stop != 1);
        break;
    case 1:
        do
        {
            WriteKernel(a, slice.size);
            if (flags.measuring == 1) item.passes += 1;
        } while (flags.stop != 1);
        break;
    case 2:
        do
        {
            // Reads the slice of buffer B and writes the same range of A, hence the factor 2 for
            // this mode.
            CopyKernel(a, b, slice.size);
            if (flags.measuring == 1) item.passes += 1;
        } while (flags.stop != 1);
        break;
    // The worker returns at once with no passes, so the item contributes zero bytes.
    default:
    {
        constexpr std::string_view message = "ERROR: Unknown ram run mode, no work done";
        WriteWorkerLogLine("B", 164, message);
        if (item.console) item.console->Line(message);
    }
    }
}

// The length of the vector is the thread count and so decides the slicing. Items keep only a
// pointer to the flags, which must outlive the workers.
void PrepareRamItems(std::vector<RamWorkItem>& items, int mode, const RamBuffers& buffers, MeasureFlags& flags,
                     BenchConsole* console)
{
    const int threads = static_cast<int>(items.size());
    for (int k = 0; k < threads; ++k)
    {
        items[k].mode = mode;
        items[k].passes = 0;
        items[k].index = k;
        items[k].threadCount = threads;
        items[k].buffers = buffers;
        items[k].flags = &flags;
        items[k].console = console;
    }
}

RamRunOptions RamRunOptionsFor(bool fast)
{
    RamRunOptions options;
    options.threadCounts = fast ? std::vector<int>{1} : std::vector<int>{1, 2, 16};
    options.warmUp = std::chrono::milliseconds(fast ? 100 : 450);
    options.measurement = std::chrono::milliseconds(fast ? 100 : 450);
    return options;
}

// Scaling by 2^-30 turns bytes into GiB: 4831838208 bytes are 4.5 GiB, and in 450 ms that is 10
// GiB/s. The time is a divisor and must be above zero.
double RamGibPerSecond(std::int64_t bytes, std::uint32_t ms)
{
    return RoundTo(1, static_cast<double>(bytes) * std::ldexp(1.0, -30) / (ms / 1000.0));
}

int RunThroughputBenchmark(nlohmann::json& reply, bool debug, const RamBuffers& buffers,
                           BenchConsole& console, const RamRunOptions& options)
{
    if (!ProcessorHasSse2())
    {
        console.Line("B: WARN: Aborting RAM bnechmarks, SSE2 instructions required.");
        return 1;
    }

    for (const int threads : options.threadCounts)
    {
        if (!debug) console.Line("B: INFO: Running " + std::to_string(threads) + " core RAM benchmark ...");
        const std::string label = std::to_string(threads) + "Core";
        // Checked before the count sizes the vector, where a negative number would turn into a
        // huge length. Results already added to the reply stay there.
        if (threads > MaxWorkerThreads || threads < 1)
        {
            console.Line(TooManyThreadsLine);
            return 1;
        }

        std::vector<RamWorkItem> items(threads);
        for (int mode = 0; mode < RamRunModes; ++mode)
        {
            // New flags for each mode: with stop still at 1 from the phase before, every worker
            // would leave after a single pass.
            MeasureFlags flags;
            PrepareRamItems(items, mode, buffers, flags, &console);
            const MeasuredPhase phase = RunMeasuredPhase(
                threads, RamEntrySites, [&items](int k) { RamWorkerBody(items[k]); }, flags, options.warmUp,
                options.measurement, options.startThread);
            if (phase.startError != 0)
            {
                console.Line("B: ERROR: Thread start error " + std::to_string(phase.startError));
                return 1;
            }

            // The bytes of all workers are added up and divided by the one shared elapsed time, so
            // the figure is total bandwidth, not bandwidth per thread.
            double bytes = 0;
            for (auto& item : items)
                bytes += item.BytesMoved();
            const double gbps = RamGibPerSecond(static_cast<std::int64_t>(bytes), phase.elapsedMs);
            if (debug)
                console.Line(StreamNumber(gbps) + std::string(22, ' ') + std::to_string(phase.elapsedMs));
            else
                console.Line("C: INFO: " + label + " " + RamModes[mode].name +
                             " total throughput: " + StreamNumber(gbps));
            AppendReplyEntry(reply, "benchmarks", label + RamModes[mode].name + "RAMBench", gbps);
        }
    }
    return 0;
}

BenchProgram QRXRAMBenchProgram()
{
    BenchProgram p;
    p.requestKey = "RAM_RUNFAST_DEV";
    p.jsondebugLine = "S: Running in jsondebug mode";
    p.invalidRequestLine = "S: ERROR: Invalid RAM benchmark requested";
    p.launchLine = "B: INFO: Launching RAM benchmarks";
    p.fastModeLine = "S: WARN: RAM_RUNFAST_DEV mode";
    p.exitLine = "B: INFO: Exiting RAM benchmarks";
    p.memoryErrorPrefix = "B: ERROR: Insufficient memory, aborting RAM benchmarks: ";
    p.unexpectedPrefix = "B: ERROR: Unexpected ";
    p.unknownExceptionLine = "B: ERROR: Unknown exception";
    p.failureCode = 66;
    p.afterLaunch = [](nlohmann::json& reply, BenchConsole& console)
    { ReadRamConfiguration(reply, console); };
    p.measure = [](nlohmann::json& reply, BenchConsole& console, bool fast, bool debug, bool& withErrors)
    {
        // Failure is assumed until the throughput run succeeds. The result is 66 if that run
        // fails, 67 if only the latency test does, and 0 otherwise; fast mode skips the latency
        // test.
        int code = 66;
        {
            const RamBufferPair buffers;
            if (RunThroughputBenchmark(reply, debug, buffers.View(), console, RamRunOptionsFor(fast)) != 0)
                withErrors = true;
            else
                code = 0;
        }
        // The buffers are gone: the latency test has the address space back.
        if (code == 0 && !fast && RunLatencyTests(reply, debug, RamLatencyTexts, console) != 0)
        {
            withErrors = true;
            code = 67;
        }
        return code;
    };
    return p;
}
