// Stop requests held to time: a program whose main thread does not take a stop signal
// while still starting is ended by its forced end; a slow frame and a quit under way
// are given their time, but no more; a third request ends the process at once. Each case runs in a child
// process of its own (the watchdog thread lives for the process).
#include "Platform/StopRequests.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace
{
// Ends with 40 + the signal the forced end was given (0: the display went away).
void ExitWithSignal(int signal)
{
    ::_exit(40 + signal);
}

[[noreturn]] void StayBusy()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

class StopRequestsTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
} // namespace

TEST_F(StopRequestsTest, ARequestNobodyTakesRunsTheForcedEnd)
{
    // Start-up: nothing looks at the request.
    EXPECT_EXIT(
        {
            SetForcedEnd(ExitWithSignal);
            InstallCloseSignals();
            std::raise(SIGTERM);
            StayBusy();
        },
        ::testing::ExitedWithCode(40 + SIGTERM), "");
    // A request that came before the forced end was set is held to time as well.
    EXPECT_EXIT(
        {
            InstallCloseSignals();
            std::raise(SIGINT);
            SetForcedEnd(ExitWithSignal);
            StayBusy();
        },
        ::testing::ExitedWithCode(40 + SIGINT), "");
}

TEST_F(StopRequestsTest, AQuitUnderWayIsGivenItsTimeButNoMore)
{
    // Taken in time and ended within the limit: the forced end never runs.
    EXPECT_EXIT(
        {
            SetForcedEnd(ExitWithSignal);
            InstallCloseSignals();
            std::raise(SIGHUP);
            QuitBegun();
            std::this_thread::sleep_for(StopGrace * 2);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // A quit that does not end is ended.
    EXPECT_EXIT(
        {
            SetForcedEnd(ExitWithSignal);
            InstallCloseSignals();
            std::raise(SIGTERM);
            QuitBegun();
            StayBusy();
        },
        ::testing::ExitedWithCode(40 + SIGTERM), "");
}

TEST_F(StopRequestsTest, ASlowFrameIsNotTakenForAStuckStart)
{
    // Frames run, and the one in hand when the request comes takes longer than the
    // grace of a start (software rendering on a loaded machine): the request is taken
    // at the next frame, not cut short.
    EXPECT_EXIT(
        {
            SetForcedEnd(ExitWithSignal);
            InstallCloseSignals();
            FramesBegun();
            std::raise(SIGTERM);
            std::this_thread::sleep_for(StopGrace * 2);
            ::_exit(StopTimeAllowed() == StopLimit ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StopRequestsTest, LongWorkSeesARequestUntilTheSignalsAreInstalledAgain)
{
    EXPECT_EXIT(
        {
            InstallCloseSignals();
            const bool before = CloseRequested();
            std::raise(SIGTERM);
            const bool after = CloseRequested();
            InstallCloseSignals();
            ::_exit(!before && after && !CloseRequested() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StopRequestsTest, TheThirdRequestEndsTheProcessBySignal)
{
    EXPECT_EXIT(
        {
            InstallCloseSignals();
            std::raise(SIGINT);
            std::raise(SIGINT);
            EXPECT_EQ(CloseRequestCount(), 2);
            EXPECT_EQ(FirstCloseSignal(), SIGINT);
            std::raise(SIGINT);
            StayBusy();
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(StopRequestsTest, ALostDisplayEndsAtOnce)
{
    EXPECT_EXIT(
        {
            SetForcedEnd(ExitWithSignal);
            EndForLostDisplay();
        },
        ::testing::ExitedWithCode(40), "");
    // Without a forced end: a line and exit code 1, never a return.
    EXPECT_EXIT(EndForLostDisplay(), ::testing::ExitedWithCode(1), "display connection was lost");
}
