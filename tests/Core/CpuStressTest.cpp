// The CPU stress workers: how many start, and that a start or a stop waits for the
// running ones to end.

#include "Core/CpuStress.h"

#include <gtest/gtest.h>

namespace
{
class CpuStressTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        CpuStressLevel = 0;
        StopCpuStress();
    }
};
} // namespace

TEST_F(CpuStressTest, LevelGivesAPowerOfTwoOfWorkers)
{
    for (const int level : {0, 1, 3})
    {
        CpuStressLevel = level;
        StartCpuStress();
        EXPECT_EQ(CpuStressActive.load(), 1 << level) << level;
    }
    StopCpuStress();
    EXPECT_EQ(CpuStressActive.load(), 0);
    EXPECT_FALSE(CpuStressStop.load());
}

TEST_F(CpuStressTest, ASecondStartWaitsForAllSixtyFourWorkersToEnd)
{
    CpuStressLevel = CpuStressMaxLevel;
    StartCpuStress();
    EXPECT_EQ(CpuStressActive.load(), 64);
    StartCpuStress();
    EXPECT_EQ(CpuStressActive.load(), 64); // the first 64 ended before the next started
    StopCpuStress();
    EXPECT_EQ(CpuStressActive.load(), 0);
    // Stopping with nothing running returns at once.
    StopCpuStress();
    EXPECT_EQ(CpuStressActive.load(), 0);
}
