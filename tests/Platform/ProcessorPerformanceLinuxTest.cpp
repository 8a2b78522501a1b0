/*
 * Tests how the processor's speed is found as a percentage of its nominal clock.
 * OpenProcessorPerformance picks a source, cycle counters or the cpufreq files, and Read on that
 * source then gives a percentage, nullopt when there is nothing to compare, or an exception when a
 * reading fails. Both sources are replaced through ProcessorPerformanceRoots: a temporary folder
 * stands for /sys, and a function supplies fake counters or refuses. Only the last test uses the
 * real machine.
 */
#include "Platform/ProcessorPerformance.h"

#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

namespace
{
// Running totals, as a counter would show them, not the growth between two readings.
struct Totals
{
    std::uint64_t cycles;
    std::uint64_t reference;
};

// Plays back a fixed list of totals, one entry per call. After the last entry it reports failure
// and leaves the outputs alone, which is how a test gets a failed counter read.
class FakeCounters : public CycleCounters
{
public:
    explicit FakeCounters(std::vector<Totals> readings) : m_readings(std::move(readings)) {}
    bool ReadTotals(std::uint64_t& cycles, std::uint64_t& referenceCycles) override
    {
        if (m_next >= m_readings.size()) return false;
        cycles = m_readings[m_next].cycles;
        referenceCycles = m_readings[m_next].reference;
        ++m_next;
        return true;
    }

private:
    std::vector<Totals> m_readings;
    std::size_t m_next = 0;
};

// Gives each test its own empty folder in place of /sys and cycle counters that refuse to open, so
// a test sees only the files it puts there unless it sets another opener.
class SysTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sys-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so pattern holds the real folder name
        // only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_roots.sys = pattern;
        m_roots.openCycleCounters = [](std::string& why) -> std::unique_ptr<CycleCounters>
        {
            why = "perf cycles: No such file or directory";
            return nullptr;
        };
    }
    void TearDown() override { std::filesystem::remove_all(m_roots.sys); }

    void Put(const std::string& relative, const std::string& text)
    {
        const auto path = m_roots.sys / relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the next read. Opening it truncates, so a second Put to the same path
        // replaces the value.
        std::ofstream(path) << text << "\n";
    }

    ProcessorPerformanceRoots m_roots;
};
} // namespace

TEST_F(SysTree, CycleCountersGiveTheRatioSinceThePreviousReading)
{
    m_roots.openCycleCounters = [](std::string&) -> std::unique_ptr<CycleCounters>
    {
        // Each percentage comes from the differences between neighbouring entries: 3000 cycles
        // over 2000 reference cycles is 150 %, the repeated entry has a difference of 0 and no
        // ratio, and 900 over 1000 is 90 %. The fifth Read runs past the list and has to throw.
        return std::make_unique<FakeCounters>(
            std::vector<Totals>{{1000, 1000}, {4000, 3000}, {4000, 3000}, {4900, 4000}});
    };
    const auto source = OpenProcessorPerformance(m_roots);
    EXPECT_EQ(source->Read(), std::nullopt);  // nothing to compare with yet
    EXPECT_DOUBLE_EQ(*source->Read(), 150.0); // 3000 / 2000
    EXPECT_EQ(source->Read(), std::nullopt);  // no reference cycles passed
    EXPECT_DOUBLE_EQ(*source->Read(), 90.0);
    EXPECT_THROW(source->Read(), ProcessorPerformanceError);
}

