// The reliable queue: what it asks for after gaps (by the client's rule and in turn), what
// it drops, wrap-around, where a received number stands in the peer's numbering, the
// pacing of resends and the watchdog's reasons. What it misses, against walking the
// numbers one by one: ReliableQueueGapsTest.cpp.

#include "Core/Log.h"
#include "Network/ReliableQueue.h"
#include "tests/Network/ReliableQueueSupport.h"
#include "tests/TempFolder.h"

#include <fstream>
#include <optional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace
{
SharedDatagram Datagram(std::uint8_t tag)
{
    return std::make_shared<std::vector<std::uint8_t>>(1, tag);
}

// Stamps and remembers one outgoing message.
QRXSeriC::MessageHeader Sent(ReliableQueue& q, double now)
{
    QRXSeriC::MessageHeader h{CSPing};
    q.Stamp(h, now);
    q.Remember(Datagram(static_cast<std::uint8_t>(h.mrqseq)));
    return h;
}

class ReliableQueueTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(OpenLogFile(m_folder.Path() / "queue.log")); }
    void TearDown() override { LogFile.close(); }
    std::string Log() const
    {
        std::ifstream in(m_folder.Path() / "queue.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    TempFolder m_folder{"qrx-queue-"};
};
} // namespace

TEST_F(ReliableQueueTest, ReceiveTable)
{
    struct Step
    {
        std::uint16_t seq;
        bool dropped;
        std::set<std::uint16_t> missing;
        std::uint16_t stampedLastOk;
        std::uint8_t stampedResend;
        std::int64_t place; // of seq in the peer's numbering, wraps unwound
    };
    const struct
    {
        const char* what;
        std::uint16_t start; // newest received before the steps (by receiving it)
        std::vector<Step> steps;
    } cases[] = {
        {"1, 2, 4, 5 then the late 3",
         0,
         {{1, false, {}, 1, 0, 1},
          {2, false, {}, 2, 0, 2},
          {4, false, {3}, 2, 0, 4},
          {5, false, {3}, 2, 1, 5},
          {2, true, {3}, 2, 1, 2},
          {3, false, {}, 3, 0, 3}}},
        {"repeats of the newest and of older ones", 0, {{1, false, {}, 1, 0, 1}, {1, true, {}, 1, 0, 1}}},
        {"wrap past 65535",
         65534,
         {{65535, false, {}, 65535, 0, 65535}, {0, false, {}, 0, 0, 65536}, {2, false, {1}, 0, 0, 65538}}},
        {"gap across the wrap",
         65533,
         {{1, false, {65534, 65535, 0}, 65533, 1, 65537}, {65534, false, {65535, 0}, 65534, 1, 65534}}},

    };
    for (const auto& c : cases)
    {
        ReliableQueue q;
        for (std::uint16_t s = 1; s <= c.start && s != 0; ++s)
            ASSERT_FALSE(q.CheckReceive(Received(s), 1.0));
        for (const Step& step : c.steps)
        {
            EXPECT_EQ(q.CheckReceive(Received(step.seq), 2.0), step.dropped) << c.what << " seq " << step.seq;
            EXPECT_EQ(MissingSet(q), step.missing) << c.what << " seq " << step.seq;
            EXPECT_EQ(q.PlaceOf(step.seq), step.place) << c.what << " seq " << step.seq;
            QRXSeriC::MessageHeader out{CSPing};
            q.Stamp(out, 2.0);
            const std::uint16_t lastOk = out.mrqlastokseq;
            const std::uint8_t resend = out.mrqreqresend;
            EXPECT_EQ(lastOk, step.stampedLastOk) << c.what << " seq " << step.seq;
            EXPECT_EQ(resend, step.stampedResend) << c.what << " seq " << step.seq;
        }
        EXPECT_FALSE(q.SyncError()) << c.what;
    }
}

