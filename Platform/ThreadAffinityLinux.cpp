#include "Platform/ThreadAffinity.h"

#include "Platform/LinuxFiles.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <sched.h>
#include <set>

namespace
{
// One physical core: its allowed hardware threads, ascending, and its speed.
struct Core
{
    std::vector<int> threads;
    std::uint64_t speed = 0;
};

// The positive values of `file` below the processors' folders, for those that have it.
std::map<int, std::uint64_t> SpeedsFrom(const std::filesystem::path& cpus, const std::vector<int>& processors,
                                        const char* file)
{
    std::map<int, std::uint64_t> speeds;
    for (const int cpu : processors)
    {
        const std::optional<std::uint64_t> value =
            LinuxFiles::ReadNumber(cpus / fmt::format("cpu{}", cpu) / file);
        if (value && *value > 0) speeds[cpu] = *value;
    }
    return speeds;
}
} // namespace

std::vector<int> AllowedProcessors()
{
    std::vector<int> processors;
    // A dynamically sized set: machines may have more processors than CPU_SETSIZE.
    for (int size = 1024; size <= (1 << 20); size *= 2)
    {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) return {};
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0)
        {
            for (int cpu = 0; cpu < size; ++cpu)
                if (CPU_ISSET_S(cpu, bytes, set)) processors.push_back(cpu);
            CPU_FREE(set);
            return processors;
        }
        CPU_FREE(set);
    }
    return processors;
}

std::vector<int> WorkerProcessorOrder(const std::vector<int>& allowed, const std::filesystem::path& sys)
{
    std::vector<int> processors = allowed;
    std::sort(processors.begin(), processors.end());
    processors.erase(std::unique(processors.begin(), processors.end()), processors.end());
    const std::filesystem::path cpus = sys / "devices/system/cpu";

    // Values of two sources do not compare, so one source ranks all: the one more
    // processors have, the scheduler's capacity (which also weighs what a core does
    // per clock) where as many have both.
    std::map<int, std::uint64_t> speeds = SpeedsFrom(cpus, processors, "cpu_capacity");
    if (std::map<int, std::uint64_t> clock = SpeedsFrom(cpus, processors, "cpufreq/cpuinfo_max_freq");
        clock.size() > speeds.size())
        speeds = std::move(clock);
    // A core of unknown speed ranks with the slowest known kind: the cores known to be
    // fast keep the first places whatever it is, and on a machine of one kind of core
    // it keeps its place in number order.
    std::uint64_t slowest = 0;
    for (const auto& [cpu, speed] : speeds)
        slowest = slowest == 0 ? speed : std::min(slowest, speed);

    // Cores in the order of their lowest allowed processor.
    std::vector<Core> cores;
    std::set<int> placed;
    for (const int cpu : processors)
    {
        if (placed.count(cpu)) continue;
        const std::filesystem::path topology = cpus / fmt::format("cpu{}/topology", cpu);
        std::string list = LinuxFiles::ReadAttribute(topology / "core_cpus_list");
        if (list.empty()) list = LinuxFiles::ReadAttribute(topology / "thread_siblings_list");
        std::vector<int> siblings = LinuxFiles::ParseCpuList(list);
        if (std::find(siblings.begin(), siblings.end(), cpu) == siblings.end()) siblings = {cpu};
        Core core;
        for (const int sibling : siblings)
        {
            if (!std::binary_search(processors.begin(), processors.end(), sibling) || placed.count(sibling))
                continue;
            placed.insert(sibling);
            core.threads.push_back(sibling);
            if (const auto speed = speeds.find(sibling); speed != speeds.end())
                core.speed = std::max(core.speed, speed->second);
        }
        std::sort(core.threads.begin(), core.threads.end());
        if (core.speed == 0) core.speed = slowest;
        cores.push_back(std::move(core));
    }
    std::stable_sort(cores.begin(), cores.end(),
                     [](const Core& a, const Core& b) { return a.speed > b.speed; });

    // The first thread of every core, then the second of every core, and so on.
    std::vector<int> order;
    for (std::size_t round = 0; order.size() < processors.size(); ++round)
        for (const Core& core : cores)
            if (round < core.threads.size()) order.push_back(core.threads[round]);
    return order;
}

bool PinCurrentThread(int processor)
{
    if (processor < 0) return false;
    cpu_set_t* set = CPU_ALLOC(processor + 1);
    if (set == nullptr) return false;
    const std::size_t bytes = CPU_ALLOC_SIZE(processor + 1);
    CPU_ZERO_S(bytes, set);
    CPU_SET_S(processor, bytes, set);
    const bool pinned = sched_setaffinity(0, bytes, set) == 0;
    CPU_FREE(set);
    return pinned;
}

int CurrentProcessor()
{
    return sched_getcpu();
}
