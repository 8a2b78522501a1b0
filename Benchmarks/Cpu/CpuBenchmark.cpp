/*
 * Scores the processor by counting how many passes of a workload a set of threads completes in a
 * timed phase. For each thread count RunCpuBenchmark fills one block of data per worker, then runs
 * the modes over the same blocks, each mode with fresh flags and zeroed pass counts. Workers run
 * CpuWorkerBody and touch only their own item; the main thread reads the counts after
 * RunMeasuredPhase has joined them. Scores go to the console and into the reply as they are made,
 * so a failure leaves the earlier ones in the reply.
 */
#include "Benchmarks/Cpu/CpuBenchmark.h"

#include "Benchmarks/Common/LatencyTest.h"
#include "Benchmarks/Cpu/CpuFrequency.h"
#include "Benchmarks/Cpu/CpuWorkloads.h"
#include "Platform/ThreadAffinity.h"

#include <sstream>

namespace
{
constexpr WorkerEntrySites CpuEntrySites{31, 35};
constexpr int FloatKernelsPerPass = 479;
// A mixed pass runs this many kernels twice, 478 in all, plus one Base64 round trip. That is about
// one Float pass and one Int pass together, which matches its weight of 276 = 138 + 138.
constexpr int MixedKernelsPerHalf = 239;

const std::uint8_t* Bytes(const CpuWorkItem& item)
{
    // The words are read as raw bytes: a 16 KiB item holds 16 * 256 = 4096 words, which are the
    // 16384 bytes the encoder is given.
    return reinterpret_cast<const std::uint8_t*>(item.data.data());
}
} // namespace

// Scrambles x with three shift-and-xor steps, then moves y and z down one place. By the last
// assignment x and y hold the old y and z, so the order of these lines is part of the generator's
// sequence.
std::uint32_t Xorshf96State::Next()
{
    std::uint32_t t = x ^ (x << 16);
    t = t ^ (t >> 5);
    t = t ^ (t << 1);
    x = y;
    y = z;
    z = t ^ x ^ y;
    return z;
}

// The step itself takes no lock, so the blocks are filled before any worker starts.
std::uint32_t Xorshf96()
{
    static Xorshf96State state;
    return state.Next();
}

std::string IntToText(std::uint32_t value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Each mode tests measuring and then stop after a full pass, so a pass is counted whole or not at
// all, and the pass that was running when stop was set still counts. At least one pass runs even
// if stop is already 1.
void CpuWorkerBody(CpuWorkItem& item)
{
    MeasureFlags& flags = *item.flags;
    const std::size_t blockBytes = static_cast<std::size_t>(item.blockSizeKib) * 1024;
    switch (item.mode)
    {
    case 0:
        for (;;)
        {
            const std::string text = Base64Encode(Bytes(item), blockBytes);
            Base64Decode(text);
            if (flags.measuring == 1) item.passes += 1;
            if (flags.stop == 1) break;
        }
        break;
    case 1:
        do
        {
            for (int k = 0; k < FloatKernelsPerPass; ++k)
                FloatKernel();
            if (flags.measuring == 1) item.passes += 1;
        } while (flags.stop != 1);
        break;
    case 2:
        for (;;)
        {
            for (int k = 0; k < MixedKernelsPerHalf; ++k)
                FloatKernel();
            const std::string text = Base64Encode(Bytes(item), blockBytes);
            for (int k = 0; k < MixedKernelsPerHalf; ++k)
                FloatKernel();
            Base64Decode(text);
            if (flags.measuring == 1) item.passes += 1;
            if (flags.stop == 1) break;
        }
        break;
    default:
    {
        // No loop runs here, so the worker ends at once with its pass count unchanged.
        constexpr std::string_view message = "ERROR: Unknown cpu run mode, no work done";
        WriteWorkerLogLine("B", 220, message);
        if (item.console) item.console->Line(message);
    }
    }
}

// The full set takes at least 5 thread counts * 3 modes * 1 s = 15 s, the fast one 2 * 3 * 0.2 s =
// 1.2 s.
CpuRunOptions CpuRunOptionsFor(bool fast)
{
    CpuRunOptions options;
    options.threadCounts = fast ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8, 64};
    options.warmUp = std::chrono::milliseconds(fast ? 100 : 350);
    options.measurement = std::chrono::milliseconds(fast ? 100 : 650);
    // The lambda is needed because a std::function<double()> cannot use the default argument of
    // GetCpuFrequencyPercent.
    options.frequencyPercent = [] { return GetCpuFrequencyPercent(); };
    options.processors = WorkerProcessorOrder(AllowedProcessors());
    options.pinThread = PinCurrentThread;
    return options;
}

