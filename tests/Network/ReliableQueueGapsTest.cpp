// What the reliable queue misses: gaps of any size, late numbers that split them, their
// let-go once too far behind (in part too, and across the wrap), the most ranges a peer
// can make, and what both rules ask for then; and, round the numbers twice, against
// noting the numbers one by one.

#include "Network/ReliableQueue.h"
#include "tests/Network/ReliableQueueSupport.h"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

TEST(ReliableQueueGaps, RangesTable)
{
    // `count` numbers from `first` on, `step` apart, round the wrap.
    struct Run
    {
        std::uint16_t first;
        int count = 1;
        std::uint16_t step = 1;
    };
    using Range = std::pair<std::uint16_t, std::uint16_t>;
    const struct
    {
        const char* what;
        std::uint16_t start; // newest received before the runs (by receiving 1 up to it)
        std::vector<Run> come;
        std::size_t count;
        std::size_t ranges;
        Range furthest, nearest;
        std::uint16_t asked;              // by both rules
        std::vector<std::uint16_t> again; // then come again: dropped, nothing changes
        bool lost = false;                // a number was let go out of reach: a sync error
    } cases[] = {
        // what, start, come; count, ranges, furthest, nearest, asked, again
        // clang-format off
        {"the largest jump from nothing: the number furthest back is lost at once", 0, {{16383}},
         16381, 1, {2, 16382}, {2, 16382}, 2, {16383}, true},
        {"jumps in a row, each letting go of most of the one before", 0, {{10000, 3, 10000}},
         16380, 2, {13619, 19999}, {20001, 29999}, 13619, {20000, 30000}, true},
        {"a late number in the middle of a jump splits it", 0, {{16001}, {8000}},
         15999, 2, {1, 7999}, {8001, 16000}, 1, {8000, 0}},
        {"a jump, then every other number comes: a range each", 0, {{16001}, {2, 8000, 2}},
         8000, 8000, {1, 1}, {15999, 15999}, 1, {2, 16000}},
        {"... and on in order: the ranges are let go one by one", 0, {{16001}, {2, 8000, 2}, {16002, 400}},
         7990, 7990, {21, 21}, {15999, 15999}, 21, {20, 16401}, true},
        {"a gap let go in part: what lies too far behind goes, the rest stays", 0, {{101}, {50}, {16441}},
         16380, 2, {60, 100}, {102, 16440}, 60, {101, 16441}, true},
        {"ranges across the wrap", 65530, {{3}, {0}, {65533}},
         6, 3, {65531, 65532}, {1, 2}, 65531, {0, 65533, 65530}},
        {"a gap across the wrap let go in part", 60000, {{10464}, {65535, 2}, {11464}},
         16378, 3, {60619, 65534}, {10465, 11463}, 60619, {0, 65535}, true},
        {"every other number only, round the numbers twice: the most ranges a peer can make", 0, {{1, 65546, 2}},
         8191, 8191, {49174, 49174}, {18, 18}, 49174, {19, 49175}, true},
        // clang-format on
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReliableQueue client;
        ReliableQueue inTurn(ReliableQueue::SendTimes::NotKept, ReliableQueue::Asking::InTurn);
        // The one line either logs: what it lost out of reach.
        client.log = inTurn.log = [&](const std::string& line)
        { EXPECT_TRUE(c.lost && line.find("out of reach") != std::string::npos) << line; };
        const auto receive = [&](std::uint16_t seq)
        {
            const bool dropped = client.CheckReceive(Received(seq), 1.0);
            EXPECT_EQ(inTurn.CheckReceive(Received(seq), 1.0), dropped) << seq;
            return dropped;
        };
        for (std::uint16_t s = 1; s <= c.start && s != 0; ++s)
            ASSERT_FALSE(receive(s));
        for (const Run& run : c.come)
            for (int i = 0; i < run.count; ++i)
                ASSERT_FALSE(receive(static_cast<std::uint16_t>(run.first + i * run.step))) << i;
        for (const std::uint16_t seq : c.again)
            EXPECT_TRUE(receive(seq)) << seq;
        for (const ReliableQueue* q : {&client, &inTurn})
        {
            EXPECT_EQ(q->SyncError(), c.lost);
            EXPECT_EQ(q->MissingCount(), c.count);
            const auto ranges = q->MissingRanges();
            ASSERT_EQ(ranges.size(), c.ranges);
            EXPECT_EQ(ranges.front(), c.furthest);
            EXPECT_EQ(ranges.back(), c.nearest);
            std::size_t count = 0;
            for (const auto& [first, last] : ranges)
                count += static_cast<std::uint16_t>(last - first) + 1u;
            EXPECT_EQ(count, c.count);
        }
        for (ReliableQueue* q : {&client, &inTurn})
        {
            QRXSeriC::MessageHeader out{CSPing};
            q->Stamp(out, 1.0);
            const std::uint16_t lastOk = out.mrqlastokseq;
            const int resend = out.mrqreqresend;
            EXPECT_EQ(lastOk, static_cast<std::uint16_t>(c.asked - 1));
            EXPECT_EQ(resend, 1);
        }
    }
}

