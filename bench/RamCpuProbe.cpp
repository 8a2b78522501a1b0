// The measuring half of bench/ram-cpu.sh: runs our RAM kernels at a chosen thread
// count, or our raw 128 MiB pointer chase, through the same code the programs use.
//
//     ram_cpu_probe throughput THREADS   # "C: INFO: <N>Core Read total throughput: <GiB/s>" x3
//     ram_cpu_probe threads THREADS [MIB] [no-prefetch]
//                                        # per mode: "<mode> <total> <slowest> <passes...>"
//     ram_cpu_probe fixed THREADS MIB PASSES [no-prefetch]
//                                        # per mode: "<mode> <GiB/s>", fixed work
//     ram_cpu_probe cpu THREADS ROUNDS [unpinned]
//                                        # "<N>CoreIntCPUBench <score>" ... per round
//     ram_cpu_probe latency              # "raw128MB <ns>": before the main-memory adjustment
//
// `threads` runs the benchmark's own phase and counting on buffers of MIB MiB
// (256 by default) and prints, besides the program's figure (the sum over the
// workers of what each moved in the common time), the figure a fixed-work tool
// reports: thread count x the slowest worker's rate, which is what likwid-bench's
// "MByte/s" is when every thread must finish the same iterations. `no-prefetch`
// runs the read and the copy without their prefetch, as likwid-bench's load_sse
// and copy_mem_sse do; the write has none to leave out.
//
// `fixed` measures our kernels the way likwid-bench measures its own: worker k
// pinned to the k-th allowed processor (round robin), every worker makes PASSES
// passes over its slice after a common start, and the bytes of all of them count
// over the slowest worker's time. Beside likwid-bench at the same thread count,
// working set and passes, it compares the kernels alone.
#include "Benchmarks/Common/LatencyTest.h"
#include "Benchmarks/Ram/RamBenchmark.h"
#include "Benchmarks/Cpu/CpuBenchmark.h"
#include "Benchmarks/Ram/RamKernels.h"
#include "Platform/ThreadAffinity.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace
{
int Throughput(int threads)
{
    RamRunOptions options = RamRunOptionsFor(false);
    options.threadCounts = {threads};
    const RamBufferPair buffers;
    nlohmann::json reply;
    return RunThroughputBenchmark(reply, false, buffers.View(), StandardConsole(), options);
}

// The read and copy kernels without the non-temporal prefetch of the next step.
void ReadWithoutPrefetch(const std::uint8_t* p, std::size_t count)
{
    for (std::size_t step = count / 128; step > 0; --step, p += 128)
    {
        const auto* v = reinterpret_cast<const __m128i*>(p);
        const __m128i a = _mm_load_si128(v + 0), b = _mm_load_si128(v + 1), c = _mm_load_si128(v + 2),
                      d = _mm_load_si128(v + 3), e = _mm_load_si128(v + 4), f = _mm_load_si128(v + 5),
                      g = _mm_load_si128(v + 6), h = _mm_load_si128(v + 7);
        asm volatile("" : : "x"(a), "x"(b), "x"(c), "x"(d), "x"(e), "x"(f), "x"(g), "x"(h));
    }
}

void CopyWithoutPrefetch(std::uint8_t* d, const std::uint8_t* s, std::size_t count)
{
    for (std::size_t step = count / 128; step > 0; --step, s += 128, d += 128)
    {
        const auto* in = reinterpret_cast<const __m128i*>(s);
        auto* out = reinterpret_cast<__m128i*>(d);
        __m128i v[8];
        for (int k = 0; k < 8; ++k)
            v[k] = _mm_load_si128(in + k);
        for (int k = 0; k < 8; ++k)
            _mm_stream_si128(out + k, v[k]);
    }
    _mm_sfence();
}

void BodyWithoutPrefetch(RamWorkItem& item)
{
    if (item.mode == 1) return RamWorkerBody(item);
    const RamSlice slice = RamSliceOf(item.buffers.size, item.index, item.threadCount);
    MeasureFlags& flags = *item.flags;
    do
    {
        if (item.mode == 0)
            ReadWithoutPrefetch(item.buffers.a + slice.start, slice.size);
        else
            CopyWithoutPrefetch(item.buffers.a + slice.start, item.buffers.b + slice.start, slice.size);
        if (flags.measuring == 1) item.passes += 1;
    } while (flags.stop != 1);
}

int PerThread(int threads, std::uint64_t mib, bool prefetch)
{
    if (threads < 1 || threads > MaxWorkerThreads || mib == 0) return 2;
    const RamRunOptions options = RamRunOptionsFor(false);
    const RamBufferPair buffers(mib << 20);
    std::vector<RamWorkItem> items(static_cast<std::size_t>(threads));
    for (int mode = 0; mode < RamRunModes; ++mode)
    {
        MeasureFlags flags;
        PrepareRamItems(items, mode, buffers.View(), flags, nullptr);
        const auto body = [&items, prefetch](int k)
        { prefetch ? RamWorkerBody(items[k]) : BodyWithoutPrefetch(items[k]); };
        const MeasuredPhase phase = RunMeasuredPhase(threads, {0, 0}, body, flags, options.warmUp,
                                                     options.measurement, {});
        if (phase.startError != 0 || phase.elapsedMs == 0) return 1;
        double bytes = 0;
        int slowest = items[0].passes;
        std::string passes;
        for (auto& item : items)
        {
            bytes += item.BytesMoved();
            slowest = std::min(slowest, item.passes);
            passes += " " + std::to_string(item.passes);
        }
        const double perPass =
            static_cast<double>(RamSliceOf(buffers.View().size, 0, threads).size) * RamModes[mode].factor;
        const double slowestBytes = static_cast<double>(slowest) * perPass * threads;
        std::printf("%s %.1f %.1f%s\n", RamModes[mode].name,
                    RamGibPerSecond(static_cast<std::int64_t>(bytes), phase.elapsedMs),
                    RamGibPerSecond(static_cast<std::int64_t>(slowestBytes), phase.elapsedMs), passes.c_str());
    }
    return 0;
}

int FixedWork(int threads, std::uint64_t mib, int passes, bool prefetch)
{
    if (threads < 1 || threads > MaxWorkerThreads || mib == 0 || passes < 1) return 2;
    const RamBufferPair buffers(mib << 20);
    const RamBuffers view = buffers.View();
    const std::vector<int> processors = AllowedProcessors();
    for (int mode = 0; mode < RamRunModes; ++mode)
    {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<double> seconds(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        for (int k = 0; k < threads; ++k)
            workers.emplace_back(
                [&, k]
                {
                    if (!processors.empty()) PinCurrentThread(processors[k % processors.size()]);
                    const RamSlice slice = RamSliceOf(view.size, k, threads);
                    std::uint8_t* a = view.a + slice.start;
                    const std::uint8_t* b = view.b + slice.start;
                    ready += 1;
                    while (!go.load())
                        std::this_thread::yield();
                    const auto t0 = std::chrono::steady_clock::now();
                    for (int pass = 0; pass < passes; ++pass)
                    {
                        if (mode == 1)
                            WriteKernel(a, slice.size);
                        else if (mode == 0)
                            prefetch ? ReadKernel(a, slice.size) : ReadWithoutPrefetch(a, slice.size);
                        else
                            prefetch ? CopyKernel(a, b, slice.size) : CopyWithoutPrefetch(a, b, slice.size);
                    }
                    seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                });
        while (ready.load() < threads)
            std::this_thread::yield();
        go = true;
        for (auto& worker : workers)
            worker.join();
        const double bytes = static_cast<double>(RamSliceOf(view.size, 0, threads).size) * RamModes[mode].factor *
                             passes * threads;
        std::printf("%s %.1f\n", RamModes[mode].name,
                    bytes / *std::max_element(seconds.begin(), seconds.end()) / 1073741824.0);
    }
    return 0;
}

int Latency()
{
    constexpr std::uint32_t Kib = 131072;
    constexpr std::uint32_t Count = Kib * 256;
    std::mt19937 random;
    std::vector<std::uint32_t> base(LatencyBaseCount);
    BuildShuffledChain(base.data(), LatencyBaseCount, random);
    std::unique_ptr<std::uint32_t[]> elements(new std::uint32_t[Count]);
    std::memset(elements.get(), 0, std::size_t{Count} * sizeof(std::uint32_t));
    StretchChain(elements.get(), base.data(), LatencyBaseCount, Kib / LatencyBaseKib);

    // As the test does: a first chase sizes the count for about 100 ms, the
    // following ones are measured.
    double iterations = 1e6;
    double sink = 0;
    double ns = 0;
    for (int round = 0; round < 4; ++round)
    {
        const LatencyStep step = MeasureLatencyStep([&] { return ChaseChain(elements.get(), iterations); },
                                                    [&] { return CountingLoopMs(iterations, sink); });
        sink += step.chase.lastIndex;
        ns = step.ns;
        iterations = RescaleIterations(iterations, step.chase.ms);
    }
    std::printf("raw128MB %.2f\n", ns);
    return sink < 0 ? 1 : 0;
}
// The CPU scores at one thread count, `rounds` times over: pinned as the program
// runs them, or left to the scheduler.
int Cpu(int threads, int rounds, bool pinned)
{
    CpuRunOptions options = CpuRunOptionsFor(false);
    options.threadCounts = {threads};
    options.frequencyPercent = {};
    if (!pinned) options.pinThread = {};
    std::ostringstream sink;
    BenchConsole quiet(sink);
    for (int round = 0; round < rounds; ++round)
    {
        nlohmann::json reply;
        if (RunCpuBenchmark(reply, true, quiet, options) != 0) return 1;
        for (const auto& entry : reply["benchmarks"])
            for (const auto& [key, value] : entry.items())
                std::printf("%s %s\n", key.c_str(), value.dump().c_str());
        std::fflush(stdout);
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "throughput" && argc > 2) return Throughput(std::stoi(argv[2]));
    if (mode == "latency") return Latency();
    if (mode == "threads" && argc > 2)
        return PerThread(std::stoi(argv[2]), argc > 3 ? std::stoull(argv[3]) : 256,
                         argc < 5 || std::string(argv[4]) != "no-prefetch");
    if (mode == "fixed" && argc > 4)
        return FixedWork(std::stoi(argv[2]), std::stoull(argv[3]), std::stoi(argv[4]),
                         argc < 6 || std::string(argv[5]) != "no-prefetch");
    if (mode == "cpu" && argc > 3)
        return Cpu(std::stoi(argv[2]), std::stoi(argv[3]), argc < 5 || std::string(argv[4]) != "unpinned");
    std::fprintf(stderr, "usage: %s throughput THREADS | latency\n", argv[0]);
    return 2;
}
