/*
 * Drives RunBenchMain from command words and a text stream to its exit code and CR LF console
 * lines, then checks how worker threads are started, timed, stopped and joined. TestProgram
 * supplies a BenchProgram whose measure step is a lambda: it does no benchmark work but records
 * its arguments in a Measured and ends as an Outcome tells it. The worker log is reached through
 * free functions and shared by several tests, so they search its text for their own lines instead
 * of comparing the whole. The thread bodies poll a MeasureFlags, so a phase that did not raise
 * stop would hang its test.
 */
#include "Benchmarks/Common/BenchFramework.h"
#include "Benchmarks/Common/WorkerThreads.h"
#include "tests/Benchmarks/BenchTestSupport.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <new>
#include <system_error>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ties go towards positive infinity, as floor(x * 10 + 0.5) / 10 gives: 2.25 becomes 23 / 10 =
// 2.3, but -2.25 becomes -22 / 10 = -2.2. The double nearest to 1.005 lies just below it, so two
// decimals give 1.0 and not 1.01.
TEST(BenchFramework, RoundTo)
{
    struct Case
    {
        int decimals;
        double x;
        double expected;
    };
    const Case cases[] = {
        {1, 2.25, 2.3},    {1, -2.25, -2.2},      {2, 1.005, 1.0},
        {1, 9.41176, 9.4}, {2, 181.3249, 181.32}, {1, 0.0, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(RoundTo(c.decimals, c.x), c.expected) << c.decimals << " " << c.x;
}

// 32767 / 1024 is 31.99902..., cut to 31.999 by the six digits. 1234567 has seven digits before
// the point, so it changes to exponent form.
TEST(BenchFramework, StreamNumberWritesSixSignificantDigits)
{
    EXPECT_EQ(StreamNumber(16.0), "16");
    EXPECT_EQ(StreamNumber(32767.0 / 1024), "31.999");
    EXPECT_EQ(StreamNumber(9.4), "9.4");
    EXPECT_EQ(StreamNumber(1234567.0), "1.23457e+06");
}

TEST(BenchFramework, WorkerLogLineLayout)
{
    WriteWorkerLogLine("S", 38, "ERROR: Thread exception boom");
    WriteWorkerLogLine("B", 164, "second");
    // The four spaces after 38 are three of padding to width 5 and one separator; 164 needs two of
    // padding, hence three spaces below. The seconds vary from run to run, so the pattern leaves
    // their digits and padding open.
    const std::string log = WorkerLogText();
    // Channel, call site left-aligned in 5, seconds left-aligned in 4, message.
    EXPECT_THAT(log, ::testing::ContainsRegex("S 38    [0-9.]+ +ERROR: Thread exception boom\n"));
    EXPECT_THAT(log, ::testing::ContainsRegex("B 164   [0-9.]+ +second\n"));
}

TEST(BenchFramework, ConsoleLinesEndInCrLf)
{
    std::ostringstream out;
    BenchConsole console(out);
    console.Line("C: INFO: x");
    console.Line("");
    EXPECT_EQ(out.str(), "C: INFO: x\r\n\r\n");
}

namespace
{
// What the measure step saw. The lambda in TestProgram holds a reference to it, so it must outlive
// the BenchProgram; calls staying 0 proves that a request was refused before measuring.
struct Measured
{
    int calls = 0;
    bool fast = false;
    bool debug = false;
};

enum class Outcome
{
    Adds,
    AddsNothing,
    FailsWith67,
    ThrowsBadAlloc,
    ThrowsInt,
};

// The two variants differ in request key, failure code (66 or 1), the colon after ERROR in the
// unexpected prefix, and the extra line after launch. An expected text that mixes them up fails on
// that colon alone.
BenchProgram TestProgram(bool ram, Measured& measured, Outcome outcome)
{
    BenchProgram p;
    p.requestKey = ram ? "RAM_RUNFAST_DEV" : "CPU_RUNFAST_DEV";
    p.jsondebugLine = "S: jsondebug";
    p.invalidRequestLine = "S: ERROR: Invalid";
    p.launchLine = "B: INFO: Launching";
    p.fastModeLine = "S: WARN: fast key";
    p.exitLine = "B: INFO: Exiting";
    p.memoryErrorPrefix = ram ? "B: ERROR: Insufficient memory, aborting RAM benchmarks: " : "";
    p.unexpectedPrefix = ram ? "B: ERROR: Unexpected " : "B: ERROR Unexpected ";
    p.unknownExceptionLine = "B: ERROR: Unknown exception";
    p.failureCode = ram ? 66 : 1;
    if (ram)
        p.afterLaunch = [](nlohmann::json&, BenchConsole& console) { console.Line("C: INFO: after launch"); };
    p.measure =
        [&measured, outcome](nlohmann::json& reply, BenchConsole&, bool fast, bool debug, bool& withErrors)
    {
        ++measured.calls;
        measured.fast = fast;
        measured.debug = debug;
        switch (outcome)
        {
        case Outcome::Adds:
            AppendReplyEntry(reply, "benchmarks", "x", 12.0);
            return 0;
        case Outcome::AddsNothing:
            return 0;
        case Outcome::FailsWith67:
            AppendReplyEntry(reply, "benchmarks", "x", 9.4);
            // The flag selects the "Exiting with errors" line, while the returned 67 becomes the
            // exit code. The entry added before it must still reach the reply.
            withErrors = true;
            return 67;
        case Outcome::ThrowsBadAlloc:
            throw std::bad_alloc();
        case Outcome::ThrowsInt:
            throw 7;
        }
        return 0;
    };
    return p;
}
} // namespace

// The request's key decides fast or slow when a request is read; the runfast word then just prints
// its own line and silences the fast-key line. Under jsondebug no request is read, so the word
// itself decides. A value of the wrong type is found after the launch lines, whereas a missing key
// or a non-object is refused before them.
TEST(BenchFramework, RequestAndCommandWords)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> words;
        std::string input;
        int exitCode;
        std::vector<std::string> lines;
        int measureCalls;
        bool fast;
        bool debug;
    };
    const std::string launch = "B: INFO: Launching";
    const std::string after = "C: INFO: after launch";
    const std::string exiting = "B: INFO: Exiting";
    // The measure step adds 12.0, and the library would print a stored double as 12.0, so this
    // pins that whole results go out without a fraction.
    const std::string reply = R"(R: {"benchmarks":[{"x":12}]})";
    const std::string fastWord = "S: WARN: Running in fast mode";
    const std::string completed = "COMPLETED OK - WAITING FOR INPUT";
    // CapturedConsole marks a line that lacks CR LF, so this bare text also requires the prompt to
    // end its line.
    const std::string pause = "Press any key to continue . . . ";
    // clang-format off
    const Case cases[] = {
        {"plain fast request", {}, R"({"RAM_RUNFAST_DEV":true})", 0,
         {launch, after, "S: WARN: fast key", exiting, reply}, 1, true, false},
        {"other keys ignored", {}, R"({"other":1,"RAM_RUNFAST_DEV":false})", 0,
         {launch, after, exiting, reply}, 1, false, false},
        {"empty object", {}, "{}", 66, {"S: ERROR: Invalid"}, 0, false, false},
        {"array", {}, "[true]", 66, {"S: ERROR: Invalid"}, 0, false, false},
        {"plain value", {}, "true", 66, {"S: ERROR: Invalid"}, 0, false, false},
        {"value not boolean", {}, R"({"RAM_RUNFAST_DEV":1})", 66,
         {launch, after, "B: ERROR: Unexpected type must be boolean, but is number"}, 0, false, false},
        {"runfast word alone still reads the request", {"runfast"}, R"({"RAM_RUNFAST_DEV":false})", 0,
         {fastWord, launch, after, exiting, reply}, 1, false, false},
        {"runfast word suppresses the fast-key line", {"runfast"}, R"({"RAM_RUNFAST_DEV":true})", 0,
         {fastWord, launch, after, exiting, reply}, 1, true, false},
        {"jsondebug runfast: no read, fast run, pause", {"jsondebug", "runfast"}, "k", 0,
         {"S: jsondebug", fastWord, launch, after, exiting, reply, completed, pause}, 1, true, true},
        {"jsondebug alone is a slow run", {"jsondebug"}, "", 0,
         {"S: jsondebug", launch, after, exiting, reply, completed, pause}, 1, false, true},
        {"words differing in case or length are ignored", {"JSONDEBUG", "jsondebugx", "runfastx"},
         R"({"RAM_RUNFAST_DEV":true})", 0, {launch, after, "S: WARN: fast key", exiting, reply}, 1, true, false},
    };
    // clang-format on
    for (const auto& c : cases)
    {
        Measured measured;
        CapturedConsole out;
        std::istringstream in(c.input);
        const int code = RunBenchMain(TestProgram(true, measured, Outcome::Adds), c.words, in, out.console);
        EXPECT_EQ(code, c.exitCode) << c.name;
        EXPECT_EQ(out.Lines(), c.lines) << c.name;
        EXPECT_EQ(measured.calls, c.measureCalls) << c.name;
        if (c.measureCalls > 0)
        {
            EXPECT_EQ(measured.fast, c.fast) << c.name;
            EXPECT_EQ(measured.debug, c.debug) << c.name;
        }
        if (std::string(c.name).find("pause") != std::string::npos)
        {
            // The input is the single character k. Position 1 shows that the pause took that one
            // key and that nothing tried to read a request before it; a failed read would give -1.
            EXPECT_EQ(in.tellg(), 1) << c.name;
        }
    }
}

