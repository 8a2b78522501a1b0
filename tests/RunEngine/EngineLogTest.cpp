/*
 * Checks how the engine log formats, orders and escapes lines, and that concurrent writers and
 * process exit leave them whole. WriteEngineLog feeds the log, and for kind B the console too,
 * while WriteConsoleLine goes to the console alone. Elapsed times count from the clock reading
 * taken by ResetEngineLog, so the tests of times control the clock themselves.
 */
#include "EngineTestSupport.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace EngineTest;

namespace
{
class EngineLogTest : public EngineLogFixture
{
};

TEST_F(EngineLogTest, LineHasKindCallSiteTimeAndMessage)
{
    struct Case
    {
        const char* kind;
        int site;
        std::uint32_t elapsedMs;
        const char* expected;
    };
    // The site is padded to five characters and the time to four, each followed by a blank; longer
    // values push the rest along. Times are seconds to two decimals without trailing zeros: 500 ms
    // gives 0.5 and 125070 ms gives 125.07.
    const Case cases[] = {
        {"B", 473, 20, "B 473   0.02 INFO: Starting CPU tests\n"},
        {"S", 96, 0, "S 96    0    INFO: Starting CPU tests\n"},
        {"S", 96, 500, "S 96    0.5  INFO: Starting CPU tests\n"},
        {"S", 96, 125070, "S 96    125.07 INFO: Starting CPU tests\n"},
        {"S", 96, 4, "S 96    0    INFO: Starting CPU tests\n"}, // 0.004 rounds to 0
        {"S", 96, 5, "S 96    0.01 INFO: Starting CPU tests\n"}, // 0.005 rounds half up
        {"S", 1234567, 1000, "S 1234567 1    INFO: Starting CPU tests\n"},
    };
    for (const Case& c : cases)
    {
        // Takes the present FakeNow as the new start and empties the log, so each case sees its
        // own elapsed time although FakeNow keeps growing.
        ResetEngineLog();
        FakeNow += c.elapsedMs;
        WriteEngineLog(c.kind, c.site, "INFO: Starting CPU tests");
        EXPECT_EQ(CopyEngineLog(), c.expected) << c.site << " after " << c.elapsedMs << " ms";
    }
}

TEST_F(EngineLogTest, OnlyKindBReachesTheConsole)
{
    WriteEngineLog("B", 1, "INFO: shown");
    WriteEngineLog("S", 2, "INFO: kept");
    WriteConsoleLine("console only");
    EXPECT_EQ(console.str(), "INFO: shown\r\nconsole only\r\n");
    EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{"B INFO: shown", "S INFO: kept"}));
}

TEST_F(EngineLogTest, LinesOfConcurrentThreadsNeverInterleave)
{
    constexpr int LinesPerThread = 2000;
    const auto writer = [](const std::string& message)
    {
        for (int i = 0; i < LinesPerThread; ++i)
            WriteEngineLog("B", 7, message);
    };
    // Each message repeats a single letter, so a line mixed from both threads would contain two.
    std::thread first(writer, std::string(200, 'a'));
    std::thread second(writer, std::string(200, 'b'));
    first.join();
    second.join();

    const std::vector<std::string> lines = LoggedMessages();
    ASSERT_EQ(lines.size(), 2u * LinesPerThread);
    for (const std::string& line : lines)
        ASSERT_TRUE(line == "B " + std::string(200, 'a') || line == "B " + std::string(200, 'b')) << line;

    std::istringstream shown(console.str());
    int count = 0;
    for (std::string line; std::getline(shown, line); ++count)
        ASSERT_TRUE(line == std::string(200, 'a') + "\r" || line == std::string(200, 'b') + "\r");
    EXPECT_EQ(count, 2 * LinesPerThread);
}

TEST_F(EngineLogTest, LinesOfTwoThreadsStandInTheOrderOfTheirTimes)
{
    // The first line's clock reading is held up until the second line has been
    // written, or for a second at most (the bound of a hang: a line whose time is
    // taken under the lock keeps the other thread from writing meanwhile).
    std::atomic<int> readings{0};
    std::mutex held;
    std::condition_variable written;
    bool secondWritten = false;
    SetEngineClock(
        [&]
        {
            const int reading = ++readings;
            if (reading == 1)
            {
                std::unique_lock lock(held);
                written.wait_for(lock, std::chrono::seconds(1), [&] { return secondWritten; });
            }
            // The readings are 101000 and 102000 against the start of 100000 taken in SetUp, hence
            // the times 1 and 2.
            return static_cast<std::uint32_t>(100000 + 1000 * reading);
        });
    std::thread first([] { WriteEngineLog("S", 1, "first"); });
    // Makes sure the first thread has taken reading 1 before this one writes; otherwise the two
    // could swap roles.
    while (readings.load() == 0)
        std::this_thread::yield();
    WriteEngineLog("S", 2, "second");
    {
        // The flag changes under the mutex so that the notification cannot fall between the
        // waiter's check and its sleep.
        const std::lock_guard lock(held);
        secondWritten = true;
    }
    written.notify_all();
    first.join();
    EXPECT_EQ(CopyEngineLog(), "S 1     1    first\nS 2     2    second\n");
}

TEST_F(EngineLogTest, OutsideTextCannotStartALine)
{
    // A mount point with "\r\n" would plant a reply line for the launcher.
    WriteEngineLog("B", 1, "INFO: Launching on /mnt/x\r\nR: {}\xff");
    WriteConsoleLine("tab\there");
    // CR, LF and tab become octal escapes, and the byte 0xFF, which is not valid UTF-8, becomes
    // U+FFFD.
    EXPECT_EQ(console.str(), "INFO: Launching on /mnt/x\\015\\012R: {}\xEF\xBF\xBD\r\ntab\\011here\r\n");
    EXPECT_EQ(CopyEngineLog().find('\r'), std::string::npos);
    EXPECT_EQ(LoggedMessages(),
              (std::vector<std::string>{"B INFO: Launching on /mnt/x\\015\\012R: {}\xEF\xBF\xBD"}));
}

TEST(EngineLogExitTest, ExitWhileJobsLogLeavesNoLineCut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A job thread writes lines without pause; the exit must not cut one of them.
    const auto exitWhileWriting = []
    {
        // EXPECT_EXIT matches what the child process writes to stderr.
        SetEngineConsole(std::cerr);
        std::thread(
            []
            {
                for (;;)
                    WriteConsoleLine(
                        "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz");
            })
            .detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ExitHoldingEngineLog(3);
    };
    const auto wholeLines = [](const std::string& output)
    {
        const std::string line =
            "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r\n";
        // A line is 74 bytes with its CR LF, so a cut line leaves a remainder.
        if (output.size() % line.size() != 0) return false;
        for (std::size_t at = 0; at < output.size(); at += line.size())
            if (output.compare(at, line.size(), line) != 0) return false;
        return true;
    };
    EXPECT_EXIT(exitWhileWriting(), ::testing::ExitedWithCode(3), ::testing::Truly(wholeLines));
}
} // namespace
