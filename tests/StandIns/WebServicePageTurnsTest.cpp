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
        // The others take the rest, and no more (IPv6 /48s of their own).
        int others = 0;
        for (std::uint64_t address = 2; turns.Take({address << 16, true}); ++address)
            ++others;
        EXPECT_EQ(taken + others, bound.most) << bound.most;
        // A turn given back is another's to take.
        turns.Give(crowd);
        EXPECT_TRUE(turns.Take({99, false})) << bound.most;
        EXPECT_EQ(turns.Taken(), bound.most);
    }
}

TEST(WebServicePageTurnsTest, AnIPv6PrefixTakesOneAddresssPartWhateverNetworksItUses)
{
    const int most = MaxPagesPerThread * ServiceOptions{}.pageThreads;
    // A /48, a /56 within another /48, and /64s of one /56: each prefix holds one part.
    const struct
    {
        const char* name;
        std::uint64_t first;
        std::uint64_t step;
    } crowds[] = {{"one /56's /64s", 0x20010db800010000ULL, 1},
                  {"one /48's /56s", 0x20010db800020000ULL, 1ULL << 8},
                  {"one /48's /64s of many /56s", 0x20010db800030000ULL, (1ULL << 8) + 1}};
    for (const auto& crowd : crowds)
    {
        PageTurns turns(most);
        int taken = 0;
        for (std::uint64_t n = 0; n < 256 && turns.Take({crowd.first + n * crowd.step, true}); ++n)
            ++taken;
        EXPECT_EQ(taken, turns.PerAddress()) << crowd.name;
        // Another customer's prefix takes the rest; what the crowd gives back is its own again.
        for (std::uint64_t n = 0; n < static_cast<std::uint64_t>(most - taken); ++n)
            EXPECT_TRUE(turns.Take({0x20010db900000000ULL + (n << 16), true})) << crowd.name;
        EXPECT_EQ(turns.Taken(), most) << crowd.name;
        turns.Give({crowd.first, true});
        EXPECT_TRUE(turns.Take({crowd.first + crowd.step, true})) << crowd.name;
    }
}
