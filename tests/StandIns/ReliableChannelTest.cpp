// One player's reliable channel at the game server: what it keeps and lets go, what it
// sends again as asked and unasked (and which of those count as the player asking), a
// stale request, the window of relayed positions that follows what the player
// acknowledges, and the socket's drops. The player's datagrams are headers made by hand,
// as the client stamps them (ReliableChannelJudgingTest: what it asks and when it is late).

#include "ReliableChannelFixture.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

TEST_F(ReliableChannelTest, WhatIsSentIsKeptUntilAcknowledgedWithinItsBounds)
{
    // The answer was number 1: the first datagram kept is 2.
    for (int i = 0; i < 10; ++i)
        ASSERT_NE(Keep(100), nullptr);
    EXPECT_EQ(m_channel.KeptCount(), 10u);
    const std::size_t each = m_channel.KeptBytes() / 10;
    EXPECT_EQ(each, sizeof(QRXSeriC::MPosition) + 100 + DatagramTagSize + KeptDatagramOverhead);
    EXPECT_FALSE(Hear(6));
    EXPECT_EQ(m_channel.KeptCount(), 5u);
    EXPECT_EQ(m_channel.KeptBytes(), 5 * each);
    EXPECT_FALSE(m_channel.Failed());

    struct Case
    {
        const char* what;
        std::function<void(ReliableChannelTest&)> run;
        std::string failure;
    };
    const Case cases[] = {
        {"acknowledges a number never sent", [](ReliableChannelTest& t) { t.Hear(40); },
         "acknowledges mrqseq:40, never sent"},
        {"acknowledges nothing while more than the bound is sent",
         [](ReliableChannelTest& t)
         {
             while (t.Keep(MaximumDatagramSize - sizeof(QRXSeriC::MPosition) - DatagramTagSize))
                 ;
         },
         "bytes in"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReliableChannel fresh(Id, Key, m_now, 0.05);
        std::swap(m_channel, fresh);
        m_sequence = 1;
        m_channel.Open(m_now, {}, m_now);
        Keep();
        c.run(*this);
        EXPECT_TRUE(m_channel.Failed());
        EXPECT_NE(m_channel.Failure().find(c.failure), std::string::npos) << m_channel.Failure();
        EXPECT_EQ(Keep(), nullptr);
        EXPECT_LE(m_channel.KeptBytes(), MaxUnacknowledgedBytes + MaximumDatagramSize + KeptDatagramOverhead);
    }
}

TEST_F(ReliableChannelTest, OnlyWhatThePlayerAsksForCountsAsItAsking)
{
    // Datagrams 2 to 5 went; the player misses 2 and asks for it, each frame, for 0.8 s:
    // 2 goes as asked, at most 30 times a second; 3 to 5, overdue meanwhile, go unasked,
    // waiting twice as long each time.
    for (int i = 0; i < 4; ++i)
        Keep();
    int asked = 0;
    std::map<std::uint16_t, int> unasked;
    for (int frame = 0; frame < 48; ++frame)
    {
        m_now += 1.0 / 60.0;
        Hear(1, true);
        for (const std::uint16_t number : Resent())
            number == 2 ? ++asked : ++unasked[number];
    }
    EXPECT_GE(asked, 15);
    EXPECT_LE(asked, 25);
    for (const std::uint16_t number : {3, 4, 5})
    {
        EXPECT_GE(unasked[number], 2) << number;
        EXPECT_LE(unasked[number], 4) << number;
    }
    // 2 came; now it asks for 3, sent unasked a few times already: 3 goes as asked, and
    // again only once a datagram of the player's asks again.
    m_now += 1.0 / 30.0 + 0.001;
    Hear(2, true);
    const SharedDatagram again = m_channel.TakeResend(m_now);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::uint16_t{HeaderOf(*again).mrqseq}, 3);
    m_now += 1.0;
    EXPECT_EQ(m_channel.TakeResend(m_now), nullptr);
    Hear(2, true);
    EXPECT_NE(m_channel.TakeResend(m_now), nullptr);
}