// Empty input makes the JSON parser throw, which is reported under the unexpected prefix and not
// as an invalid request. The single line shows that parsing comes before the launch line.
TEST(BenchFramework, ParseErrorIsAnUnexpectedException)
{
    for (const bool ram : {true, false})
    {
        Measured measured;
        CapturedConsole out;
        std::istringstream in("");
        const int code = RunBenchMain(TestProgram(ram, measured, Outcome::Adds), {}, in, out.console);
        EXPECT_EQ(code, ram ? 66 : 1);
        const auto lines = out.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith(ram ? "B: ERROR: Unexpected " : "B: ERROR Unexpected "));
        EXPECT_THAT(lines[0], HasSubstr("parse"));
    }
}

// A normal return prints an exit line and the reply, which is null when nothing was added. A throw
// ends the output with its error line, with no exit line or reply, and gives the program's failure
// code. The CPU variant reports bad_alloc under its general unexpected prefix.
TEST(BenchFramework, MeasurementOutcomes)
{
    struct Case
    {
        bool ram;
        Outcome outcome;
        int exitCode;
        std::vector<std::string> tail; // the lines after the launch lines
    };
    // clang-format off
    const Case cases[] = {
        {true, Outcome::AddsNothing, 0, {"B: INFO: Exiting", "R: null"}},
        {true, Outcome::FailsWith67, 67, {"B: INFO: Exiting with errors", R"(R: {"benchmarks":[{"x":9.4}]})"}},
        {true, Outcome::ThrowsBadAlloc, 66, {"B: ERROR: Insufficient memory, aborting RAM benchmarks: std::bad_alloc"}},
        {false, Outcome::ThrowsBadAlloc, 1, {"B: ERROR Unexpected std::bad_alloc"}},
        {true, Outcome::ThrowsInt, 66, {"B: ERROR: Unknown exception"}},
    };
    // clang-format on
    for (const auto& c : cases)
    {
        Measured measured;
        CapturedConsole out;
        std::istringstream in(c.ram ? R"({"RAM_RUNFAST_DEV":false})" : R"({"CPU_RUNFAST_DEV":false})");
        const int code = RunBenchMain(TestProgram(c.ram, measured, c.outcome), {}, in, out.console);
        EXPECT_EQ(code, c.exitCode);
        auto lines = out.Lines();
        // Drops the launch line, and for the RAM variant also the line its afterLaunch hook
        // prints.
        lines.erase(lines.begin(), lines.begin() + (c.ram ? 2 : 1));
        EXPECT_EQ(lines, c.tail);
    }
}

