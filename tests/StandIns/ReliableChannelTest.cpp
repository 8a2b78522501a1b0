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
    // 2 came; now it asks for 3, sent unasked a few times already: it may ask for it
    // MaxResendsOfOne times before the channel gives up.
    int resends = 0;
    for (int frame = 0; frame < 200 && !m_channel.Failed(); ++frame)
    {
        m_now += 1.0 / 30.0 + 0.001;
        Hear(2, true);
        if (const SharedDatagram again = m_channel.TakeResend(m_now))
        {
            EXPECT_EQ(HeaderOf(*again).mrqseq, 3);
            ++resends;
        }
    }
    EXPECT_EQ(resends, MaxResendsOfOne);
    EXPECT_EQ(m_channel.Failure(), fmt::format("asks for mrqseq:3 again after {} resends", MaxResendsOfOne));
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
    EXPECT_TRUE(Resent().empty());
    // A request of now asks for 7: it goes, and what is overdue after it too.
    Hear(6, true);
    EXPECT_EQ(Resent(), (std::vector<std::uint16_t>{7, 8, 9, 10, 11}));
    // A player that asks nothing is sent nothing again, however overdue.
    m_now += 1.0;
    Hear(6);
    EXPECT_TRUE(Resent().empty());
}

TEST_F(ReliableChannelTest, ADatagramNotAcknowledgedWithinTheLagLimitByWhatWasReadIsLate)
{
    Keep();
    const double sent = m_now;
    EXPECT_EQ(m_channel.Lagging(sent + 3.0, sent + 3.0), "");
    // Read up to 2.9 s after it went: the player is not late, however late it is now.
    EXPECT_EQ(m_channel.Lagging(sent + 2.9, sent + 10.0), "");
    EXPECT_EQ(m_channel.Lagging(sent + 3.1, sent + 3.1), "mrqseq:2 not acknowledged in 3.1 s");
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
