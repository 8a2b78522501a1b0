// The turns of page views waiting for a page thread: bounded in all and for each address.
#include "StandIns/WebService/Connections.h"
#include "StandIns/WebService/PageTurns.h"
#include "StandIns/WebService/WebService.h"

#include <gtest/gtest.h>

TEST(WebServicePageTurnsTest, AnAddressTakesAQuarterOfTheTurnsAndNeverFewerThanItsLeastPlaces)
{
    const struct
    {
        int most;
        int perAddress;
    } cases[] = {// The service's: 16 turns for its 4 page threads, 8 of them (a half) an address.
                 {MaxPagesPerThread * ServiceOptions{}.pageThreads, LeastPlacesPerAddress},
                 {64, 16},
                 {4, 4}};
    for (const auto& bound : cases)
    {
        PageTurns turns(bound.most);
        const AddressKey crowd{1, false};
        int taken = 0;
        while (turns.Take(crowd))
            ++taken;
        EXPECT_EQ(taken, bound.perAddress) << bound.most;
        EXPECT_EQ(turns.PerAddress(), bound.perAddress) << bound.most;
        // The others take the rest, and no more.
        int others = 0;
        for (std::uint64_t address = 2; turns.Take({address, true}); ++address)
            ++others;
        EXPECT_EQ(taken + others, bound.most) << bound.most;
        // A turn given back is another's to take.
        turns.Give(crowd);
        EXPECT_TRUE(turns.Take({99, false})) << bound.most;
        EXPECT_EQ(turns.Taken(), bound.most);
    }
}
