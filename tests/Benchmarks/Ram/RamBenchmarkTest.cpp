/*
 * Checks the memory benchmark from its arithmetic outwards: how the buffer is divided, how passes
 * become bytes and GiB/s, then the read, write and copy kernels on small blocks, then the runner
 * inside the test process, and last the built program over pipes. A RamBufferPair owns the two
 * buffers and hands out a view for the runner's workers, so the pair has to outlive each run.
 * Lines that a work item collects end up in a shared log, so the tests search WorkerLogText for a
 * line instead of comparing the whole text.
 */
#include "Benchmarks/Ram/RamBenchmark.h"
#include "Benchmarks/Ram/RamKernels.h"
#include "tests/Benchmarks/BenchTestSupport.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

using ::testing::Contains;
using ::testing::StartsWith;

TEST(RamBenchmark, Slices)
{
    constexpr std::uint64_t MiB = 1 << 20;
    for (int k = 0; k < 16; ++k)
    {
        const RamSlice s = RamSliceOf(RamBufferBytes, k, 16);
        EXPECT_EQ(s.start, k * 16 * MiB);
        EXPECT_EQ(s.size, 16 * MiB);
    }
    EXPECT_EQ(RamSliceOf(RamBufferBytes, 0, 1).size, RamBufferBytes);
    EXPECT_EQ(RamSliceOf(RamBufferBytes, 1, 2).start, 128 * MiB);
    // Thread counts that do not divide the buffer: each start is index * size / N.
    EXPECT_EQ(RamSliceOf(RamBufferBytes, 2, 3).start, 2 * RamBufferBytes / 3);
    // The size is rounded down, so the last slice stays inside the buffer: 178956970 + 89478485 is
    // 268435455 of 268435456 bytes.
    EXPECT_EQ(RamSliceOf(RamBufferBytes, 2, 3).size, RamBufferBytes / 3);
}

TEST(RamBenchmark, BytesMovedPerPass)
{
    struct Case
    {
        int mode;
        int threads;
        int passes;
        double bytes;
    };
    // Passes are one worker's, so they multiply its slice and not the whole buffer: 5 passes with
    // 16 threads are 5 * 16 MiB = 80 MiB, and 4 copies with 2 threads are 2 * 4 * 128 MiB = 1 GiB.
    const Case cases[] = {
        {0, 1, 3, 3.0 * RamBufferBytes},
        {1, 16, 5, 5.0 * RamBufferBytes / 16},
        {2, 2, 4, 2.0 * 4 * RamBufferBytes / 2}, // a copy counts its slice twice
    };
    for (const auto& c : cases)
    {
        RamWorkItem item;
        item.mode = c.mode;
        item.threadCount = c.threads;
        item.passes = c.passes;
        item.log << "first\nsecond\n";
        EXPECT_DOUBLE_EQ(item.BytesMoved(), c.bytes);
        // Asking for the bytes also moves the item's log lines to the shared log and leaves its
        // own empty, so the call is not a plain getter.
        EXPECT_TRUE(item.log.str().empty());
    }
    EXPECT_THAT(WorkerLogText(), ::testing::ContainsRegex("S 113 +[0-9.]+ +second\n"));
}

TEST(RamBenchmark, GibPerSecond)
{
    // 8 GiB in 0.85 s is 9.41..., kept to one decimal. The 64-bit type is needed before the shift,
    // as 8 << 30 does not fit a 32-bit int.
    EXPECT_DOUBLE_EQ(RamGibPerSecond(std::int64_t{8} << 30, 850), 9.4);
    EXPECT_DOUBLE_EQ(RamGibPerSecond(std::int64_t{1} << 30, 1000), 1.0);
}

TEST(RamKernels, ReadWriteCopy)
{
    constexpr std::size_t Size = 4096;
    auto* a = static_cast<std::uint8_t*>(::operator new (Size, std::align_val_t{16}));
    auto* b = static_cast<std::uint8_t*>(::operator new (Size, std::align_val_t{16}));
    for (std::size_t i = 0; i < Size; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7);
    std::memset(a, 0xEE, Size);

    // The count is 31 steps of 128 bytes. One step too many would store b[3968], which is 3968 * 7
    // mod 256 = 0x80, over the 0xEE checked below.
    CopyKernel(a, b, Size - 128);
    EXPECT_EQ(std::memcmp(a, b, Size - 128), 0);
    EXPECT_EQ(a[Size - 128], 0xEE); // nothing past the count

    WriteKernel(a + 128, 256);
    // The write covers bytes 128 to 383, so its neighbours on both sides must still hold what the
    // copy put there.
    EXPECT_EQ(a[127], b[127]);
    EXPECT_EQ(a[384], b[384]);
    // Zero lines can be stored faster than other data, so a write stores a
    // non-zero pattern; each of the eight 16-byte lanes of a step differs from
    // the others, and every step stores the same.
    for (int lane = 0; lane < 8; ++lane)
    {
        const std::uint8_t* block = a + 128 + 16 * lane;
        EXPECT_EQ(std::memcmp(block, block + 128, 16), 0) << lane;
        const std::uint8_t zeros[16] = {};
        EXPECT_NE(std::memcmp(block, zeros, 16), 0) << lane;
        for (int other = 0; other < lane; ++other)
            EXPECT_NE(std::memcmp(block, a + 128 + 16 * other, 16), 0) << lane << " " << other;
    }
    ::operator delete (a, std::align_val_t{16});
    ::operator delete (b, std::align_val_t{16});
}