TEST_F(ReliableChannelTest, TheAskBoundHoldsOnlyAPlayerThatAsksOnOnceItsResendsCouldHaveCome)
{
    // The player misses 2 and sends a datagram every `every` seconds over a link of round
    // trip `roundTrip`; the server ticks 120 times a second. An honest player asks until a
    // resend reaches it, then acknowledges it; one that stalls asks once, then sends
    // nothing for 1.5 s and then acknowledges what came meanwhile; a hostile one asks on
    // whatever comes. A resend counts as asked when the player asks on once the last that
    // counted could have reached it and its answer come back.
    enum class Player
    {
        Honest,
        Stalls,
        Hostile,
        // Asks in every other datagram, whatever comes.
        Alternates,
    };
    struct Case
    {
        const char* what;
        double roundTrip;
        double every;
        Player player;
        bool fails;
        // The resends of 2, and how long the player plays (until the channel fails).
        int atLeast;
        int atMost;
        double seconds = 10.0;
    };
    // A hostile player that asks in each datagram has a resend counted about once in
    // OverdueAfter and a tick (and a datagram of its): 2 ms away, each, or one in two when
    // the server's resends come late after its asks; 50 ms away, one in three or four.
    const Case cases[] = {
        {"asks in each datagram at 60 a second, 2 ms away", 0.002, 1.0 / 60.0, Player::Hostile, true,
         MaxResendsOfOne, 40, 1.4},
        {"asks 600 times a second, 2 ms away", 0.002, 1.0 / 600.0, Player::Hostile, true, MaxResendsOfOne,
         MaxResendsOfOne, 1.1},
        {"asks in every other datagram at 60 a second, 2 ms away", 0.002, 1.0 / 60.0, Player::Alternates,
         true, MaxResendsOfOne, 2 * MaxResendsOfOne, 2.0},
        {"asks in each datagram at 60 a second, 50 ms away", 0.05, 1.0 / 60.0, Player::Hostile, true,
         3 * MaxResendsOfOne, 4 * MaxResendsOfOne, 4.1},
        // Each ask counts once a round trip and a half: the lag limit (and three round
        // trips) ends it first.
        {"asks in each datagram at 60 a second, 1 s away", 1.0, 1.0 / 60.0, Player::Hostile, false, 150, 180,
         ReliableQueue::LagLimitSeconds + LagRoundTrips + 0.05},
        {"asks until a resend comes, 1 s away", 1.0, 1.0 / 60.0, Player::Honest, false, 28, 34},
        {"asks until a resend comes, 50 ms away", 0.05, 1.0 / 60.0, Player::Honest, false, 1, 3},
        {"asks until a resend comes, 2 ms away, at 600 a second", 0.002, 1.0 / 600.0, Player::Honest, false,
         1, 1},
        {"asks once, then stalls 1.5 s, 300 ms away", 0.6, 1.0 / 60.0, Player::Stalls, false, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_now = 10.0;
        ReliableChannel fresh(Id, Key, m_now, c.roundTrip);
        std::swap(m_channel, fresh);
        m_sequence = 1;
        m_channel.Open(m_now, {}, m_now);
        Keep();
        Keep();
        const double start = m_now;
        // When the resends of 2 went; the player's next datagram is read at `next`.
        std::vector<double> resends;
        double next = m_now + c.roundTrip / 2;
        bool done = false;
        // The server's ticks come a little later than 120 a second.
        for (double tick = m_now; tick < start + c.seconds && !m_channel.Failed() && !done;
             tick += 1.0 / 120.0 + 0.0001)
        {
            for (; next <= tick && !done; next += c.every)
            {
                m_now = next;
                // It has a resend that went a round trip before its datagram is read.
                const bool hostile = c.player == Player::Hostile || c.player == Player::Alternates;
                done = !hostile && std::any_of(resends.begin(), resends.end(),
                                               [&](double at) { return at <= m_now - c.roundTrip; });
                Hear(done ? 2 : 1, !done && (c.player != Player::Alternates || m_sequence % 2 == 0));
                if (c.player == Player::Stalls && next < start + 1.5) next = start + 1.5 - c.every;
            }
            m_now = tick;
            if (m_channel.TakeResend(m_now)) resends.push_back(m_now);
        }
        EXPECT_EQ(m_channel.Failed(), c.fails) << m_channel.Failure();
        EXPECT_GE(static_cast<int>(resends.size()), c.atLeast);
        EXPECT_LE(static_cast<int>(resends.size()), c.atMost);
        if (c.fails)
        {
            EXPECT_EQ(m_channel.Failure(),
                      fmt::format("asks for mrqseq:2 again after {} resends", MaxResendsOfOne));
        }
        else
        {
            // One that asks on is late by then; an honest one acknowledged it.
            EXPECT_EQ(m_channel.Lagging(m_now, m_now).empty(),
                      c.player == Player::Honest || c.player == Player::Stalls);
        }
    }
}

TEST_F(ReliableChannelTest, ARequestBehindWhatWasAcknowledgedSinceAsksForNothing)
{
    for (int i = 0; i < 10; ++i)
        Keep();
    m_now += 1.0;
    // The player acknowledged up to 6 with its datagram 3; then its datagram 2, sent
    // earlier and late, asks for 4.
    m_channel.Receive({CSPing, Id, 3, 0, 6}, m_now);
    m_channel.Receive({CSPing, Id, 2, 1, 3}, m_now);
    m_sequence = 3;
    // Asking nothing, it is sent again only the newest, overdue: a loss at the tail, which
    // it could not ask for, then shows.
    EXPECT_EQ(Resent(), (std::vector<std::uint16_t>{11}));
    // A request of now asks for 7: it goes, and what is overdue after it too (not the
    // newest, which just went).
    Hear(6, true);
    EXPECT_EQ(Resent(), (std::vector<std::uint16_t>{7, 8, 9, 10}));
    // A player that asks nothing is sent again only the newest, however overdue the rest.
    m_now += 1.0;
    Hear(6);
    EXPECT_EQ(Resent(), (std::vector<std::uint16_t>{11}));
    EXPECT_TRUE(Resent().empty());
}

TEST_F(ReliableChannelTest, WhatGoesAgainAsksAndAcknowledgesWhatTheServerDoesNow)
{
    // Datagrams 2 to 4 went; the player's datagrams 2, 3 and 6 came (4 and 5 lost), each
    // asking for 2. A second later the first datagram made acknowledges the newest, 6
    // (the player times its lag from what it is told), asking nothing; then the server asks
    // for 4 in each that goes, new or again (2 as asked, 3 and 4 overdue), signed anew:
    // the client reads what is asked from the last datagram it reads in a frame, repeats
    // too.
    for (int i = 0; i < 3; ++i)
        Keep();
    for (const std::uint16_t number : {2, 3, 6})
        m_channel.Receive({CSPing, Id, number, 1, 1}, m_now);
    m_now += 1.0;
    std::vector<SharedDatagram> sent{Keep(), Keep()};
    const std::size_t kept = m_channel.KeptBytes();
    if (SharedDatagram again = m_channel.TakeResend(m_now)) sent.push_back(again);
    m_channel.ResendOverdue(m_now, [&](const SharedDatagram& again) { sent.push_back(again); });
    std::vector<std::uint16_t> numbers;
    for (const SharedDatagram& datagram : sent)
    {
        const QRXSeriC::MessageHeader header = HeaderOf(*datagram);
        numbers.push_back(header.mrqseq);
        EXPECT_EQ(CheckDatagram(*datagram, Key), DatagramCheck::Ok);
        const std::uint16_t lastOk = header.mrqlastokseq;
        const int resend = header.mrqreqresend;
        const bool first = datagram == sent.front();
        EXPECT_EQ(lastOk, first ? 6 : 3);
        EXPECT_EQ(resend, first ? 0 : 1);
    }
    EXPECT_EQ(numbers, (std::vector<std::uint16_t>{5, 6, 2, 3, 4}));
    EXPECT_EQ(m_channel.KeptBytes(), kept);
    // 4 and 5 came late; nothing is asked: what goes again as overdue (3 to 6; 2 is asked
    // for) acknowledges the newest, 7, signed anew once.
    for (const std::uint16_t number : {4, 5})
        m_channel.Receive({CSPing, Id, number, 1, 1}, m_now);
    m_now += 1.0;
    m_channel.Receive({CSPing, Id, 7, 1, 1}, m_now);
    std::vector<SharedDatagram> again;
    for (int round = 0; round < 2; ++round, m_now += 2.0)
        m_channel.ResendOverdue(m_now, [&](const SharedDatagram& d) { again.push_back(d); });
    ASSERT_EQ(again.size(), 8u);
    for (std::size_t n = 0; n < again.size(); ++n)
    {
        const QRXSeriC::MessageHeader header = HeaderOf(*again[n]);
        const std::uint16_t lastOk = header.mrqlastokseq;
        EXPECT_EQ(lastOk, 7);
        EXPECT_EQ(header.mrqreqresend, 0);
        if (n >= 4)
        {
            EXPECT_EQ(again[n], again[n - 4]);
        }
    }
    EXPECT_FALSE(m_channel.Failed());
}

TEST_F(ReliableChannelTest, APlayerBackFromAPauseCatchesUpOldestFirstAFramesWorthAtATime)
{
    // 300 datagrams went (2 to 301) while the player paused a second; back, it has
    // received 1 and asks for 2. What goes again goes oldest first, a frame's worth at a
    // time (what its socket holds between two reads), each once.
    for (int i = 0; i < 300; ++i)
        Keep();
    m_now += 1.0;
    Hear(1, true);
    const std::vector<std::uint16_t> first = Resent();
    ASSERT_EQ(first.size(), 1 + static_cast<std::size_t>(AgainPerFrame));
    EXPECT_EQ(first.front(), 2);
    std::vector<std::uint16_t> overdue(first.begin() + 1, first.end());
    for (int frame = 0; frame < 8; ++frame)
    {
        m_now += ClientFrameSeconds;
        const std::vector<std::uint16_t> more = Resent();
        EXPECT_LE(more.size(), static_cast<std::size_t>(AgainPerFrame));
        overdue.insert(overdue.end(), more.begin(), more.end());
    }
    std::vector<std::uint16_t> each;
    for (std::uint16_t number = 3; number <= 301; ++number)
        each.push_back(number);
    EXPECT_EQ(overdue, each);
    // It sends nothing more for 10 s: each waits twice as long at each further resend,
    // and what goes again as overdue in all stays within twice what is new to it (and a
    // frame's worth): 3 goes again once more at least.
    int copies = 0;
    std::size_t overdueInAll = overdue.size();
    for (const double end = m_now + 10.0; m_now < end; m_now += ClientFrameSeconds)
    {
        const std::vector<std::uint16_t> more = Resent();
        copies += static_cast<int>(std::count(more.begin(), more.end(), std::uint16_t{3}));
        overdueInAll += more.size() - static_cast<std::size_t>(!more.empty() && more.front() == 2);
    }
    EXPECT_GE(copies, 1);
    EXPECT_LE(overdueInAll, 2 * 300 + static_cast<std::size_t>(AgainPerFrame));
    // Heard again, it acknowledges up to 150: the waits start over, and what it has not
    // acknowledged goes again at once, asked (151) and overdue, a frame's worth.
    Hear(150, true);
    const std::vector<std::uint16_t> after = Resent();
    ASSERT_EQ(after.size(), 1 + static_cast<std::size_t>(AgainPerFrame));
    EXPECT_EQ(after.front(), 151);
    EXPECT_EQ(after[1], 152);
    EXPECT_FALSE(m_channel.Failed());
}

TEST_F(ReliableChannelTest, APlayerThatAsksOnWithoutPausingIsNotSentEverythingAgainEachRoundTrip)
{
    // 600 positions a second to a player 0.3 s away that asks in every frame while it
    // acknowledges what went a round trip before (a far, lossy link), its round trip first
    // measured as 2 ms: what goes again waits longer each time, the measure finds the
    // round trip, and what goes again stays a small part of what goes.
    ReliableChannel channel{Id, Key, m_now, 0.002};
    channel.Open(m_now, {}, m_now);
    std::vector<std::pair<std::uint16_t, double>> went;
    std::uint16_t sequence = 1;
    std::size_t next = 0, kept = 0, copies = 0;
    const double start = m_now;
    for (int tick = 0; tick < 120 * 10; ++tick)
    {
        const double now = start + tick / 120.0;
        for (int i = 0; i < 5; ++i)
        {
            QRXSeriC::MPosition m;
            m.header.mtype = SCPos;
            if (const SharedDatagram d = channel.Keep(m, {}, now))
            {
                went.emplace_back(HeaderOf(*d).mrqseq, now);
                ++kept;
            }
        }
        if (tick % 2 == 0)
        {
            while (next < went.size() && now - went[next].second >= 0.3)
                ++next;
            const std::uint16_t acknowledged = next > 0 ? went[next - 1].first : 1;
            channel.Receive({CSPing, Id, ++sequence, 1, acknowledged}, now);
        }
        if (channel.TakeResend(now)) ++copies;
        channel.ResendOverdue(now, [&](const SharedDatagram&) { ++copies; });
    }
    EXPECT_FALSE(channel.Failed()) << channel.Failure();
    EXPECT_GT(kept, 5000u);
    EXPECT_LT(copies, kept / 4);
    EXPECT_GT(channel.RoundTrip(), 0.25);
}

TEST_F(ReliableChannelTest, ACopyLostInADownlinkOutageIsFollowedByOneInTime)
{
    // A player 60 frames a second that asks for 2 in each frame and acknowledges nothing
    // more: 3 goes again as overdue, waiting longer each time. Whenever a downlink outage
    // of 2 s begins, the copies in it lost, one goes after it early enough to be
    // acknowledged a round trip later within the lag limit, near and far (unless it ends
    // within a first wait of that time); and 3 is not sent again every frame.
    for (const double roundTrip : {0.1, 0.3, 0.6})
    {
        double now = 10.0;
        ReliableChannel channel{Id, Key, now, roundTrip};
        channel.Open(now, {}, now);
        QRXSeriC::MPosition m;
        m.header.mtype = SCPos;
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(channel.Keep(m, {}, now), nullptr);
        const double start = now;
        const double late = ReliableQueue::LagLimitSeconds + LagRoundTrips * roundTrip;
        const double lastInTime = late - roundTrip - ClientFrameSeconds;
        std::vector<double> copies;
        std::uint16_t sequence = 1;
        int frames = 0;
        for (int frame = 1; (now = start + frame / 60.0) - start < lastInTime; ++frame, ++frames)
        {
            channel.Receive({CSPing, Id, ++sequence, 1, 1}, now);
            channel.TakeResend(now);
            channel.ResendOverdue(now,
                                  [&](const SharedDatagram& d)
                                  {
                                      if (HeaderOf(*d).mrqseq == 3) copies.push_back(now - start);
                                  });
        }
        EXPECT_FALSE(channel.Failed()) << channel.Failure();
        // An outage ending within the first wait of the end has no copy after it in time.
        const double overdue = 1.5 * roundTrip + ClientFrameSeconds;
        for (const double outage : {0.0, 0.3, 0.6, 0.9})
        {
            if (outage + 2.0 + overdue > lastInTime) continue;
            EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [&](double at) { return at >= outage + 2.0; }))
                << fmt::format("a round trip of {} s, the outage from {} s: copies at {}", roundTrip, outage,
                               fmt::join(copies, ", "));
        }
        EXPECT_LE(copies.size() * 10, static_cast<std::size_t>(frames));
    }
}

