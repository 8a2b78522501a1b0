// One player's reliable channel at the game server: what it keeps and lets go, what it
// sends again as asked and unasked (and which of those count as the player asking), a
// stale request, the lag limit, and the window of relayed positions that follows what
// the player acknowledges. The player's datagrams are headers made by hand, as the
// client stamps them.

#include "StandIns/GameServer/ReliableChannel.h"
#include "Network/Dictionary.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
constexpr std::uint8_t Id = 7;
const std::vector<std::uint8_t> Key(DatagramKeySize, 0x11);

class ReliableChannelTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        m_channel.Open(m_now, {}, m_now);
    }
    // The server's next datagram to the player: a position of `payload` bytes.
    SharedDatagram Keep(std::size_t payload = 0, ReliableChannel::Kind kind = ReliableChannel::Kind::Other)
    {
        QRXSeriC::MPosition m;
        m.header.mtype = SCPos;
        const std::vector<std::uint8_t> bytes(payload, 0x5A);
        m.payloadLength = static_cast<std::uint16_t>(bytes.size());
        return m_channel.Keep(m, bytes, m_now, kind);
    }
    // The player's next datagram: it has received up to `acknowledged` without a gap, and
    // asks for the next one when `asks`.
    bool Hear(std::uint16_t acknowledged, bool asks = false)
    {
        return m_channel.Receive({CSPing, Id, ++m_sequence, static_cast<std::uint8_t>(asks), acknowledged},
                                 m_now);
    }
    // What goes again now, asked and unasked: the numbers.
    std::vector<std::uint16_t> Resent()
    {
        std::vector<std::uint16_t> numbers;
        if (const SharedDatagram again = m_channel.TakeResend(m_now))
            numbers.push_back(HeaderOf(*again).mrqseq);
        m_channel.ResendOverdue(m_now,
                                [&](const SharedDatagram& d) { numbers.push_back(HeaderOf(*d).mrqseq); });
        return numbers;
    }

    double m_now = 10.0;
    std::uint16_t m_sequence = 1;
    ReliableChannel m_channel{Id, Key, m_now, 0.05};
};
} // namespace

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

TEST_F(ReliableChannelTest, ThePlayersMissingNumbersAreAskedForInTurnAndPromptedFor)
{
    // The player's 3, 5 and 7 are missing (its newest 9). Each datagram that goes asks for
    // one, the furthest first, each for a ResendInterval (what the client answers at
    // most), then the next: 3, 5, 7, 3 again. Nothing else going, a prompt goes once a
    // frame of the player's passed since the last datagram and a datagram of the player's
    // came since the last prompt, and all it was sent is acknowledged or went long enough
    // ago to be overdue: numbered as the player acknowledged (a repeat to it), asking as a
    // datagram would.
    std::uint16_t sequence = 1;
    std::uint16_t acknowledged = 1;
    std::uint16_t kept = 1;
    for (const std::uint16_t number : {2, 4, 6, 8, 9})
    {
        sequence = number;
        m_channel.Receive({CSPing, Id, sequence, 0, 1}, m_now);
    }
    std::vector<int> asked;
    for (int n = 0; n < 8; ++n)
    {
        m_now += ReliableQueue::ResendInterval / 2 + 0.001;
        if (n % 2 == 1)
        {
            // What was just kept is on its way: no prompt until the player acknowledges it.
            m_channel.Receive({CSPing, Id, ++sequence, 0, acknowledged}, m_now);
            EXPECT_EQ(m_channel.Prompt(m_now), nullptr) << n;
            acknowledged = kept;
        }
        m_channel.Receive({CSPing, Id, ++sequence, 0, acknowledged}, m_now);
        const SharedDatagram made = n % 2 == 0 ? Keep() : m_channel.Prompt(m_now);
        ASSERT_NE(made, nullptr) << n;
        EXPECT_EQ(CheckDatagram(*made, Key), DatagramCheck::Ok);
        const QRXSeriC::MessageHeader h = HeaderOf(*made);
        EXPECT_EQ(h.mrqreqresend, 1);
        if (n % 2 == 1)
        {
            EXPECT_EQ(h.mtype, SCPing);
            EXPECT_EQ(h.mrqseq, acknowledged);
        }
        else
            kept = h.mrqseq;
        asked.push_back(h.mrqlastokseq + 1);
    }
    EXPECT_EQ(asked, (std::vector<int>{3, 3, 5, 5, 7, 7, 3, 3}));
    // No prompt sooner than a frame after the last datagram, nor before a datagram of the
    // player's came since the last. While the player pauses none asks: once its newest has
    // gone untold for AcknowledgeNewestSeconds, one acknowledges it (the player times its
    // lag from what it is told), and no more.
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    m_now += ReliableQueue::ResendInterval;
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    m_now += AcknowledgeNewestSeconds;
    const SharedDatagram newest = m_channel.Prompt(m_now);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(std::uint16_t{HeaderOf(*newest).mrqlastokseq}, sequence);
    EXPECT_EQ(HeaderOf(*newest).mrqreqresend, 0);
    m_now += PauseSeconds;
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    // Heard again, what it was last told having come long ago: the newest is acknowledged
    // first, asking nothing; then asks go on, the next after the last asked.
    m_channel.Receive({CSPing, Id, ++sequence, 0, 1}, m_now);
    const SharedDatagram told = Keep();
    EXPECT_EQ(std::uint16_t{HeaderOf(*told).mrqlastokseq}, sequence);
    EXPECT_EQ(HeaderOf(*told).mrqreqresend, 0);
    m_now += ClientFrameSeconds + 0.001;
    m_channel.Receive({CSPing, Id, ++sequence, 0, HeaderOf(*told).mrqseq}, m_now);
    const SharedDatagram prompt = m_channel.Prompt(m_now);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(HeaderOf(*prompt).mrqlastokseq + 1, 5);
    // All came: nothing is asked, and no prompt goes.
    for (const std::uint16_t number : {3, 5, 7})
        m_channel.Receive({CSPing, Id, number, 0, 1}, m_now);
    m_now += ClientFrameSeconds;
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    EXPECT_EQ(HeaderOf(*Keep()).mrqreqresend, 0);
}

