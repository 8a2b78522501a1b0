#include "Benchmarks/Cpu/CpuBenchmark.h"
#include "Benchmarks/Cpu/CpuFrequency.h"
#include "tests/Benchmarks/BenchTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <system_error>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace
{
CpuRunOptions QuickOptions(std::vector<int> threads, std::function<double()> frequency)
{
    CpuRunOptions options;
    options.threadCounts = std::move(threads);
    options.warmUp = std::chrono::milliseconds(5);
    options.measurement = std::chrono::milliseconds(20);
    options.frequencyPercent = std::move(frequency);
    return options;
}
} // namespace

TEST(CpuBenchmark, ScoresAndSamples)
{
    int probes = 0;
    CapturedConsole out;
    nlohmann::json reply;
    // The probe reads 100, the 2-thread modes 96, 98 and 0 (ignored): mean 97.
    const double readings[] = {100, 96, 98, 0};
    ASSERT_EQ(
        RunCpuBenchmark(reply, false, out.console, QuickOptions({1, 2}, [&] { return readings[probes++]; })),
        0);
    EXPECT_EQ(probes, 4); // the probe, then one per 2-thread mode; never at 1 thread
    EXPECT_EQ(EntryKeys(reply["benchmarks"]),
              (std::vector<std::string>{"1CoreIntCPUBench", "1CoreFloatCPUBench", "1CoreMixedCPUBench",
                                        "2CoreIntCPUBench", "2CoreFloatCPUBench", "2CoreMixedCPUBench"}));
    // A worker may get no processor at all in a short phase on a loaded machine;
    // the scores are counted passes, so some must have been counted.
    double total = 0;
    for (const auto& entry : reply["benchmarks"])
    {
        EXPECT_GE(entry.begin().value().get<double>(), 0);
        total += entry.begin().value().get<double>();
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(reply["componentInfo"], nlohmann::json::parse(R"([{"maxCPUFreqPerc":97}])"));

    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "B: INFO: Running 1 core CPU benchmark ...");
    EXPECT_THAT(lines[1], ::testing::MatchesRegex("C: INFO: 1Core Int total throughput: [0-9.]+"));
    EXPECT_EQ(lines[4], "B: INFO: Running 2 core CPU benchmark ...");
    EXPECT_THAT(lines[7], ::testing::MatchesRegex("C: INFO: 2Core Mixed total throughput: [0-9.]+"));
}

TEST(CpuBenchmark, NoPerformanceData)
{
    struct Case
    {
        std::vector<double> readings;
        bool unableLine;
    };
    // A probe of 0 prints the notice and never samples; samples that all read 0
    // leave the entry out although the probe worked.
    const Case cases[] = {{{0}, true}, {{100, 0}, false}};
    for (const auto& c : cases)
    {
        std::size_t next = 0;
        CapturedConsole out;
        nlohmann::json reply;
        const auto frequency = [&] { return c.readings[std::min(next++, c.readings.size() - 1)]; };
        ASSERT_EQ(RunCpuBenchmark(reply, true, out.console, QuickOptions({2}, frequency)), 0);
        EXPECT_FALSE(reply.contains("componentInfo"));
        EXPECT_EQ(reply["benchmarks"].size(), 3u);
        const auto lines = out.Lines();
        EXPECT_EQ(lines.front() == "B: INFO: Unable to detect maximum CPU Frequency", c.unableLine);
        // Debug mode prints each score alone on its line.
        EXPECT_THAT(lines.back(), ::testing::MatchesRegex("[0-9.]+"));
        EXPECT_EQ(next, c.unableLine ? 1u : 4u);
    }
}

TEST(CpuBenchmark, SixtyFourThreadsAreKeyed32Core)
{
    CapturedConsole out;
    nlohmann::json reply;
    ASSERT_EQ(RunCpuBenchmark(reply, false, out.console, QuickOptions({64}, [] { return 0.0; })), 0);
    EXPECT_EQ(EntryKeys(reply["benchmarks"]),
              (std::vector<std::string>{"32CoreIntCPUBench", "32CoreFloatCPUBench", "32CoreMixedCPUBench"}));
    EXPECT_THAT(out.Lines(), Contains(::testing::StartsWith("C: INFO: 64Core Int total throughput: ")));
}

TEST(CpuBenchmark, WorkersArePinnedInTheGivenOrder)
{
    // Three processors: worker k of every mode gets processors[k], and 4 workers go
    // round the order again (the fourth shares the first one's processor).
    std::mutex lock;
    std::multiset<int> pinned;
    CpuRunOptions options = QuickOptions({1, 2, 4}, [] { return 0.0; });
    options.processors = {3, 5, 7};
    options.pinThread = [&](int processor)
    {
        const std::lock_guard<std::mutex> hold(lock);
        pinned.insert(processor);
        return true;
    };
    CapturedConsole out;
    nlohmann::json reply;
    ASSERT_EQ(RunCpuBenchmark(reply, true, out.console, options), 0);
    EXPECT_EQ(reply["benchmarks"].size(), 9u);
    EXPECT_EQ(pinned.count(3), 12u);
    EXPECT_EQ(pinned.count(5), 6u);
    EXPECT_EQ(pinned.count(7), 3u);
    EXPECT_EQ(pinned.size(), 21u);
}