TEST_F(ReliableChannelTest, APlayerPingingNowAndThenWithoutAcknowledgingIsSentAgainTwiceWhatIsNewAtMost)
{
    // 75 new datagrams a second to a player that pings every 0.3 s (each time heard again
    // after a pause), asking for 2 and acknowledging nothing new, for 6 s: what goes
    // again as overdue stays within twice what is new (and a frame's worth), however
    // often its waits start over; as asked, one a ping.
    std::size_t fresh = 0, overdue = 0, asked = 0;
    const double start = m_now;
    for (int tick = 0; tick < 120 * 6; ++tick)
    {
        m_now = start + tick / 120.0;
        if (tick % 8 == 0)
        {
            for (int i = 0; i < 5; ++i)
                fresh += Keep() != nullptr;
        }
        if (tick % 36 == 0) Hear(1, true);
        if (m_channel.TakeResend(m_now)) ++asked;
        m_channel.ResendOverdue(m_now, [&](const SharedDatagram&) { ++overdue; });
    }
    EXPECT_FALSE(m_channel.Failed()) << m_channel.Failure();
    EXPECT_EQ(fresh, 450u);
    EXPECT_LE(overdue, 2 * fresh + static_cast<std::size_t>(AgainPerFrame));
    EXPECT_GT(overdue, fresh / 2);
    EXPECT_LE(asked, 20u);
}

