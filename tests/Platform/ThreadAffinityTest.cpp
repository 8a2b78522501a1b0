#include "Platform/ThreadAffinity.h"
#include "tests/Platform/FixtureRoots.h"
#include "tests/TempFolder.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

TEST(ThreadAffinity, PinnedThreadRunsWhereItWasPinned)
{
    const std::vector<int> processors = AllowedProcessors();
    ASSERT_FALSE(processors.empty());
    EXPECT_TRUE(std::is_sorted(processors.begin(), processors.end()));
    // Each allowed processor, first and last, takes a thread; the thread then
    // runs there and nowhere else.
    for (const int processor : {processors.front(), processors.back()})
    {
        bool pinned = false;
        int ranOn = -1;
        std::thread(
            [&]
            {
                pinned = PinCurrentThread(processor);
                std::this_thread::yield();
                ranOn = CurrentProcessor();
            })
            .join();
        EXPECT_TRUE(pinned) << processor;
        EXPECT_EQ(ranOn, processor);
    }
    // Processors that do not exist are refused, and the thread is left as it was.
    for (const int missing : {-1, 1 << 20})
    {
        std::thread(
            [&]
            {
                EXPECT_FALSE(PinCurrentThread(missing)) << missing;
                EXPECT_EQ(AllowedProcessors(), processors);
            })
            .join();
    }
}

namespace
{
// One logical processor of a made-up machine: its core's thread list and the
// speed files it has (0: the file is missing).
struct FixtureCpu
{
    int number;
    const char* core;
    int capacity;
    int maxKhz;
};

void WriteMachine(const std::filesystem::path& sys, const std::vector<FixtureCpu>& cpus)
{
    const auto write = [](const std::filesystem::path& file, const std::string& text)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    };
    for (const FixtureCpu& cpu : cpus)
    {
        const std::filesystem::path folder =
            sys / "devices/system/cpu" / ("cpu" + std::to_string(cpu.number));
        write(folder / "topology/core_cpus_list", cpu.core);
        write(folder / "topology/thread_siblings_list", cpu.core);
        if (cpu.capacity != 0) write(folder / "cpu_capacity", std::to_string(cpu.capacity));
        if (cpu.maxKhz != 0) write(folder / "cpufreq/cpuinfo_max_freq", std::to_string(cpu.maxKhz));
    }
}
} // namespace

TEST(ThreadAffinity, WorkersTakeOneThreadPerCoreFastestCoresFirst)
{
    TempFolder folder("qrx-topology-");
    // A hybrid desktop: three performance cores whose two threads are numbered side by
    // side (0-1, 2-3, 4-5), one of them boosting higher than the others, then four
    // efficiency cores without a second thread; only cpufreq tells the cores apart.
    const std::filesystem::path hybrid = folder.Path() / "hybrid";
    WriteMachine(hybrid, {{0, "0-1", 0, 5000000},
                          {1, "0-1", 0, 5000000},
                          {2, "2-3", 0, 5800000},
                          {3, "2-3", 0, 5800000},
                          {4, "4-5", 0, 5000000},
                          {5, "4-5", 0, 5000000},
                          {6, "6", 0, 3800000},
                          {7, "7", 0, 3800000},
                          {8, "8", 0, 3800000},
                          {9, "9", 0, 3800000}});
    // No second threads, the slow cores numbered first: cpu_capacity ranks them.
    const std::filesystem::path bigLittle = folder.Path() / "big-little";
    WriteMachine(bigLittle, {{0, "0", 446, 0},
                             {1, "1", 446, 0},
                             {2, "2", 446, 0},
                             {3, "3", 446, 0},
                             {4, "4", 1024, 0},
                             {5, "5", 1024, 0}});
    // The same boards where some processors have no speed file (a cpufreq driver that
    // left them out): a core of unknown speed ranks with the slowest known cores and
    // undoes nothing the others say. On the hybrid one a second thread of a fast core
    // (its sibling speaks for the core) and an efficiency core lack them; on the
    // big.LITTLE one a big core.
    const std::filesystem::path hybridGaps = folder.Path() / "hybrid-gaps";
    WriteMachine(hybridGaps, {{0, "0-1", 0, 5000000},
                              {1, "0-1", 0, 0},
                              {2, "2-3", 0, 5800000},
                              {3, "2-3", 0, 5800000},
                              {4, "4-5", 0, 5000000},
                              {5, "4-5", 0, 5000000},
                              {6, "6", 0, 3800000},
                              {7, "7", 0, 3800000},
                              {8, "8", 0, 0},
                              {9, "9", 0, 3800000}});
    const std::filesystem::path bigLittleGap = folder.Path() / "big-little-gap";
    WriteMachine(bigLittleGap, {{0, "0", 446, 0},
                                {1, "1", 446, 0},
                                {2, "2", 446, 0},
                                {3, "3", 446, 0},
                                {4, "4", 1024, 0},
                                {5, "5", 0, 0}});
    // One source for all: here most processors have only a clock, one only a
    // capacity, whose number must not be compared with the clocks.
    const std::filesystem::path mixed = folder.Path() / "mixed-sources";
    WriteMachine(mixed, {{0, "0", 1024, 0}, {1, "1", 0, 3000000}, {2, "2", 0, 4000000}, {3, "3", 0, 3000000}});
    // Two packages of two cores whose second threads are numbered N + 4 (0 and 4 share
    // a core), all of one clock; and a machine without any topology or clock files.
    const std::filesystem::path twoSocket = FixtureFolder("desktop") / "sys";
    const std::filesystem::path bare = FixtureFolder("vm") / "sys";

    struct Case
    {
        const char* name;
        std::filesystem::path sys;
        std::vector<int> allowed;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"hybrid", hybrid, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 0, 4, 6, 7, 8, 9, 3, 1, 5}},
        // Restricted (taskset, cgroups): only the allowed threads, each core by its speed.
        {"hybrid, part allowed", hybrid, {0, 1, 3, 7}, {3, 0, 7, 1}},
        {"big.LITTLE", bigLittle, {0, 1, 2, 3, 4, 5}, {4, 5, 0, 1, 2, 3}},
        {"two sockets", twoSocket, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"two sockets, part allowed", twoSocket, {0, 4, 5, 6, 7}, {0, 5, 6, 7, 4}},
        {"no topology files", bare, {3, 0, 2, 1, 2}, {0, 1, 2, 3}},
        {"hybrid, two without speed", hybridGaps, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 0, 4, 6, 7, 8, 9, 3, 1, 5}},
        {"hybrid, part allowed, one without speed", hybridGaps, {1, 3, 7}, {3, 1, 7}},
        {"big.LITTLE, a big core without speed", bigLittleGap, {0, 1, 2, 3, 4, 5}, {4, 0, 1, 2, 3, 5}},
        {"big.LITTLE, only the one without speed", bigLittleGap, {5, 2}, {2, 5}},
        {"clock on most, capacity on one", mixed, {0, 1, 2, 3}, {2, 0, 1, 3}},
        {"nothing allowed", hybrid, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WorkerProcessorOrder(c.allowed, c.sys), c.order) << c.name;
}

TEST(ThreadAffinity, TheWorkerOrderOfThisMachineHoldsEveryAllowedProcessorOnce)
{
    const std::vector<int> allowed = AllowedProcessors();
    std::vector<int> order = WorkerProcessorOrder(allowed);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, allowed);
}