namespace
{
// The numbers missing, one by one: each skipped is noted, each late one taken out, and
// one Capacity - 1 behind the newest let go (it could only come as a sync error).
struct MissingOneByOne
{
    std::set<std::uint16_t> numbers;
    std::uint16_t newest = 0;
    // How many were let go out of reach.
    std::size_t lost = 0;
    void Receive(std::uint16_t seq)
    {
        if (!SequenceAhead(seq, newest))
        {
            numbers.erase(seq);
            return;
        }
        for (auto s = static_cast<std::uint16_t>(newest + 1); s != seq; ++s)
            numbers.insert(s);
        // Each step forward leaves one number Capacity - 1 behind.
        for (auto s = static_cast<std::uint16_t>(newest + 1); s != static_cast<std::uint16_t>(seq + 1); ++s)
            lost += numbers.erase(static_cast<std::uint16_t>(s - (ReliableQueue::Capacity - 1)));
        newest = seq;
    }
    // The one furthest behind the newest, found by walking them all.
    std::optional<std::uint16_t> Furthest() const
    {
        std::optional<std::uint16_t> furthest;
        for (const std::uint16_t m : numbers)
            if (!furthest ||
                static_cast<std::uint16_t>(newest - m) > static_cast<std::uint16_t>(newest - *furthest))
                furthest = m;
        return furthest;
    }
};
} // namespace

TEST(ReliableQueueGaps, AsksAcrossWrapsJumpsAndLetGoes)
{
    // Numbers come in jumps and late ones fill some gaps, round the numbers twice, to a
    // queue of each rule. Both miss what is noted one number at a time, and every number
    // missing can still come; one let go out of reach is a sync error of both. The
    // client's stamps ask for what walking the missing numbers finds, also once gaps are
    // let go; in turn, a stamp asks for a number missing at least two places behind, and
    // over the stamps of a while, for every such number that stays missing (in passes).
    const struct
    {
        const char* what;
        std::uint32_t seed;
        int longestJump;
        double fills; // late ones after each jump, on average
    } cases[] = {
        {"a few gaps, filled late or let go", 4, 2, 0.4},
        {"short jumps, most gaps filled", 1, 8, 3.6},
        {"longer jumps: gaps let go", 2, 300, 0.5},
        {"jumps of up to the capacity", 3, static_cast<int>(ReliableQueue::Capacity) - 1, 0.5},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::mt19937 random(c.seed);
        std::string lines;
        ReliableQueue client;
        ReliableQueue inTurn(ReliableQueue::SendTimes::NotKept, ReliableQueue::Asking::InTurn);
        client.log = inTurn.log = [&lines](const std::string& line) { lines += line + "\n"; };
        MissingOneByOne missing;
        // In turn: the numbers missing long enough to be asked for, and those asked for
        // since.
        std::set<std::uint16_t> toAsk, askedSince;
        std::uint16_t next = 1;
        double now = 0.0;
        int step = 0;
        for (std::uint64_t sent = 0; sent < 2 * 65536 + 1000; now += 0.01, ++step)
        {
            const int jump = std::uniform_int_distribution<int>(1, c.longestJump)(random);
            next = static_cast<std::uint16_t>(next + jump - 1);
            sent += static_cast<std::uint64_t>(jump);
            missing.Receive(next);
            ASSERT_FALSE(client.CheckReceive(Received(next), now));
            ASSERT_FALSE(inTurn.CheckReceive(Received(next++), now));
            for (int fill = std::poisson_distribution<int>(c.fills)(random); fill > 0; --fill)
            {
                if (missing.numbers.empty()) break;
                auto late = missing.numbers.lower_bound(static_cast<std::uint16_t>(random()));
                if (late == missing.numbers.end()) late = missing.numbers.begin();
                const std::uint16_t number = *late;
                ASSERT_FALSE(inTurn.CheckReceive(Received(number), now));
                ASSERT_FALSE(client.CheckReceive(Received(number), now));
                missing.Receive(number);
            }
            ASSERT_EQ(client.MissingCount(), missing.numbers.size());
            ASSERT_EQ(inTurn.MissingCount(), missing.numbers.size());
            if (step % 64 == 0)
            {
                ASSERT_EQ(MissingSet(client), missing.numbers);
                ASSERT_EQ(MissingSet(inTurn), missing.numbers);
            }
            QRXSeriC::MessageHeader out{CSPing};
            client.Stamp(out, now);
            std::uint16_t lastOk = out.mrqlastokseq;
            int resend = out.mrqreqresend;
            if (const std::optional<std::uint16_t> furthest = missing.Furthest())
            {
                ASSERT_EQ(lastOk, static_cast<std::uint16_t>(*furthest - 1))
                    << "newest " << client.NewestReceived();
                ASSERT_EQ(resend,
                          static_cast<std::uint16_t>(client.NewestReceived() - *furthest) >= 2 ? 1 : 0);
            }
            else
            {
                ASSERT_EQ(resend, 0);
            }
            inTurn.Stamp(out, now);
            lastOk = out.mrqlastokseq;
            resend = out.mrqreqresend;
            // Each number missing at the last check and still missing was asked for since
            // (a pass takes a stamp a number, and the queue stamps many a check).
            if (step % 4096 == 0)
            {
                for (const std::uint16_t number : toAsk)
                {
                    if (missing.numbers.contains(number) && missing.numbers.size() < 500)
                    {
                        ASSERT_TRUE(askedSince.contains(number)) << number;
                    }
                }
                toAsk = missing.numbers;
                askedSince.clear();
            }
            if (resend == 0) continue;
            const auto wanted = static_cast<std::uint16_t>(lastOk + 1);
            ASSERT_TRUE(missing.numbers.contains(wanted)) << wanted;
            ASSERT_GE(static_cast<std::uint16_t>(inTurn.NewestReceived() - wanted), 2);
            askedSince.insert(wanted);
        }
        EXPECT_EQ(client.SyncError(), missing.lost > 0) << lines.substr(0, 500);
        EXPECT_EQ(inTurn.SyncError(), missing.lost > 0) << lines.substr(0, 500);
    }
}