TEST_F(ReliableChannelTest, TheWindowOfPositionsFollowsWhatThePlayerAcknowledges)
{
    // Each frame the server sends `perFrame` datagrams of 1,000 bytes; the player
    // acknowledges what went `lag` frames before.
    struct Case
    {
        const char* what;
        int perFrame;
        int lag;
        std::size_t atLeast;
        std::size_t atMost;
    };
    const std::size_t datagram = sizeof(QRXSeriC::MPosition) + 1000 + DatagramTagSize + KeptDatagramOverhead;
    const auto window = [&](double rate, double roundTrip)
    {
        return static_cast<std::size_t>(
            rate * std::max(WindowGain * (roundTrip + ClientFrameSeconds), WindowStallSeconds));
    };
    const Case cases[] = {
        {"nothing acknowledged: the floor", 0, 0, WindowFloor, WindowFloor},
        {"a little, quickly: the floor", 1, 1, WindowFloor, WindowFloor},
        // 280 kB a second: what it acknowledges in WindowStallSeconds, about 140 kB.
        {"much over a link of 0.1 s", 4, 6, window(0.97 * 4 * 60 * datagram, 0.1),
         window(1.03 * 4 * 60 * datagram, 0.1)},
        // The same over a round trip of 0.3 s: four round trips of it, about 350 kB.
        {"much over a link of 0.3 s", 4, 18, window(0.97 * 4 * 60 * datagram, 0.3),
         window(1.03 * 4 * 60 * datagram, 0.3)},
        {"more than the cap", 20, 6, WindowCap, WindowCap},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReliableChannel fresh(Id, Key, m_now, 0.05);
        std::swap(m_channel, fresh);
        m_sequence = 1;
        m_channel.Open(m_now, {}, m_now);
        EXPECT_EQ(m_channel.Window(), WindowFloor);
        std::vector<std::uint16_t> lastOfFrame;
        for (int frame = 0; frame < 120; ++frame)
        {
            m_now += 1.0 / 60.0;
            SharedDatagram last;
            for (int i = 0; i < c.perFrame; ++i)
                last = Keep(1000);
            lastOfFrame.push_back(last ? HeaderOf(*last).mrqseq : std::uint16_t{1});
            if (frame >= c.lag && c.perFrame > 0) Hear(lastOfFrame[static_cast<std::size_t>(frame - c.lag)]);
        }
        EXPECT_GE(m_channel.Window(), c.atLeast);
        EXPECT_LE(m_channel.Window(), c.atMost);
        // A position goes while it fits the window with what is kept.
        EXPECT_FALSE(m_channel.Room(m_channel.Window()));
        if (c.perFrame == 0)
        {
            EXPECT_TRUE(m_channel.Room(m_channel.Window() - KeptDatagramOverhead));
        }
    }
}