TEST_F(ReliableQueueTest, PlacesCountOnThroughEveryWrapAndStartAgainWithAFreshQueue)
{
    ReliableQueue q;
    std::int64_t place = 0;
    for (; place < 3 * 65536 + 10; ++place)
    {
        const auto seq = static_cast<std::uint16_t>(place + 1);
        ASSERT_FALSE(q.CheckReceive(Received(seq), 1.0)) << place + 1;
        ASSERT_EQ(q.PlaceOf(seq), place + 1);
    }
    // A jump, then the late ones it skipped: each at its own place.
    const auto newest = static_cast<std::uint16_t>(place + ReliableQueue::Capacity - 1);
    ASSERT_FALSE(q.CheckReceive(Received(newest), 1.0));
    EXPECT_EQ(q.PlaceOf(newest), place + ReliableQueue::Capacity - 1);
    const auto late = static_cast<std::uint16_t>(place + 1);
    ASSERT_FALSE(q.CheckReceive(Received(late), 1.0));
    EXPECT_EQ(q.PlaceOf(late), place + 1);
    EXPECT_FALSE(q.SyncError());

    q.Reset();
    ASSERT_FALSE(q.CheckReceive(Received(1), 1.0));
    EXPECT_EQ(q.PlaceOf(1), 1);
}

TEST_F(ReliableQueueTest, NothingReceivedStampsZeroAndCountsFromOne)
{
    ReliableQueue q;
    const auto first = Sent(q, 1.0);
    const int seq = first.mrqseq, lastOk = first.mrqlastokseq, resend = first.mrqreqresend;
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(lastOk, 0);
    EXPECT_EQ(resend, 0);
    const int second = Sent(q, 1.0).mrqseq;
    EXPECT_EQ(second, 2);
    ASSERT_TRUE(q.LookupSendTime(2));
    EXPECT_FALSE(q.LookupSendTime(3));
}

TEST_F(ReliableQueueTest, JumpsOfTheCapacityAreSyncErrors)
{
    ReliableQueue ahead;
    EXPECT_FALSE(ahead.CheckReceive(Received(16384), 1.0)); // accepted all the same
    EXPECT_TRUE(ahead.SyncError());
    EXPECT_NE(Log().find("E: pid:0 mrq recv sync error mh:SCPing mrqseq:1_16384 expseq:1 aheadby:16383(100.0%)"),
              std::string::npos)
        << Log();
    // A jump of 16382: 1 lies 16382 behind the newest, out of reach (coming, it would be
    // a sync error, and the peer may no longer hold it): lost, a sync error too.
    ReliableQueue outOfReach;
    EXPECT_FALSE(outOfReach.CheckReceive(Received(16383), 1.0));
    EXPECT_EQ(outOfReach.MissingCount(), 16381u);
    EXPECT_TRUE(outOfReach.SyncError());
    EXPECT_NE(
        Log().find("E: pid:0 mrq recv sync error mh:SCPing mrqseq:1_16383 expseq:1 missing:1 out of reach"),
        std::string::npos)
        << Log();
    // One less: every number missing can still come; 1 is the furthest asked for.
    ReliableQueue justInside;
    EXPECT_FALSE(justInside.CheckReceive(Received(16382), 1.0));
    EXPECT_EQ(justInside.MissingCount(), 16381u);
    EXPECT_FALSE(justInside.SyncError());
    QRXSeriC::MessageHeader asks{CSPing};
    justInside.Stamp(asks, 1.0);
    const std::uint16_t asksAfter = asks.mrqlastokseq;
    EXPECT_EQ(asksAfter, 0);
    EXPECT_FALSE(justInside.CheckReceive(Received(1), 1.0));
    EXPECT_EQ(justInside.MissingCount(), 16380u);
    EXPECT_FALSE(justInside.SyncError());

    ReliableQueue behind;
    behind.CheckReceive(Received(1), 1.0);
    EXPECT_FALSE(behind.CheckReceive(Received(static_cast<std::uint16_t>(2 - 16383)), 1.0));
    EXPECT_TRUE(behind.SyncError());
    EXPECT_NE(Log().find("behindby:16383(100.0%)"), std::string::npos);
}

