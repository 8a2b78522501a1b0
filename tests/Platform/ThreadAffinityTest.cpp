#include "Platform/ThreadAffinity.h"

#include <algorithm>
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
        std::thread([&] {
            pinned = PinCurrentThread(processor);
            std::this_thread::yield();
            ranOn = CurrentProcessor();
        }).join();
        EXPECT_TRUE(pinned) << processor;
        EXPECT_EQ(ranOn, processor);
    }
    // Processors that do not exist are refused, and the thread is left as it was.
    for (const int missing : {-1, 1 << 20})
    {
        std::thread([&] {
            EXPECT_FALSE(PinCurrentThread(missing)) << missing;
            EXPECT_EQ(AllowedProcessors(), processors);
        }).join();
    }
}