TEST_F(ReliableChannelTest, NumbersTheSocketDroppedBetweenThePlayersDatagramsAreNotItsMissing)
{
    // Each step: the player's next datagram skips `skip` numbers and came when the owner's
    // socket had dropped `drops` datagrams in all, or `fill` of the numbers it skipped
    // come late (when it had dropped `drops`); then `own` of its missing numbers are its
    // own of `missing` noted.
    struct Step
    {
        int skip;
        std::uint64_t drops;
        int fill;
        std::size_t own;
        std::size_t missing;
    };
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a gap of its own", {{500, 0, 0, 500, 500}}},
        {"a gap the socket's drops between explain", {{2000, 2000, 0, 0, 2000}}},
        {"a gap beyond them", {{2000, 500, 0, 1500, 2000}}},
        {"drops before its last datagram", {{0, 1000, 0, 0, 0}, {2000, 1000, 0, 2000, 2000}}},
        {"numbers filled late count off its own first",
         {{100, 0, 0, 100, 100}, {100, 100, 0, 100, 200}, {0, 100, 50, 50, 150}, {0, 100, 100, 0, 50}}},
        {"a late datagram ends no gap between its newest",
         {{100, 0, 0, 100, 100}, {0, 5000, 1, 99, 99}, {100, 5000, 0, 99, 199}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReliableChannel fresh(Id, Key, m_now, 0.05);
        std::swap(m_channel, fresh);
        m_sequence = 1;
        m_channel.Open(m_now, {}, m_now);
        std::vector<std::uint16_t> skipped;
        std::uint64_t newestDrops = 0;
        for (const Step& step : c.steps)
        {
            for (int i = 0; i < step.fill; ++i)
            {
                m_channel.Receive({CSPing, Id, skipped.front(), 0, 1}, m_now, step.drops);
                skipped.erase(skipped.begin());
            }
            if (step.fill == 0)
            {
                for (int i = 0; i < step.skip; ++i)
                    skipped.push_back(++m_sequence);
                const QRXSeriC::MessageHeader header{CSPing, Id, ++m_sequence, 0, 1};
                const std::size_t own = m_channel.OwnMissingAfter(header, step.drops);
                m_channel.Receive(header, m_now, step.drops);
                EXPECT_EQ(own, step.own);
                newestDrops = step.drops;
            }
            // Judged as of now: what the next datagram, skipping nothing, would leave.
            const QRXSeriC::MessageHeader next{CSPing, Id, static_cast<std::uint16_t>(m_sequence + 1), 0, 1};
            EXPECT_EQ(m_channel.OwnMissingAfter(next, newestDrops), step.own);
            EXPECT_EQ(m_channel.MissingCount(), step.missing);
        }
    }

    // A login: pings 2 and 5 noted while it proved itself, its proof numbered 303, the
    // socket's drops 1,000 when the login came and 1,200 at the proof: of the 299
    // numbers missing, 200 are the socket's.
    ReliableChannel fresh(Id, Key, m_now, 0.05);
    std::swap(m_channel, fresh);
    const std::uint16_t pings[] = {2, 5};
    m_channel.Open(m_now, pings, m_now);
    m_channel.DropsAtLogin(1000);
    const QRXSeriC::MessageHeader proof{CSPing, Id, 303, 0, 1};
    EXPECT_EQ(m_channel.OwnMissingAfter(proof, 1200), 99u);
    m_channel.Receive(proof, m_now, 1200);
    EXPECT_EQ(m_channel.MissingCount(), 299u);
    EXPECT_EQ(m_channel.OwnMissingAfter({CSPing, Id, 304, 0, 1}, 1200), 99u);
}