int RunCpuBenchmark(nlohmann::json& reply, bool debug, BenchConsole& console, const CpuRunOptions& options)
{
    // One trial reading decides for the whole run: if it gives 0, no further samples are tried and
    // the reply gets no maxCPUFreqPerc.
    const bool sampling = options.frequencyPercent && options.frequencyPercent() != 0;
    if (!sampling) console.Line("B: INFO: Unable to detect maximum CPU Frequency");
    double sampleSum = 0;
    int sampleCount = 0;

    for (const int threads : options.threadCounts)
    {
        if (!debug) console.Line("B: INFO: Running " + std::to_string(threads) + " core CPU benchmark ...");
        // The 64-thread run has always been stored as 32Core.
        const std::string keyLabel = IntToText(threads == 64 ? 32 : threads) + "Core";
        // Console lines keep the true count, so 64 workers print 64Core but are stored as 32Core.
        // A list holding both 32 and 64 would use the same reply key twice.
        const std::string lineLabel = IntToText(threads) + "Core";
        // Must come before the items are made: a negative count would turn into a huge vector
        // size.
        if (threads > MaxWorkerThreads || threads < 1)
        {
            console.Line(TooManyThreadsLine);
            return 1;
        }

        std::vector<CpuWorkItem> items(threads);
        for (auto& item : items)
        {
            item.data.resize(static_cast<std::size_t>(item.blockSizeKib) * 256);
            for (auto& word : item.data)
                word = Xorshf96();
        }

        for (int mode = 0; mode < CpuRunModes; ++mode)
        {
            // New flags for each mode, so counting and stopping start from 0 again. The items keep
            // a pointer to them that is valid only within this round of the loop, which is enough
            // because the workers are joined inside it.
            MeasureFlags flags;
            for (int k = 0; k < threads; ++k)
            {
                items[k].mode = mode;
                items[k].passes = 0;
                items[k].index = k;
                items[k].flags = &flags;
                items[k].console = &console;
            }
            // Runs on the main thread while the workers are already busy, so the time it takes
            // lengthens their warm-up and not the measurement. A reading of 0 is left out so that
            // it cannot pull the mean down.
            const auto sample = [&]
            {
                if (!sampling || threads < 2) return;
                const double v = options.frequencyPercent();
                if (v != 0)
                {
                    sampleSum += v;
                    sampleCount += 1;
                }
            };
            // A worker that the scheduler moves between processors loses its caches
            // and sometimes shares a core: pinned, the scores repeat. More workers
            // than processors go round the order again.
            const bool pin = options.pinThread && !options.processors.empty();
            // Runs on the worker's own thread, as pinning acts on the calling thread. With 8
            // processors worker 9 takes entry 9 % 8 = 1; pin is false for an empty list, so the
            // remainder is never taken by zero.
            const auto body = [&](int k)
            {
                const std::size_t count = options.processors.size();
                if (pin) options.pinThread(options.processors[static_cast<std::size_t>(k) % count]);
                CpuWorkerBody(items[k]);
            };
            const MeasuredPhase phase = RunMeasuredPhase(threads, CpuEntrySites, body, flags, options.warmUp,
                                                         options.measurement, options.startThread, sample);
            if (phase.startError != 0)
            {
                console.Line("B: ERROR: Thread start error " + std::to_string(phase.startError));
                return 1;
            }

            // Example: two Int workers with 500 passes each give 1000 * 138 = 138000, and over 650
            // ms that is about 212.3 before rounding. Summing in double keeps large products from
            // overflowing an int.
            double work = 0;
            for (const auto& item : items)
                work += static_cast<double>(item.passes) * CpuModes[item.mode].weight;
            const double score = RoundTo(1, work / static_cast<double>(phase.elapsedMs));
            if (debug)
                console.Line(StreamNumber(score));
            else
                console.Line("C: INFO: " + lineLabel + " " + CpuModes[mode].name +
                             " total throughput: " + StreamNumber(score));
            AppendReplyEntry(reply, "benchmarks", keyLabel + CpuModes[mode].name + "CPUBench", score);
        }
    }

    // The mean covers all modes and thread counts from 2 up: at most 4 * 3 = 12 samples in a full
    // run, 3 in a fast one.
    if (!reply.empty() && sampleCount > 0)
        AppendReplyEntry(reply, "componentInfo", "maxCPUFreqPerc", RoundTo(1, sampleSum / sampleCount));
    return 0;
}

BenchProgram QRXCPUBenchProgram()
{
    BenchProgram p;
    p.requestKey = "CPU_RUNFAST_DEV";
    p.jsondebugLine = "S: WARN: Running in jsondebug mode";
    p.invalidRequestLine = "S: ERROR: Invalid CPU benchmark requested";
    p.launchLine = "B: INFO: Launching CPU benchmarks";
    p.fastModeLine = "S: WARN: CPU_RUNFAST_DEV mode";
    p.exitLine = "B: INFO: Exiting CPU benchmarks";
    p.unexpectedPrefix = "B: ERROR Unexpected ";
    p.unknownExceptionLine = "B: ERROR Unknown exception";
    p.failureCode = 1;
    // The latency tests run only after the CPU benchmark has succeeded, and the two return codes
    // tell which of the two steps failed.
    p.measure = [](nlohmann::json& reply, BenchConsole& console, bool fast, bool debug, bool& withErrors)
    {
        if (RunCpuBenchmark(reply, debug, console, CpuRunOptionsFor(fast)) != 0)
        {
            withErrors = true;
            return 1;
        }
        if (RunLatencyTests(reply, debug, CpuLatencyTexts, console) != 0)
        {
            withErrors = true;
            return 68;
        }
        return 0;
    };
    return p;
}