// The read kernel's loads have no visible result, so the test puts an
// inaccessible page where they would land: a read that ends just before it
// runs through and changes nothing, one step more faults, so the loads are
// really made, up to the count and no further.
TEST(RamKernelsDeathTest, ReadLoadsEveryStepAndNoMore)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(map);
    for (std::size_t i = 0; i < 2 * page; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_EQ(mprotect(bytes + 2 * page, page, PROT_NONE), 0);

    ReadKernel(bytes, 2 * page);
    for (std::size_t i = 0; i < 2 * page; ++i)
        ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 13)) << i;
    // Starting 128 bytes later moves the last step into the closed page. The call dies in a child
    // process, so the mapping is still there to be released afterwards.
    EXPECT_DEATH(ReadKernel(bytes + 128, 2 * page), "");
    munmap(map, 3 * page);
}

TEST(RamBenchmark, BuffersAreWrittenBeforeUse)
{
    constexpr std::uint64_t Size = 1 << 20;
    const RamBufferPair pair(Size);
    const RamBuffers view = pair.View();
    EXPECT_EQ(view.size, Size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view.a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view.b) % 16, 0u);
    // Memory fresh from the system may share one zero page until it is written, and reading it
    // would then measure the cache. The two fills differ, so the check also tells a from b.
    for (std::uint64_t at = 0; at < Size; at += 4096)
    {
        ASSERT_EQ(view.a[at], 0x5A) << at;
        ASSERT_EQ(view.b[at], 0xA5) << at;
    }
}

namespace
{
RamRunOptions QuickOptions(std::vector<int> threads)
{
    RamRunOptions options;
    options.threadCounts = std::move(threads);
    options.warmUp = std::chrono::milliseconds(5);
    options.measurement = std::chrono::milliseconds(20);
    return options;
}
} // namespace

TEST(RamBenchmark, RunnerEntriesAndLines)
{
    const RamBufferPair pair(1 << 20);
    CapturedConsole out;
    nlohmann::json reply;
    ASSERT_EQ(RunThroughputBenchmark(reply, false, pair.View(), out.console, QuickOptions({1, 2})), 0);
    EXPECT_EQ(EntryKeys(reply["benchmarks"]),
              (std::vector<std::string>{"1CoreReadRAMBench", "1CoreWriteRAMBench", "1CoreMixedRAMBench",
                                        "2CoreReadRAMBench", "2CoreWriteRAMBench", "2CoreMixedRAMBench"}));
    // A worker may get no processor at all in a short phase on a loaded machine;
    // the scores are counted passes, so some must have been counted.
    double total = 0;
    for (const auto& entry : reply["benchmarks"])
    {
        EXPECT_GE(entry.begin().value().get<double>(), 0);
        total += entry.begin().value().get<double>();
    }
    EXPECT_GT(total, 0);
    const auto lines = out.Lines();
    // Two thread counts with four lines each: a start line and three totals, the mixed one last,
    // which puts the first mixed total at lines[3].
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "B: INFO: Running 1 core RAM benchmark ...");
    EXPECT_THAT(lines[3], ::testing::MatchesRegex("C: INFO: 1Core Mixed total throughput: [0-9.]+"));

    CapturedConsole debugOut;
    nlohmann::json debugReply;
    ASSERT_EQ(RunThroughputBenchmark(debugReply, true, pair.View(), debugOut.console, QuickOptions({1})), 0);
    // GiB/s, 22 spaces, milliseconds.
    EXPECT_THAT(debugOut.Lines(), ::testing::Each(::testing::MatchesRegex("[0-9.]+ {22}[0-9]+")));
}