// The pair holds two call-site numbers: the first is logged for a std::exception, the second for
// anything else thrown, so throw 5 with {38, 42} logs 42. An empty what() is replaced by "Unknown
// exception". No exception may leave the entry, since one escaping a thread ends the process.
TEST(WorkerThreads, EntryKeepsExceptionsInTheWorkerLog)
{
    WorkerThreadEntry({31, 35}, [] { throw std::runtime_error("boom31"); });
    WorkerThreadEntry({31, 35}, [] { throw std::runtime_error(""); });
    WorkerThreadEntry({38, 42}, [] { throw 5; });
    const std::string log = WorkerLogText();
    EXPECT_THAT(log, ::testing::ContainsRegex("S 31 +[0-9.]+ +ERROR: Thread exception boom31\n"));
    EXPECT_THAT(log, ::testing::ContainsRegex("S 31 +[0-9.]+ +ERROR: Thread exception Unknown exception\n"));
    EXPECT_THAT(log, ::testing::ContainsRegex("S 42 +[0-9.]+ +ERROR: Unexpected thread exception \n"));
}

TEST(WorkerThreads, MeasuredPhase)
{
    MeasureFlags flags;
    std::atomic<int> passes[3] = {};
    int warmCalls = 0;
    const auto body = [&](int k)
    {
        do
        {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Passes made during the warm-up are left out, so a count above 0 proves that this
            // worker ran inside the measured time. At about 200 microseconds a pass, 20 ms leaves
            // ample room for one.
            if (flags.measuring == 1) ++passes[k];
        } while (flags.stop != 1);
    };
    const MeasuredPhase phase = RunMeasuredPhase(3, {31, 35}, body, flags, std::chrono::milliseconds(5),
                                                 std::chrono::milliseconds(20), {}, [&] { ++warmCalls; });
    EXPECT_EQ(phase.startError, 0);
    EXPECT_GE(phase.elapsedMs, 20u);
    EXPECT_EQ(warmCalls, 1);
    for (const auto& p : passes)
        EXPECT_GT(p, 0);
}