TEST(CpuBenchmark, TooManyThreads)
{
    CapturedConsole out;
    nlohmann::json reply;
    EXPECT_EQ(RunCpuBenchmark(reply, false, out.console, QuickOptions({1, 65}, [] { return 0.0; })), 1);
    EXPECT_EQ(out.Lines().back(), "S: ERROR: Requested more threads than wait for objects can handle");
    EXPECT_EQ(reply["benchmarks"].size(), 3u); // what was measured stays
}

TEST(CpuBenchmark, FailedThreadStartStopsTheStartedWorkers)
{
    std::atomic<int> running{0};
    CpuRunOptions options = QuickOptions({4}, [] { return 0.0; });
    options.startThread = FailingStarter(3, running);
    CapturedConsole out;
    nlohmann::json reply;
    EXPECT_EQ(RunCpuBenchmark(reply, false, out.console, options), 1);
    // The two workers that ran have ended before the items they used were freed.
    EXPECT_EQ(running, 0);
    EXPECT_EQ(out.Lines().back(), "B: ERROR: Thread start error " + std::to_string(EAGAIN));
    EXPECT_TRUE(reply.is_null());
}

TEST(CpuBenchmark, UnknownModeDoesNoWork)
{
    CapturedConsole out;
    MeasureFlags flags;
    CpuWorkItem item;
    item.mode = 3;
    item.flags = &flags;
    item.console = &out.console;
    CpuWorkerBody(item);
    EXPECT_EQ(item.passes, 0);
    EXPECT_EQ(out.Lines(), std::vector<std::string>{"ERROR: Unknown cpu run mode, no work done"});
    EXPECT_THAT(WorkerLogText(), ::testing::ContainsRegex("B 220 +[0-9.]+ +ERROR: Unknown cpu run mode"));
}

namespace
{
// Gives its readings in order (nullopt: not ready yet), then throws or stays
// not ready for ever.
class FakeSource : public ProcessorPerformanceSource
{
public:
    explicit FakeSource(std::vector<std::optional<double>> readings, bool throwAtEnd)
        : m_readings(std::move(readings)), m_throwAtEnd(throwAtEnd)
    {
    }
    std::optional<double> Read() override
    {
        if (m_next < m_readings.size()) return m_readings[m_next++];
        if (m_throwAtEnd) throw ProcessorPerformanceError("collection failed");
        return std::nullopt;
    }

private:
    std::vector<std::optional<double>> m_readings;
    std::size_t m_next = 0;
    bool m_throwAtEnd;
};
} // namespace

TEST(CpuFrequency, MeanOfFiveSamples)
{
    struct Case
    {
        const char* name;
        std::vector<std::optional<double>> readings; // the first is discarded
        bool throwAtEnd;
        double expected;
    };
    const Case cases[] = {
        {"five samples", {std::nullopt, 1.0, 98.0, 99.0, 100.0, 101.0, 102.0}, true, 100.0},
        {"failure at the third sample", {1.0, 95.0, 105.0}, true, 40.0},
        {"failure before the first sample", {}, true, 0.0},
        // A counter that never gives a value must not hang the run.
        {"never ready", {}, false, 0.0},
    };
    for (const auto& c : cases)
    {
        const double percent =
            GetCpuFrequencyPercent([&] { return std::make_unique<FakeSource>(c.readings, c.throwAtEnd); });
        EXPECT_DOUBLE_EQ(percent, c.expected) << c.name;
    }
    const std::string log = WorkerLogText();
    EXPECT_THAT(log,
                HasSubstr("DEBUG: feqPercPath-> \\Processor Information(_Total)\\% Processor Performance"));
    EXPECT_THAT(
        log, ::testing::ContainsRegex("S 333 +[0-9.]+ +\\\\Processor Information\\(_Total\\)\\\\% Processor "
                                      "Performance collection failed\n"));
    EXPECT_THAT(log, HasSubstr("No counter value after 100 collections"));
}

TEST(CpuFrequency, OpenFailureGivesZero)
{
    EXPECT_EQ(GetCpuFrequencyPercent([]() -> std::unique_ptr<ProcessorPerformanceSource>
                                     { throw ProcessorPerformanceError("No processor performance source"); }),
              0.0);
    EXPECT_EQ(GetCpuFrequencyPercent([] { return std::unique_ptr<ProcessorPerformanceSource>(); }), 0.0);
    // The real query on this machine: 0 (unable) exactly when no source opens,
    // otherwise a measured percentage.
    bool opens = true;
    try
    {
        OpenProcessorPerformance();
    }
    catch (const ProcessorPerformanceError&)
    {
        opens = false;
    }
    const double real = GetCpuFrequencyPercent();
    if (opens)
    {
        EXPECT_GT(real, 0.0);
    }
    else
    {
        EXPECT_EQ(real, 0.0);
    }
}