TEST(RamBenchmark, RunnerFailures)
{
    const RamBufferPair pair(1 << 20);
    {
        CapturedConsole out;
        nlohmann::json reply;
        EXPECT_EQ(RunThroughputBenchmark(reply, false, pair.View(), out.console, QuickOptions({1, 65})), 1);
        EXPECT_EQ(out.Lines().back(), "S: ERROR: Requested more threads than wait for objects can handle");
        // The thread limit is checked when a count's turn comes: the 1-thread phases have finished
        // by then, and their three scores stay in the reply when 65 is refused.
        EXPECT_EQ(reply["benchmarks"].size(), 3u);
    }
    {
        std::atomic<int> running{0};
        RamRunOptions options = QuickOptions({16});
        // The ninth start fails, in the middle of a group of 16, when eight workers are already
        // running.
        options.startThread = FailingStarter(9, running);
        CapturedConsole out;
        nlohmann::json reply;
        EXPECT_EQ(RunThroughputBenchmark(reply, false, pair.View(), out.console, options), 1);
        // The eight workers already running have stopped before the caller may
        // free the buffers.
        EXPECT_EQ(running, 0);
        EXPECT_EQ(out.Lines().back(), "B: ERROR: Thread start error " + std::to_string(EAGAIN));
    }
}

TEST(RamBenchmark, UnknownModeDoesNoWork)
{
    CapturedConsole out;
    MeasureFlags flags;
    RamWorkItem item;
    item.mode = 3;
    item.flags = &flags;
    item.console = &out.console;
    // Runs on the test's own thread with flags that nobody else changes, so the mode has to be
    // refused before any wait for a measurement to begin.
    RamWorkerBody(item);
    EXPECT_EQ(item.passes, 0);
    EXPECT_EQ(out.Lines(), std::vector<std::string>{"ERROR: Unknown ram run mode, no work done"});
    EXPECT_THAT(WorkerLogText(), ::testing::ContainsRegex("B 164 +[0-9.]+ +ERROR: Unknown ram run mode"));
}

TEST(QRXRAMBench, FastRunOverPipes)
{
    const ProgramRun run = RunBenchProgram("QRXRAMBench", {}, R"({"RAM_RUNFAST_DEV":true})");
    EXPECT_EQ(run.exitCode, 0);
    const auto lines = CrLfLines(run.output);
    for (const auto& line : lines)
        EXPECT_THAT(line, ::testing::MatchesRegex("(B|C|S|R): [^<>]*")) << line;
    EXPECT_THAT(lines, Contains("S: WARN: RAM_RUNFAST_DEV mode"));
    // The next check subtracts 2 from an unsigned size, which would wrap for a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "B: INFO: Exiting RAM benchmarks");

    const nlohmann::json reply = LastReply(lines);
    EXPECT_EQ(EntryKeys(reply["benchmarks"]),
              (std::vector<std::string>{"1CoreReadRAMBench", "1CoreWriteRAMBench", "1CoreMixedRAMBench"}));
    for (const auto& entry : reply["benchmarks"])
        EXPECT_TRUE(entry.begin().value().is_number()) << entry;
    EXPECT_FALSE(reply.contains("stateData")); // no latency test in fast mode
    // The memory description needs the firmware table (root, real hardware).
    if (reply.contains("componentInfo"))
    {
        EXPECT_EQ(reply["componentInfo"][0], nlohmann::json::parse(R"({"familyGroup":"Memory Kit"})"));
        for (const auto& entry : reply["componentInfo"])
            EXPECT_TRUE(entry.begin().value().is_string()) << entry;
    }
    else
    {
        EXPECT_THAT(lines, Contains(StartsWith("B: ERROR: Unable to determine RAM configuration")));
    }
}

TEST(QRXRAMBench, CommandWordsAndRefusedRequests)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string input;
        int exitCode;
        std::string firstLine;
        std::string lastLine;
    };
    // The refusals differ in how far they get. Empty input and "[]" stop before the launch line:
    // the first is not JSON, the second is JSON but no object. A request with 1 in place of a
    // boolean gets past the launch line and fails on the type, so its first and last lines differ.
    // The row with command words is the one that runs without a request.
    const std::string invalid = "S: ERROR: Invalid RAM benchmark requested";
    // clang-format off
    const Case cases[] = {
        {{"jsondebug", "runfast"}, "", 0, "S: Running in jsondebug mode", "Press any key to continue . . . "},
        {{}, "", 66, "B: ERROR: Unexpected ", "B: ERROR: Unexpected "},
        {{}, "[]", 66, invalid, invalid},
        {{}, R"({"RAM_RUNFAST_DEV":1})", 66, "B: INFO: Launching RAM benchmarks",
         "B: ERROR: Unexpected type must be boolean, but is number"},
    };
    // clang-format on
    for (const auto& c : cases)
    {
        const ProgramRun run = RunBenchProgram("QRXRAMBench", c.words, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.input;
        const auto lines = CrLfLines(run.output);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.front(), StartsWith(c.firstLine));
        EXPECT_THAT(lines.back(), StartsWith(c.lastLine));
    }
}
