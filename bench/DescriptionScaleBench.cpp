// How the run engine's system description and drive discovery grow with the number
// of disks: a generated virtual machine (tests/Platform/ManyDisks.h) with 1 to 32
// data disks, described through the engine's Linux WMI provider as a run does it.
// Prints the median wall time of each size and the time per disk; linear growth
// keeps the time per disk flat. The load sample's pause is skipped (a fixture).
//
//     description_scale_bench [rounds]        # default 9
#include "Platform/WmiProvider.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/SystemInfoCollector.h"
#include "tests/Platform/ManyDisks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace
{
double DescribeMs(const SystemRoots& roots)
{
    auto previous = ReplaceWmiProvider(std::make_unique<WMIProvider>(
        [roots] { return MakeLinuxWmiRowSource(roots); }, [](const std::string&) {}));
    const auto start = std::chrono::steady_clock::now();
    SystemInfoCollector collector(roots);
    collector.CollectSystemInfo();
    collector.systemDrive = "/";
    collector.DiscoverDrives();
    const auto end = std::chrono::steady_clock::now();
    ReplaceWmiProvider(std::move(previous));
    ResetEngineLog();
    return std::chrono::duration<double, std::milli>(end - start).count();
}
} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::ostringstream quiet;
    SetEngineConsole(quiet);
    std::printf("%-6s %10s %14s   (median of %d rounds)\n", "disks", "ms", "ms per disk", rounds);
    for (const int disks : {1, 2, 4, 8, 16, 32})
    {
        const ManyDisks machine(disks);
        const SystemRoots roots = machine.Roots();
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round)
            times.push_back(DescribeMs(roots));
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        std::printf("%-6d %10.2f %14.3f\n", disks, median, median / disks);
    }
    return 0;
}
