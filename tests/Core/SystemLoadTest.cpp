// The load sampler on hand-made /proc and /sys trees: the machine's and this
// process's shares, the clock from cpufreq or the reported clock, the graphics
// engines paired by client, unknown figures, and the process table's shares, merge,
// self-exclusion by process id and texts.
#include "Core/SystemLoad.h"
#include "tests/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace
{
// Creates missing parent folders and truncates an existing file, so writing the same path again
// stands for the next reading of a counter.
void Write(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Lays out a /proc stat line so that utime and stime land in fields 14 and 15, counting the name
// in parentheses as field 2. The leading 1 is the same for every process; the folder name carries
// the real pid.
std::string StatText(const std::string& name, std::uint64_t utime, std::uint64_t stime)
{
    return "1 (" + name + ") S 0 1 1 0 -1 4194560 0 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 1 0 5 0 0\n";
}

class SystemLoadTest : public ::testing::Test
{
protected:
    // Starts from 1000 machine ticks, 800 of them idle, and 10 ticks for this process. The figures
    // and the source are globals, so they are cleared to keep one test's results out of the next.
    void SetUp() override
    {
        m_roots.proc = m_folder.Path() / "proc";
        m_roots.sys = m_folder.Path() / "sys";
        std::filesystem::create_directories(m_roots.sys);
        SetMachine(1000, 800);
        SetSelf(10);
        SetLoadRoots(m_roots);
        SystemLoadFigures = {};
        SystemLoadSource = nullptr;
    }
    // Goes back to the default roots, so that later tests do not read this fixture's tree.
    void TearDown() override { SetLoadRoots({}); }

    // proc/stat with `total` ticks of which `idle` idle.
    void SetMachine(std::uint64_t total, std::uint64_t idle)
    {
        // All ticks that are not idle are written as user time: total 1000 with idle 800 gives
        // user 200. The cpu0 line carries other numbers, so reading it in place of the sum line
        // would show.
        const std::uint64_t user = total - idle;
        Write(m_roots.proc / "stat", "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
                                         " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n");
    }
    void SetSelf(std::uint64_t ticks) { Write(m_roots.proc / "self" / "stat", StatText("Tarvoset", ticks, 0)); }
    void SetProcess(int pid, const std::string& exe, std::uint64_t ticks, const std::string& comm = "short")
    {
        const auto folder = m_roots.proc / std::to_string(pid);
        Write(folder / "stat", StatText(comm, ticks, 0));
        // An empty exe leaves the link out, as for a kernel thread. An existing link is kept,
        // because creating it twice would throw; a later call therefore changes a pid's ticks but
        // not its program.
        if (!exe.empty() && !std::filesystem::is_symlink(folder / "exe"))
            std::filesystem::create_symlink(exe, folder / "exe");
        // Arguments in cmdline are separated by NUL bytes, which the table's description shows as
        // spaces.
        Write(folder / "cmdline", exe + std::string(1, '\0') + "--flag");
    }

    TempFolder m_folder{"qrx-load-"};
    LoadRoots m_roots;
};
} // namespace

TEST_F(SystemLoadTest, FirstSampleIsABaselineThenSharesFollowTheTicks)
{
    Write(m_roots.proc / "cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2000.000\nprocessor\t: 1\ncpu MHz\t\t: 2000.000\n");
    SetLoadRoots(m_roots);
    SampleSystemLoad();
    EXPECT_FALSE(SystemLoadFigures.cpuKnown);
    EXPECT_EQ(SystemLoadFigures.cpuUtility, 0.0f);
    EXPECT_FLOAT_EQ(SystemLoadFigures.cpuNominalMHz, 2000.0f);

    // 1000 more ticks, 600 of them busy, 100 of them ours.
    SetMachine(2000, 1200);
    SetSelf(110);
    SampleSystemLoad();
    EXPECT_TRUE(SystemLoadFigures.cpuKnown);
    EXPECT_NEAR(SystemLoadFigures.cpuUtility, 60.0f, 1e-4);
    // 100 of 1000 ticks are 10 percent of the whole machine, not of its busy part. The extra 0.001
    // disappears in the text below, which has one decimal.
    EXPECT_NEAR(SystemLoadFigures.cpuProcessShare, (10.0 + 0.001) / 60.0 * 60.0, 1e-3);
    // No cpufreq: the reported clock stands for the clock, at the nominal one here.
    EXPECT_TRUE(SystemLoadFigures.clockKnown);
    EXPECT_NEAR(SystemLoadFigures.cpuPerformance, 100.0f, 1e-4);
    EXPECT_NEAR(SystemLoadFigures.cpuBoostGHz, 2.0f, 1e-4);
    EXPECT_EQ(CpuLoadText(SystemLoadFigures), "CPU 10.0% / 60% 100% boost 2.00 GHz");
}

TEST_F(SystemLoadTest, CpufreqGivesTheBoostAgainstTheBaseClock)
{
    for (int cpu = 0; cpu < 2; ++cpu)
    {
        const auto folder = m_roots.sys / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "cpufreq";
        // These sysfs values are in kHz, so 3000000 is 3000 MHz.
        Write(folder / "base_frequency", "3000000\n");
        Write(folder / "cpuinfo_max_freq", "4500000\n");
        Write(folder / "scaling_cur_freq", cpu == 0 ? "4200000\n" : "3600000\n");
    }
    SetLoadRoots(m_roots);
    SampleSystemLoad();
    SampleSystemLoad();
    EXPECT_TRUE(SystemLoadFigures.clockKnown);
    EXPECT_NEAR(SystemLoadFigures.cpuNominalMHz, 3000.0f, 1e-3);
    // The mean of 4.2 and 3.6 GHz is 3.9 GHz, and 3.9 / 3.0 gives 130 percent. The 4.5 GHz maximum
    // does not enter.
    EXPECT_NEAR(SystemLoadFigures.cpuPerformance, 130.0f, 1e-3);
    EXPECT_NEAR(SystemLoadFigures.cpuBoostGHz, 3.9f, 1e-4);
}

TEST_F(SystemLoadTest, WithoutSourcesTheFiguresAreUnknownNotZero)
{
    std::filesystem::remove(m_roots.proc / "stat");
    SetLoadRoots(m_roots);
    // Two samples, so that the figures are unknown for want of a source and not merely because the
    // first sample is a baseline.
    SampleSystemLoad();
    SampleSystemLoad();
    EXPECT_FALSE(SystemLoadFigures.cpuKnown);
    EXPECT_FALSE(SystemLoadFigures.clockKnown);
    EXPECT_FALSE(SystemLoadFigures.gpuKnown);
    EXPECT_EQ(CpuLoadText(SystemLoadFigures), "CPU -- / -- -- boost -- GHz");
    EXPECT_EQ(GpuLoadText(SystemLoadFigures), "GPU -- / --");
    // The frame rate is passed in and stays known: 59.6 is rounded to 60. Mode 0 below gives no
    // text at all.
    EXPECT_EQ(StressLoadText(1, SystemLoadFigures, 59.6f), "CPU --  -- GHz  Fps 60 ");
    EXPECT_EQ(StressLoadText(0, SystemLoadFigures, 60.0f), "");
}

TEST_F(SystemLoadTest, GraphicsEnginesArePairedByClientNotByPosition)
{
    Write(m_roots.sys / "class/drm/card0/dev", "226:0\n");
    const int self = static_cast<int>(getpid());
    // Fakes one open graphics device: a link under fd and the counters under fdinfo with the same
    // number. Calling it again with a larger ns value advances that client's engine time.
    const auto client = [&](int pid, int fd, const std::string& id, std::uint64_t ns)
    {
        const auto folder = m_roots.proc / std::to_string(pid);
        std::filesystem::create_directories(folder / "fd");
        if (!std::filesystem::is_symlink(folder / "fd" / std::to_string(fd)))
            std::filesystem::create_symlink("/dev/dri/renderD128", folder / "fd" / std::to_string(fd));
        Write(folder / "fdinfo" / std::to_string(fd),
              "pos:\t0\ndrm-driver:\ti915\ndrm-client-id:\t" + id + "\ndrm-engine-render:\t" + std::to_string(ns) +
                  " ns\n");
        Write(folder / "stat", StatText("x", 0, 0));
    };
    client(self, 5, "7", 1'000'000'000);
    client(200, 3, "9", 5'000'000'000);
    SetLoadRoots(m_roots);
    SampleSystemLoad();
    EXPECT_FALSE(SystemLoadFigures.gpuKnown);
    // A new client appears whose listing comes first: its time must not be compared
    // with another client's.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Pid 100 has no earlier reading, so its 900 seconds must add nothing; taken as a difference
    // they would swamp the 3 ms of real progress.
    client(100, 4, "3", 900'000'000'000);
    client(self, 5, "7", 1'000'000'000 + 1'000'000); // +1 ms
    client(200, 3, "9", 5'000'000'000 + 2'000'000);  // +2 ms
    SampleSystemLoad();
    EXPECT_TRUE(SystemLoadFigures.gpuKnown);
    EXPECT_GT(SystemLoadFigures.gpuLoadTotal, 0.0f);
    EXPECT_LT(SystemLoadFigures.gpuLoadTotal, 100.0f);
    // Own time is 1 ms of 3 ms in total. Comparing the ratio keeps the check independent of how
    // long the sleep really took.
    EXPECT_NEAR(SystemLoadFigures.gpuLoadOwn * 3.0f, SystemLoadFigures.gpuLoadTotal, 1e-3);

    const auto parsed = ParseDrmFdinfo("drm-client-id: 12\ndrm-engine-gfx: 42 ns\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->second, 42u);
    // A client without an engine line gives no result, not a time of zero.
    EXPECT_FALSE(ParseDrmFdinfo("drm-client-id: 1\n"));
}

TEST_F(SystemLoadTest, ProcessTableListsOthersByNameAndLeavesThisProcessOut)
{
    // The real pid is needed because the table leaves this process out by id; its program name is
    // deliberately shared with two others.
    const int self = static_cast<int>(getpid());
    // This process under another program's name, and two processes of one name.
    SetProcess(self, "/usr/bin/worker", 0);
    SetProcess(300, "/usr/bin/worker", 0);
    SetProcess(301, "/usr/bin/worker", 0);
    SetProcess(302, "/opt/a-very-long-executable-name-of-more-than-forty.bin", 0);
    SetProcess(303, "", 0, "kthread");
    SetLoadRoots(m_roots);
    // Takes the baseline that CollectProcessLoads subtracts, so it must come before the ticks are
    // raised.
    BeginLoadSample();

    SetMachine(2000, 1000); // 1000 ticks, all busy
    SetProcess(self, "/usr/bin/worker", 900);
    SetProcess(300, "/usr/bin/worker", 100);
    SetProcess(301, "/usr/bin/worker", 150);
    SetProcess(302, "/opt/a-very-long-executable-name-of-more-than-forty.bin", 500);
    SetProcess(303, "", 20, "kthread");
    SetProcess(304, "/usr/bin/newcomer", 700); // not in the baseline: not listed
    const std::vector<ProcessLoadEntry> table = CollectProcessLoads(100.0);
    // Six processes have a baseline or new ticks, yet three rows remain: this process is left out,
    // 300 and 301 merge into one, and 304 has no baseline. Rows come largest share first.
    ASSERT_EQ(table.size(), 3u);
    // Names are cut to 40 characters. The share is 500 of 1000 ticks, scaled by the 100 passed in.
    EXPECT_EQ(table[0].name, std::string("a-very-long-executable-name-of-more-than-forty.bin").substr(0, 40));
    EXPECT_NEAR(table[0].share, 50.0, 1e-4);
    EXPECT_EQ(table[1].name, "worker");
    EXPECT_NEAR(table[1].share, 25.0, 1e-4); // 100 + 150, without this process's 900
    EXPECT_EQ(table[1].path, "/usr/bin/worker");
    EXPECT_EQ(table[1].description, "/usr/bin/worker --flag");
    EXPECT_EQ(table[2].name, "kthread");
    // Without an exe link the path stays empty and the name comes from the stat line.
    EXPECT_EQ(table[2].path, "");
    for (const ProcessLoadEntry& row : table)
        for (const int pid : row.pids)
            EXPECT_NE(pid, self);
}

TEST(ProcessSharesTest, LimitsAndMerge)
{
    ProcessSample before{{"a", {0, {1}, true}}, {"b", {0, {2}, true}}, {"c", {0, {3}, true}}};
    ProcessSample after{{"a", {3000, {1}, true}}, {"b", {50, {2}, true}}, {"c", {0, {3}, true}}};
    // a: 3000 / 1000 x 50 = 150, limited to 100, then above 1.1 x 20: the system load.
    std::vector<ProcessLoadEntry> rows = ProcessShares(before, after, 50.0, 1000.0, 20.0);
    // c used no ticks and gets no row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].share, 20.0);
    // 50 / 1000 x 50 = 2.5, below both limits.
    EXPECT_NEAR(rows[1].share, 2.5, 1e-6);
    // With no elapsed ticks there is nothing to divide by, so the result is empty.
    EXPECT_TRUE(ProcessShares(before, after, 50.0, 0.0, 20.0).empty());

    std::vector<ProcessLoadEntry> table;
    for (int i = 0; i < 7; ++i)
    {
        ProcessLoadEntry e;
        e.name = "p" + std::to_string(i);
        e.share = i;
        table.push_back(e);
    }
    ProcessLoadEntry again;
    again.name = "p0";
    again.share = 9;
    // The new p0 takes the place of the old row, moving from share 0 to 9. Sorted, the table is
    // p0, p6, p5, p4, p3; p1 and p2 fall off beyond five rows.
    MergeProcessTable(table, {again});
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0].name, "p0");
    EXPECT_EQ(table[0].share, 9.0);
    EXPECT_EQ(table[4].name, "p3");
}

TEST(ProcessStatTest, NamesWithParenthesesAndBadLines)
{
    // The name may hold parentheses and spaces, so it ends at the last closing one. Ticks are user
    // plus system time, 7 + 8 = 15.
    const auto stat = ParseProcessStat("42 (a (b) c) R 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->shortName, "a (b) c");
    EXPECT_EQ(stat->ticks, 15u);
    // The line ends before the tick fields, so it is rejected rather than read as zero.
    EXPECT_FALSE(ParseProcessStat("42 (x) R 1 2"));
    EXPECT_FALSE(ParseProcessStat("garbage"));
}