TEST_F(SysTree, CpufreqPrefersBaseFrequency)
{
    Put("devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3300000");
    Put("devices/system/cpu/cpu0/cpufreq/base_frequency", "3000000");
    Put("devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4500000");
    Put("devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "2700000");
    Put("devices/system/cpu/cpu1/cpufreq/base_frequency", "3000000");
    Put("devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "1"); // not a processor folder
    const auto source = OpenProcessorPerformance(m_roots);
    // The current clocks add up to 6000000 and so do the base frequencies, hence 100 %. Taking
    // cpu0's maximum of 4500000 instead of its base would give 80 %.
    EXPECT_DOUBLE_EQ(*source->Read(), 100.0);

    Put("devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "3900000");
    // The open source reads the files afresh: 3300000 + 3900000 over 6000000 is 120 %.
    EXPECT_DOUBLE_EQ(*source->Read(), 120.0);

    std::filesystem::remove(m_roots.sys / "devices/system/cpu/cpu1/cpufreq/scaling_cur_freq");
    // A processor whose clock has gone makes the whole reading fail; the source does not carry on
    // with cpu0 alone.
    EXPECT_THROW(source->Read(), ProcessorPerformanceError);
}

// The percentage is against the nominal clock; the maximum is that clock only
// where boost is off, otherwise it is the boost clock and no nominal one is known.
TEST(ProcessorPerformance, CpufreqUsesTheNominalFrequencyOnly)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // under devices/system/cpu
        std::optional<double> percent;                           // nullopt: no source
    };
    const std::string f = "cpu0/cpufreq/";
    // Each case gets the same current clock of 3600000, written below: over 3000000 that is 120 %,
    // over 4800000 it is 75 % and over 4000000 it is 90 %. The policy's own boost file outweighs
    // the global one, and no_turbo counts the other way round, with 1 meaning that boost is off.
    const Case cases[] = {
        {"AMD nominal frequency",
         {{f + "amd_pstate_nominal_freq", "3000000"}, {f + "cpuinfo_max_freq", "5000000"}},
         120.0},
        {"maximum, boost off globally", {{f + "cpuinfo_max_freq", "4800000"}, {"cpufreq/boost", "0"}}, 75.0},
        {"maximum, boost off for the policy",
         {{f + "cpuinfo_max_freq", "4800000"}, {f + "boost", "0"}, {"cpufreq/boost", "1"}},
         75.0},
        {"maximum, turbo off", {{f + "cpuinfo_max_freq", "4000000"}, {"intel_pstate/no_turbo", "1"}}, 90.0},
        {"maximum, boost on", {{f + "cpuinfo_max_freq", "4800000"}, {"cpufreq/boost", "1"}}, std::nullopt},
        {"maximum, turbo on", {{f + "cpuinfo_max_freq", "4800000"}, {"intel_pstate/no_turbo", "0"}}, std::nullopt},
        {"maximum, boost unknown", {{f + "cpuinfo_max_freq", "4800000"}}, std::nullopt},
    };
    for (const auto& c : cases)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sys-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        ProcessorPerformanceRoots roots;
        roots.sys = pattern;
        // Without an opener for cycle counters the outcome depends on the cpufreq files alone.
        roots.openCycleCounters = {};
        const auto cpus = roots.sys / "devices/system/cpu";
        auto put = [&](const std::string& relative, const std::string& text)
        {
            std::filesystem::create_directories((cpus / relative).parent_path());
            std::ofstream(cpus / relative) << text << "\n";
        };
        put(f + "scaling_cur_freq", "3600000");
        for (const auto& [name, text] : c.files)
            put(name, text);
        // Where no nominal clock is known the refusal comes on opening, before any Read.
        if (c.percent)
            EXPECT_DOUBLE_EQ(*OpenProcessorPerformance(roots)->Read(), *c.percent) << c.name;
        else
            EXPECT_THROW(OpenProcessorPerformance(roots), ProcessorPerformanceError) << c.name;
        std::filesystem::remove_all(pattern);
    }
}

// A reading that is no frequency in kHz is no reading, never a percentage below 0 or
// beyond any number.
TEST(ProcessorPerformance, CpufreqValuesOutOfRangeAreNoReading)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // under devices/system/cpu
    };
    // A check of the final percentage alone would miss the second case: 6000000 over a nominal sum
    // of 2000000 is a plausible 300 %. In the third, adding 1e308 twice overflows a double, and
    // infinity over infinity is NaN.
    const Case cases[] = {
        // From the fuzzer: the sum of the current clocks came out at -1, -3.3 %.
        {"negative current clock",
         {{"cpu0/cpufreq/scaling_cur_freq", "0"},
          {"cpu0/cpufreq/base_frequency", "30"},
          {"cpu1/cpufreq/scaling_cur_freq", "-001"},
          {"cpu1/cpufreq/base_frequency", "0"}}},
        {"negative nominal clock",
         {{"cpu0/cpufreq/scaling_cur_freq", "3000000"},
          {"cpu0/cpufreq/base_frequency", "3000000"},
          {"cpu1/cpufreq/scaling_cur_freq", "3000000"},
          {"cpu1/cpufreq/base_frequency", "-1000000"}}},
        {"clocks beyond range",
         {{"cpu0/cpufreq/scaling_cur_freq", "1e308"},
          {"cpu0/cpufreq/base_frequency", "1e308"},
          {"cpu1/cpufreq/scaling_cur_freq", "1e308"},
          {"cpu1/cpufreq/base_frequency", "1e308"}}},
    };
    for (const auto& c : cases)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sys-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        ProcessorPerformanceRoots roots;
        roots.sys = pattern;
        roots.openCycleCounters = {};
        for (const auto& [name, text] : c.files)
        {
            const auto path = roots.sys / "devices/system/cpu" / name;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << text << "\n";
        }
        // Opening has to succeed even with these values, as an exception here would fail the test;
        // the refusal is expected from Read.
        const auto source = OpenProcessorPerformance(roots);
        EXPECT_THROW(source->Read(), ProcessorPerformanceError) << c.name;
        std::filesystem::remove_all(pattern);
    }
}

TEST_F(SysTree, NoSourceThrowsWithTheReasons)
{
    // The processor folder exists but has no cpufreq in it, so both sources fail and the one
    // exception must carry the reason of each.
    Put("devices/system/cpu/cpu0/online", "1");
    try
    {
        OpenProcessorPerformance(m_roots);
        FAIL() << "no source expected";
    }
    catch (const ProcessorPerformanceError& e)
    {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("perf cycles: No such file or directory"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("cpufreq"));
    }
}

TEST(ProcessorPerformance, ThisMachineEitherMeasuresOrSaysWhyNot)
{
    try
    {
        const auto source = OpenProcessorPerformance();
        for (int i = 0; i < 3; ++i)
        {
            const auto value = source->Read();
            // nullopt is allowed because a first reading may have nothing to compare with.
            EXPECT_TRUE(!value || *value > 0.0);
        }
    }
    catch (const ProcessorPerformanceError& e)
    {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("No processor performance source"));
    }
}