TEST_F(ReliableQueueTest, AGapLeftTooFarBehindIsLostBeforeTheNumbersWrap)
{
    ReliableQueue q;
    q.CheckReceive(Received(1), 1.0);
    q.CheckReceive(Received(3), 1.0);
    ASSERT_EQ(MissingSet(q), std::set<std::uint16_t>{2});
    // 2 is never resent; the numbers go on one at a time. Once it lies Capacity - 1
    // behind the newest, coming would make it a sync error: it is let go, lost, and the
    // queue has a sync error.
    std::uint16_t seq = 4;
    for (; seq != static_cast<std::uint16_t>(1 + ReliableQueue::Capacity); ++seq)
        q.CheckReceive(Received(seq), 1.0);
    EXPECT_EQ(MissingSet(q), std::set<std::uint16_t>{2}) << "still within reach at " << seq - 1;
    EXPECT_FALSE(q.SyncError());
    q.CheckReceive(Received(seq), 1.0);
    EXPECT_EQ(q.MissingCount(), 0u) << "out of reach at " << seq;
    EXPECT_TRUE(q.SyncError());
    EXPECT_NE(Log().find("expseq:16384 missing:2 out of reach"), std::string::npos) << Log();
    QRXSeriC::MessageHeader out{CSPing};
    q.Stamp(out, 1.0);
    const std::uint16_t lastOk = out.mrqlastokseq; // copies: the header's fields are packed
    const int resend = out.mrqreqresend;
    EXPECT_EQ(lastOk, seq);
    EXPECT_EQ(resend, 0);

    // Round past the wrap to 2 again: it is the newest, and a repeat of it is dropped.
    for (++seq; seq != 3; ++seq)
        ASSERT_FALSE(q.CheckReceive(Received(seq), 1.0)) << seq;
    EXPECT_EQ(q.MissingCount(), 0u);
    EXPECT_TRUE(q.CheckReceive(Received(2), 1.0));

    // A jump lets go of every gap it carries out of reach (a sync error), and keeps those
    // within it.
    ReliableQueue jump;
    jump.CheckReceive(Received(1), 1.0);
    jump.CheckReceive(Received(4), 1.0); // misses 2 and 3
    jump.CheckReceive(Received(static_cast<std::uint16_t>(1 + ReliableQueue::Capacity)), 1.0);
    EXPECT_FALSE(MissingSet(jump).contains(2));
    EXPECT_TRUE(MissingSet(jump).contains(3));
    EXPECT_EQ(jump.MissingCount(), ReliableQueue::Capacity - 3); // 3, and 5 up to the new newest
    EXPECT_TRUE(jump.SyncError());
}

TEST_F(ReliableQueueTest, ResendsArePacedAndAnsweredBehindTheAcknowledgementToo)
{
    ReliableQueue q;
    for (int i = 0; i < 5; ++i)
        Sent(q, 1.0);
    // The peer got 1 and 2 and asks for 3.
    q.CheckReceive(Received(1, 2, 1), 2.0);
    SharedDatagram again = q.TakeResend(2.0);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0], 3);
    // Every frame asks; at most one answer per 1/30 s.
    EXPECT_FALSE(q.TakeResend(2.01));
    EXPECT_FALSE(q.TakeResend(2.0 + 1.0 / 30.0));
    EXPECT_TRUE(q.TakeResend(2.04));

    // Later the peer acknowledged 4, then asks for 3 again (it passed it over, asking in
    // turn): answered all the same, and the acknowledgement stays 4.
    q.CheckReceive(Received(2, 4, 0), 2.1);
    q.CheckReceive(Received(3, 2, 1), 2.2);
    again = q.TakeResend(3.0);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0], 3);
    EXPECT_EQ(q.PeerAcknowledged(), 4);
    EXPECT_FALSE(q.SyncError());
}

TEST_F(ReliableQueueTest, UnanswerableResendAndLostSendTimeEndTheLink)
{
    ReliableQueue q;
    for (std::size_t i = 0; i < ReliableQueue::Capacity + 10; ++i)
        Sent(q, 1.0);
    // Number 5 left both rings long ago.
    q.CheckReceive(Received(1, 4, 1), 1.5);
    EXPECT_FALSE(q.TakeResend(1.5));
    EXPECT_TRUE(q.SyncError());
    EXPECT_NE(Log().find("E: pid:0 mrq resend failed missingremseq:5 behindby:16388"), std::string::npos) << Log();
    EXPECT_NE(Log().find("sendHistory:[]"), std::string::npos);
    EXPECT_FALSE(q.CheckConnection(1.5, 0.0));
    EXPECT_NE(Log().find("E: pid:0 error finding sendTimstamp for:4, closing connection"), std::string::npos);
    EXPECT_NE(Log().find("E: pid:0 mrq sync error, closing connection"), std::string::npos);
}

TEST_F(ReliableQueueTest, WatchdogLagAndSilence)
{
    ReliableQueue q;
    Sent(q, 10.0);
    q.CheckReceive(Received(1, 1), 10.1);
    EXPECT_TRUE(q.CheckConnection(12.0, 0.0));
    // The acknowledged send is over 3 s old, and nothing came for over 3 s.
    EXPECT_FALSE(q.CheckConnection(13.5, 0.0));
    EXPECT_NE(Log().find("W: pid:0 connection lag:3.5s exceeds:3s, closing connection"), std::string::npos) << Log();
    EXPECT_NE(Log().find("I: pid:0 connection lost, no contact for 3s"), std::string::npos) << Log();
}