TEST_F(ReliableChannelTest, APlayerIsJudgedByWhetherItAnswersWhatItIsAskedForNotByAClock)
{
    // The player, heard each frame, skips `missing` numbers at the start and answers an ask
    // (sends one of them again) every `answerEvery` seconds (0: never), pausing `pause`
    // seconds once, 1 s in; the server asks and prompts. Dropped, once its asks have gone
    // unanswered for the lag limit and three round trips (3.15 s) while it is heard, its
    // pause apart; never while its answers keep coming, however long its backlog takes.
    const struct
    {
        const char* what;
        int missing;
        double answerEvery;
        double pause;
        double droppedAt; // 0: kept
    } cases[] = {
        {"never answers", 2, 0.0, 0.0, 3.2},
        {"never answers, paused 2 s", 2, 0.0, 2.0, 3.2 + 2.0 - PauseSeconds},
        {"300 missing, an answer every 0.1 s (30 s of backlog)", 300, 0.1, 0.0, 0.0},
        {"an answer every 2.5 s", 12, 2.5, 0.0, 0.0},
        {"an answer every 3.5 s", 12, 3.5, 0.0, 3.2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReliableChannel channel{Id, Key, m_now, 0.05};
        channel.Open(m_now, {}, m_now);
        const double start = m_now;
        std::uint16_t sequence = static_cast<std::uint16_t>(2 + c.missing);
        std::uint16_t nextAnswer = 2;
        double answerAt = start + c.answerEvery;
        std::string dropped;
        double at = start;
        for (; at < start + 40.0 && dropped.empty() && channel.MissingCount() + c.missing > 0;
             at += ClientFrameSeconds)
        {
            if (at >= start + 1.0 && at < start + 1.0 + c.pause) continue;
            channel.Receive({CSPing, Id, sequence++, 0, 1}, at);
            if (c.answerEvery > 0 && at >= answerAt && nextAnswer < 2 + c.missing)
            {
                channel.Receive({CSPing, Id, nextAnswer++, 0, 1}, at);
                answerAt += c.answerEvery;
            }
            channel.Prompt(at);
            dropped = channel.Lagging(at, at);
            if (channel.MissingCount() == 0) break;
        }
        if (c.droppedAt == 0.0)
        {
            EXPECT_EQ(dropped, "");
            EXPECT_EQ(channel.MissingCount(), 0u);
        }
        else
        {
            EXPECT_TRUE(dropped.starts_with("asks for its mrqseq:2 unanswered for")) << dropped;
            EXPECT_NEAR(at - start, c.droppedAt, 0.1);
        }
    }
}

TEST_F(ReliableChannelTest, ADatagramIsLateOnlyByWhatThePlayerSentSinceItWent)
{
    // The round trip is 0.05 s: the lag limit and three of them, 3.15 s. The player's
    // datagram (acknowledging nothing) is read `read` seconds after 2 went, and what has
    // been read of it reaches `heard` (the owner's socket found empty then).
    Keep();
    const double sent = m_now;
    struct Case
    {
        double read;
        double heard;
        std::string lagging;
    };
    const Case cases[] = {
        {3.1, 3.1, ""},
        {3.2, 3.2, "mrqseq:2 not acknowledged in 3.2 s"},
        // Read late by the server: judged as of what had been read before.
        {3.2, 3.1, ""},
        // Silent since it went: judged by the silence limit, not as late.
        {0.0, 10.0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.read);
        m_now = sent + c.read;
        Hear(1);
        EXPECT_EQ(m_channel.Lagging(sent + c.heard, sent + c.heard), c.lagging);
    }
}

TEST_F(ReliableChannelTest, APauseOfThePlayersOwnDoesNotMakeADatagramLate)
{
    // 2 went; the player, heard each frame, paused 1.5 s (its frame loop stalled) a moment
    // later: 1.25 s of it (beyond PauseSeconds) is its own. Late once its datagrams read
    // 3.15 s after 2 went, that apart, still do not acknowledge it.
    Keep();
    const double sent = m_now;
    m_now += 0.1;
    Hear(1);
    m_now += 1.5;
    for (; m_now < sent + 1.25 + 3.1; m_now += ClientFrameSeconds)
        Hear(1);
    m_now = sent + 1.25 + 3.1;
    Hear(1);
    EXPECT_EQ(m_channel.Lagging(m_now, m_now), "");
    m_now = sent + 1.25 + 3.25;
    Hear(1);
    EXPECT_EQ(m_channel.Lagging(m_now, m_now), "mrqseq:2 not acknowledged in 4.5 s");
    // One that pauses and pauses (a datagram every 2.5 s, acknowledging nothing) is judged
    // all the same once its pauses pass the lag limit: late at its third (7.5 s, 3 s of
    // it counted off; all of its 4.5 s of pauses would leave 3.0 s).
    ReliableChannel paused{Id, Key, m_now, 0.05};
    paused.Open(m_now, {}, m_now);
    QRXSeriC::MPosition m;
    m.header.mtype = SCPos;
    paused.Keep(m, {}, m_now);
    const double went = m_now;
    for (int n = 1; n <= 3; ++n)
    {
        m_now = went + 2.5 * n;
        paused.Receive({CSPing, Id, static_cast<std::uint16_t>(n + 1), 0, 1}, m_now);
        EXPECT_EQ(paused.Lagging(m_now, m_now).empty(), n < 3) << n;
    }
}

TEST_F(ReliableChannelTest, WhatWaitsToBeToldIsJudgedWithTheSamePausesAndRoundTripsAsADatagram)
{
    // Something waits to be told from `since` on (the pauses as they stood then); the
    // player, heard each frame, pauses `pause` seconds 0.1 s later. It waited too long
    // once its datagrams read the lag limit and three round trips (3.15 s) after, its own
    // pauses beyond PauseSeconds apart.
    const struct
    {
        double pause;
        double heard;
        bool late;
    } cases[] = {
        {0.0, 3.1, false},
        {0.0, 3.2, true},
        {1.5, 3.1 + 1.25, false},
        {1.5, 3.2 + 1.25, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(fmt::format("pause {}, heard {}", c.pause, c.heard));
        ReliableChannel channel{Id, Key, m_now, 0.05};
        channel.Open(m_now, {}, m_now);
        const double since = m_now;
        const ReliableChannel::Pauses then = channel.PausesAt(since);
        std::uint16_t sequence = 1;
        channel.Receive({CSPing, Id, ++sequence, 0, 1}, since + 0.1);
        double at = since + 0.1 + c.pause;
        for (; at < since + c.heard; at += ClientFrameSeconds)
            channel.Receive({CSPing, Id, ++sequence, 0, 1}, at);
        channel.Receive({CSPing, Id, ++sequence, 0, 1}, since + c.heard);
        EXPECT_EQ(channel.WaitedPastLimit(since, then, since + c.heard), c.late);
    }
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
