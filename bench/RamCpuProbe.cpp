// The measuring half of bench/ram-cpu.sh: runs our RAM kernels at a chosen thread
// count, or our raw 128 MiB pointer chase, through the same code the programs use.
//
//     ram_cpu_probe throughput THREADS   # "C: INFO: <N>Core Read total throughput: <GiB/s>" x3
//     ram_cpu_probe latency              # "raw128MB <ns>": before the main-memory adjustment
#include "Benchmarks/Common/LatencyTest.h"
#include "Benchmarks/Ram/RamBenchmark.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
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
        const ChaseTiming chase = ChaseChain(elements.get(), iterations);
        sink += chase.lastIndex;
        const auto cruft = static_cast<std::int64_t>(CountingLoopMs(iterations, sink) / 2.5);
        ns = ChaseNanoseconds(chase.ms, cruft, chase.iterations);
        iterations = RescaleIterations(iterations, chase.ms);
    }
    std::printf("raw128MB %.2f\n", ns);
    return sink < 0 ? 1 : 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "throughput" && argc > 2) return Throughput(std::stoi(argv[2]));
    if (mode == "latency") return Latency();
    std::fprintf(stderr, "usage: %s throughput THREADS | latency\n", argv[0]);
    return 2;
}