// The third of four starts fails, so two workers are already spinning until stop. The phase must
// raise stop before joining them, return the error number instead of throwing, and skip the
// warm-up hook.
TEST(WorkerThreads, FailedStartStopsAndJoinsTheStartedWorkers)
{
    MeasureFlags flags;
    std::atomic<int> running{0};
    int warmCalls = 0;
    const auto body = [&](int)
    {
        while (flags.stop != 1)
            std::this_thread::yield();
    };
    const MeasuredPhase phase =
        RunMeasuredPhase(4, {31, 35}, body, flags, std::chrono::milliseconds(5), std::chrono::milliseconds(5),
                         FailingStarter(3, running), [&] { ++warmCalls; });
    EXPECT_EQ(phase.startError, EAGAIN);
    EXPECT_EQ(running, 0); // both started workers ended before the return
    EXPECT_EQ(warmCalls, 0);
}

TEST(WorkerThreads, ThrowingWarmUpHookStillStopsTheWorkers)
{
    // Before the mend the workers never saw stop and the join waited for ever.
    MeasureFlags flags;
    std::atomic<int> ended{0};
    const auto body = [&](int)
    {
        while (flags.stop != 1)
            std::this_thread::yield();
        ++ended;
    };
    EXPECT_THROW(RunMeasuredPhase(3, {31, 35}, body, flags, std::chrono::milliseconds(5),
                                  std::chrono::milliseconds(5), {},
                                  [] { throw std::runtime_error("no priority"); }),
                 std::runtime_error);
    // All three had ended by the time the exception reached the caller. That order matters because
    // the workers use flags and ended by reference, and both are locals of this test.
    EXPECT_EQ(ended, 3);
}
