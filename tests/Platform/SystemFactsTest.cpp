/*
 * Runs SystemFacts against folders of sample system files instead of the live machine.
 * FixtureRoots turns a folder into the roots that SystemFacts reads, and a FixtureCopy lets a test
 * replace single files first. Count and Masks then reduce the returned topology entries to numbers
 * and bit masks that can be compared without relying on their order.
 */
#include "Platform/SystemFacts.h"
#include "tests/Platform/FixtureRoots.h"

#include <bit>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::UnorderedElementsAre;

namespace
{
struct Counts
{
    int packages = 0;
    int cores = 0;
    int threads = 0;
};

// Threads are summed from the core entries only; adding the package entries would count the same
// processors again.
Counts Count(const std::vector<LogicalProcessorEntry>& entries)
{
    Counts counts;
    for (const LogicalProcessorEntry& e : entries)
    {
        if (e.relationship == ProcessorRelationship::ProcessorPackage) ++counts.packages;
        if (e.relationship == ProcessorRelationship::ProcessorCore)
        {
            ++counts.cores;
            counts.threads += e.processorCount;
            // A mask may show fewer processors than the count states, but never more.
            EXPECT_LE(std::popcount(e.processorMask), e.processorCount);
        }
    }
    return counts;
}

std::vector<std::uint64_t> Masks(const std::vector<LogicalProcessorEntry>& entries,
                                 ProcessorRelationship kind)
{
    std::vector<std::uint64_t> masks;
    for (const LogicalProcessorEntry& e : entries)
        if (e.relationship == kind) masks.push_back(e.processorMask);
    return masks;
}
} // namespace

TEST(SystemFactsTest, TopologyOfTwoPackagesWithHyperThreading)
{
    const SystemFacts facts(FixtureRoots(FixtureFolder("desktop")));
    const auto entries = facts.LogicalProcessorInformation();
    ASSERT_TRUE(entries);
    const Counts counts = Count(*entries);
    EXPECT_EQ(counts.packages, 2);
    EXPECT_EQ(counts.cores, 4);
    EXPECT_EQ(counts.threads, 8);
    // Siblings are numbered apart (0 with 4), as Linux enumerates them.
    EXPECT_THAT(Masks(*entries, ProcessorRelationship::ProcessorCore),
                UnorderedElementsAre(0x11, 0x22, 0x44, 0x88));
    // 0x33 is processors 0, 1, 4 and 5, thus cores 0x11 and 0x22 together; 0xCC holds the other
    // two cores.
    EXPECT_THAT(Masks(*entries, ProcessorRelationship::ProcessorPackage), UnorderedElementsAre(0x33, 0xCC));
}

TEST(SystemFactsTest, OfflineProcessorsAndMissingTopology)
{
    FixtureCopy copy("desktop");
    // Processor 7 goes offline. Its core (mask 0x88) still has processor 3, so four cores remain
    // but only 7 of 8 threads.
    copy.Write("sys/devices/system/cpu/online", "0-6\n");
    const auto entries = SystemFacts(FixtureRoots(copy.Folder())).LogicalProcessorInformation();
    ASSERT_TRUE(entries);
    const Counts counts = Count(*entries);
    EXPECT_EQ(counts.cores, 4);
    EXPECT_EQ(counts.threads, 7);

    EXPECT_FALSE(SystemFacts(FixtureRoots(FixtureFolder("vm"))).LogicalProcessorInformation());
}

TEST(SystemFactsTest, MemoryUptimeAndBitness)
{
    const SystemFacts desktop(FixtureRoots(FixtureFolder("desktop")));
    EXPECT_EQ(desktop.AvailablePhysicalBytes(), 20971520ull * 1024);
    EXPECT_DOUBLE_EQ(desktop.UptimeSeconds().value_or(-1), 93600.5);

    FixtureCopy copy("vm");
    // Without a MemAvailable line the answer comes from MemFree: 300 kB, not the total of 1000.
    copy.Write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         300 kB\n");
    copy.Write("proc/uptime", "");
    const SystemFacts old(FixtureRoots(copy.Folder()));
    EXPECT_EQ(old.AvailablePhysicalBytes(), 300u * 1024);
    EXPECT_FALSE(old.UptimeSeconds());

    // An empty machine name must give no answer, which the optional keeps apart from false.
    const std::vector<std::pair<std::string, std::optional<bool>>> machines = {
        {"x86_64", true}, {"aarch64", true}, {"i686", false}, {"armv7l", false}, {"", std::nullopt}};
    for (const auto& [machine, expected] : machines)
    {
        SystemRoots roots = FixtureRoots(FixtureFolder("vm"));
        roots.machine = [name = machine] { return name; };
        EXPECT_EQ(SystemFacts(roots).OperatingSystemIs64Bit(), expected) << machine;
    }
}