TEST_F(ReliableQueueTest, ResetIsAFreshQueue)
{
    ReliableQueue q;
    for (int i = 0; i < 5; ++i)
        Sent(q, 1.0);
    q.CheckReceive(Received(4, 3, 1), 1.0);
    q.CheckReceive(Received(16384 + 5), 1.0);
    ASSERT_TRUE(q.SyncError());
    q.Reset();
    EXPECT_FALSE(q.SyncError());
    EXPECT_EQ(q.MissingCount(), 0u);
    EXPECT_FALSE(q.Newest());
    EXPECT_FALSE(q.LookupSendTime(1));
    EXPECT_FALSE(q.TakeResend(5.0));
    const int seq = Sent(q, 2.0).mrqseq;
    EXPECT_EQ(seq, 1);
    EXPECT_FALSE(q.CheckReceive(Received(1), 2.0));
}

TEST_F(ReliableQueueTest, InTurnEachMissingNumberIsAskedForInPassesUntilItComes)
{
    // Each step: the numbers that come, then `stamps` datagrams stamped at `at` seconds;
    // the last of them acknowledges `lastOk` and asks for the next (`resend`) or not.
    struct Step
    {
        std::vector<std::uint16_t> come;
        double at;
        int stamps;
        std::uint16_t lastOk;
        int resend;
    };
    const double hold = ReliableQueue::AskHoldSeconds;
    const double newest = ReliableQueue::AcknowledgeNewestSeconds;
    static_assert(ReliableQueue::AskHoldDatagrams == 1);
    const struct
    {
        const char* what;
        std::vector<Step> steps;
        bool syncError = false;
    } cases[] = {
        {"3 and 6 missing: 3 until held, then 6, then 3 again in the next pass; the newest "
         "acknowledged now and then",
         {{{1, 2, 4, 5, 7, 8}, 0.0, 1, 2, 1},
          {{}, hold / 2, 1, 2, 1},
          {{}, hold, 1, 5, 1},
          {{}, 2 * hold + 0.001, 1, 2, 1},
          {{}, newest, 1, 8, 0},
          {{6}, newest + 0.01, 1, 2, 1},
          {{3}, newest + 0.01, 1, 8, 0}}},
        {"the one asked for comes: the next at once",
         {{{1, 2, 4, 5, 7, 8}, 0.0, 1, 2, 1}, {{3}, 0.01, 1, 5, 1}}},
        {"held on while the next is only overtaken, then on to it",
         {{{1, 2, 4, 5, 6, 7, 9}, 0.0, 1, 2, 1}, {{}, hold, 3, 2, 1}, {{10}, hold, 1, 7, 1}}},
        {"a number only overtaken is not asked for yet", {{{1, 2, 4}, 0.0, 1, 2, 0}, {{5}, 0.0, 1, 2, 1}}},
        {"across the wrap: a number passed over is asked for again",
         {{{65533, 65534, 0, 1, 3, 4}, 0.0, 1, 65534, 1},
          {{}, hold, 1, 1, 1},
          {{2}, hold, 1, 65534, 1},
          {{65535}, hold, 1, 4, 0}}},
        {"a gap left the capacity behind is out of reach: a sync error",
         {{{1, 3, static_cast<std::uint16_t>(2 + ReliableQueue::Capacity)}, 0.0, 1, 3, 1}},
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReliableQueue q(ReliableQueue::SendTimes::NotKept, ReliableQueue::Asking::InTurn);
        // Numbers near the wrap are reached through numbers received one by one.
        for (std::uint16_t s = 1; s < c.steps.front().come.front(); ++s)
            ASSERT_FALSE(q.CheckReceive(Received(s), 0.0));
        for (const Step& step : c.steps)
        {
            for (const std::uint16_t number : step.come)
                EXPECT_FALSE(q.CheckReceive(Received(number), step.at)) << number;
            QRXSeriC::MessageHeader out{SCPing};
            for (int i = 0; i < step.stamps; ++i)
                q.Stamp(out, step.at);
            const std::uint16_t lastOk = out.mrqlastokseq;
            const int resend = out.mrqreqresend;
            EXPECT_EQ(lastOk, step.lastOk) << "at " << step.at;
            EXPECT_EQ(resend, step.resend) << "at " << step.at;
        }
        EXPECT_EQ(q.SyncError(), c.syncError);
    }
}
