// The game server's sending when its socket has no room: the turns that what waits goes
// by, a channel's datagram timed from when it left the socket (not when it was made), and
// the server on a socket whose sends the system refuses for a while: nothing lost, no one
// judged by what never left.

#include "GameServerRelayFixture.h"
#include "StandIns/GameServer/SendTurns.h"

#include <cerrno>
#include <sys/socket.h>

namespace
{
// A datagram of `bytes` bytes for player `player`, numbered `number` (its first two bytes
// after the type and id, as a header carries it).
OutgoingDatagram Datagram(std::uint8_t player, std::size_t bytes, std::uint16_t number = 0)
{
    auto datagram = std::make_shared<std::vector<std::uint8_t>>(bytes, static_cast<std::uint8_t>(player));
    if (bytes >= MinimumDatagramSize)
    {
        QRXSeriC::MessageHeader header{SCPos, player, number, 0, 0};
        std::memcpy(datagram->data(), &header, sizeof header);
    }
    return {
        Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(20000 + player)),
        datagram, player};
}
std::uint16_t NumberOf(const OutgoingDatagram& out)
{
    return HeaderOf(*out.datagram).mrqseq;
}
} // namespace

TEST(GameServerSendTurnsTest, EachPlayerWaitingGetsAsManyBytesWithinADatagramEachInItsOrder)
{
    // Players with lines of their own: small datagrams and many, large and few, one
    // datagram only, and the datagrams of no player (0). Taken one at a time, every prefix
    // of what goes gives each player still waiting as many bytes on the link (headers
    // counted) as any other, within a datagram of the largest size and a turn; each
    // player's go in the order they came.
    struct Line
    {
        std::uint8_t player;
        std::size_t count;
        std::size_t bytes;
    };
    const Line lines[] = {{0, 40, 120}, {3, 400, 60}, {9, 60, 1400}, {17, 1, 2928}, {200, 120, 400}};
    SendTurns turns;
    std::map<std::uint8_t, std::size_t> left;
    for (const Line& line : lines)
    {
        for (std::size_t i = 0; i < line.count; ++i)
            ASSERT_TRUE(turns.Push(Datagram(line.player, line.bytes, static_cast<std::uint16_t>(i))));
        left[line.player] = line.count;
    }
    std::map<std::uint8_t, std::size_t> bytes;
    std::map<std::uint8_t, std::uint16_t> next;
    while (!turns.Empty())
    {
        const std::span<const OutgoingDatagram> one = turns.Next(1);
        ASSERT_EQ(one.size(), 1u);
        const OutgoingDatagram out = one[0];
        turns.Went(1);
        EXPECT_EQ(NumberOf(out), next[out.player]++) << int(out.player);
        bytes[out.player] += out.datagram->size() + DatagramHeaders;
        --left[out.player];
        // Among the players that still wait, none is more than a turn ahead of another.
        std::size_t least = SIZE_MAX, most = 0;
        for (const auto& [player, count] : left)
        {
            if (count == 0) continue;
            least = std::min(least, bytes[player]);
            most = std::max(most, bytes[player]);
        }
        if (least != SIZE_MAX)
        {
            ASSERT_LE(most - least, MaximumDatagramSize + DatagramHeaders + TurnBytes)
                << turns.Count() << " waiting";
        }
    }
    EXPECT_EQ(turns.Bytes(), 0u);
    for (const Line& line : lines)
        EXPECT_EQ(bytes[line.player], line.count * (line.bytes + DatagramHeaders));
}

TEST(GameServerSendTurnsTest, WhatABatchHeldThatDidNotLeaveGoesAsIfItHadNeverBeenTaken)
{
    // The same lines, sent one datagram at a time, and in batches of which the socket takes
    // a random part each time: what leaves comes in the same order. Over many seeds.
    for (std::uint32_t seed = 1; seed <= 50; ++seed)
    {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        std::mt19937 random(seed);
        SendTurns one, batched;
        const int players = std::uniform_int_distribution<int>(1, 12)(random);
        for (int n = 0; n < 600; ++n)
        {
            const auto player =
                static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, players)(random) * 7);
            const std::size_t size =
                std::uniform_int_distribution<std::size_t>(MinimumDatagramSize, 2928)(random);
            const OutgoingDatagram out = Datagram(player, size, static_cast<std::uint16_t>(n));
            one.Push(out);
            batched.Push(out);
        }
        std::vector<std::uint16_t> singly, inBatches;
        while (!one.Empty())
        {
            singly.push_back(NumberOf(one.Next(1)[0]));
            one.Went(1);
        }
        while (!batched.Empty())
        {
            const std::span<const OutgoingDatagram> batch =
                batched.Next(std::uniform_int_distribution<std::size_t>(1, 64)(random));
            const std::size_t went = std::uniform_int_distribution<std::size_t>(0, batch.size())(random);
            for (std::size_t i = 0; i < went; ++i)
                inBatches.push_back(NumberOf(batch[i]));
            batched.Went(went);
        }
        ASSERT_EQ(inBatches, singly);
    }
}

TEST(GameServerSendTurnsTest,
     WhateverTheSocketTakesEachDatagramLeavesOnceInItsPlayersOrderFilledAtItsTurnOrNot)
{
    // Lines that are given more at their turns (a few datagrams each time, numbered on
    // from the last given), beside lines pushed as datagrams come, sent in batches of which
    // the socket takes a random part: every datagram leaves once, each player's in its
    // order, and none is left behind. Over many seeds.
    for (std::uint32_t seed = 1; seed <= 100; ++seed)
    {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        std::mt19937 random(seed);
        SendTurns turns;
        std::map<std::uint8_t, std::uint16_t> made, left;
        std::map<std::uint8_t, int> fills;
        const auto make = [&](std::uint8_t player)
        {
            const std::size_t size =
                std::uniform_int_distribution<std::size_t>(MinimumDatagramSize, 1400)(random);
            ASSERT_TRUE(turns.Push(Datagram(player, size, made[player]++)));
        };
        const SendTurns::Fill fill = [&](std::uint8_t player)
        {
            // Players 1-9 are given up to five at a time, 20 times at most.
            if (player > 9 || fills[player] >= 20) return;
            ++fills[player];
            for (int n = std::uniform_int_distribution<int>(0, 5)(random); n > 0; --n)
                make(player);
        };
        for (int round = 0; round < 200; ++round)
        {
            for (int n = std::uniform_int_distribution<int>(0, 8)(random); n > 0; --n)
                make(static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 14)(random) * 3));
            const std::span<const OutgoingDatagram> batch =
                turns.Next(std::uniform_int_distribution<std::size_t>(1, 64)(random), fill);
            const std::size_t went = std::uniform_int_distribution<std::size_t>(0, batch.size())(random);
            for (std::size_t i = 0; i < went; ++i)
                ASSERT_EQ(NumberOf(batch[i]), left[batch[i].player]++) << int(batch[i].player);
            turns.Went(went);
        }
        while (!turns.Empty())
        {
            const std::span<const OutgoingDatagram> batch = turns.Next(64);
            for (const OutgoingDatagram& out : batch)
                ASSERT_EQ(NumberOf(out), left[out.player]++) << int(out.player);
            turns.Went(batch.size());
        }
        EXPECT_EQ(left, made);
        EXPECT_EQ(turns.Bytes(), 0u);
    }
}

TEST(GameServerSendTurnsTest, ALineTakesNoMoreThanItsBoundAndAPlayerThatLeftNothing)
{
    SendTurns turns;
    std::size_t pushed = 0;
    while (turns.Push(Datagram(0, 1000)))
        ++pushed;
    EXPECT_EQ(pushed, OthersWaitingBytes / 1000);
    pushed = 0;
    while (turns.Push(Datagram(5, 2928)))
        ++pushed;
    EXPECT_EQ(pushed, PlayerWaitingBytes / 2928);
    EXPECT_EQ(turns.Waiting(5), pushed);
    EXPECT_LE(turns.Bytes(), OthersWaitingBytes + PlayerWaitingBytes);
    turns.Forget(5);
    EXPECT_EQ(turns.Waiting(5), 0u);
    EXPECT_EQ(turns.Count(), OthersWaitingBytes / 1000);
    // Its line takes datagrams again, and what waits for no player still goes.
    EXPECT_TRUE(turns.Push(Datagram(5, 2928)));
    std::size_t went = 0;
    while (!turns.Empty())
    {
        went += turns.Next(64).size();
        turns.Went(64);
    }
    EXPECT_EQ(went, OthersWaitingBytes / 1000 + 1);
}

namespace
{
constexpr std::uint8_t ChannelId = 7;
const std::vector<std::uint8_t> ChannelKey(DatagramKeySize, 0x11);
constexpr double FrameSeconds = 1.0 / 60.0;

// A channel whose datagrams go through a socket that may have no room: each datagram it
// gives out (kept, or sent again) is told that it did not leave while `blocked`, and
// leaves when the socket has room again.
class GameServerChannelLeftTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        m_channel.Open(m_now, {}, m_now);
    }
    void Went(const SharedDatagram& datagram)
    {
        ASSERT_NE(datagram, nullptr);
        const std::uint16_t number = HeaderOf(*datagram).mrqseq;
        ++m_copies[number];
        if (!m_blocked) return;
        m_channel.NotLeft(number, m_now);
        m_waiting.push_back(number);
    }
    void Keep()
    {
        QRXSeriC::MPosition m;
        m.header.mtype = SCPos;
        Went(m_channel.Keep(m, {}, m_now));
    }
    // A frame: the player's datagram (it has everything up to `acknowledged`, and asks for
    // the next when `asks`), then what the channel sends again.
    void Frame(std::uint16_t acknowledged, bool asks)
    {
        m_now += FrameSeconds;
        m_channel.Receive({CSPing, ChannelId, ++m_sequence, static_cast<std::uint8_t>(asks), acknowledged},
                          m_now);
        if (const SharedDatagram again = m_channel.TakeResend(m_now)) Went(again);
        m_channel.ResendOverdue(m_now, [&](const SharedDatagram& d) { Went(d); });
    }
    // The socket has room again: what waited leaves now.
    void Open()
    {
        m_blocked = false;
        for (const std::uint16_t number : m_waiting)
            m_channel.Left(number, m_now);
        m_waiting.clear();
    }

    double m_now = 10.0;
    std::uint16_t m_sequence = 1;
    ReliableChannel m_channel{ChannelId, ChannelKey, m_now, 0.05};
    bool m_blocked = false;
    std::vector<std::uint16_t> m_waiting;
    std::map<std::uint16_t, int> m_copies;
};
} // namespace

TEST_F(GameServerChannelLeftTest, ADatagramThatDidNotLeaveIsNotLateAndItsLagIsTimedFromWhenItLeft)
{
    // Datagram 2 waits 10 s for the socket while the player, heard every frame, has it
    // not: no lag. It leaves; the player never acknowledges it: late by the lag limit
    // and its round trips from then, as if it had been made then.
    m_blocked = true;
    Keep();
    for (double t = 0; t < 10.0; t += FrameSeconds)
    {
        Frame(1, false);
        ASSERT_EQ(m_channel.Lagging(m_now, m_now), "") << t;
    }
    EXPECT_EQ(m_copies[2], 1);
    Open();
    const double left = m_now;
    const double limit = ReliableQueue::LagLimitSeconds + LagRoundTrips * m_channel.RoundTrip();
    while (m_channel.Lagging(m_now, m_now).empty() && m_now - left < 3 * limit)
        Frame(1, false);
    EXPECT_GE(m_now - left, limit);
    EXPECT_LE(m_now - left, limit + 2 * FrameSeconds);
    EXPECT_EQ(m_channel.Lagging(m_now, m_now),
              fmt::format("mrqseq:2 not acknowledged in {:.1f} s", m_now - left));
}

TEST_F(GameServerChannelLeftTest, WhileNothingOfThePlayersLeavesTheLagOfWhatLeftBeforeStandsStill)
{
    // Datagram 2 left and was lost; 3, which would have shown the player the loss, waits
    // 5 s for the socket. Meanwhile the player, heard every frame, acknowledges only 1:
    // not late. Once 3 leaves, 2 is late by the lag limit and its round trips, less the
    // server's pause (what 3 waited beyond a quarter of a second).
    Keep();
    const double went = m_now;
    m_blocked = true;
    Keep();
    for (double t = 0; t < 5.0; t += FrameSeconds)
    {
        Frame(1, false);
        ASSERT_EQ(m_channel.Lagging(m_now, m_now), "") << t;
    }
    const double pause = m_now - went - PauseSeconds;
    Open();
    const double limit = ReliableQueue::LagLimitSeconds + LagRoundTrips * m_channel.RoundTrip();
    while (m_channel.Lagging(m_now, m_now).empty() && m_now - went < 3 * limit + pause)
        Frame(1, false);
    EXPECT_GE(m_now - went, limit + pause - FrameSeconds);
    EXPECT_LE(m_now - went, limit + pause + 2 * FrameSeconds);
}

TEST_F(GameServerChannelLeftTest, AResendThatDidNotLeaveIsNotThePlayerAskingNorSentAgainMeanwhile)
{
    // Datagrams 2 to 5 went; the player misses all four (its link lost them) and asks for 2
    // every frame. The socket has no room for 3 s: one copy of each waits, no more is made
    // however often the player asks, and the channel holds. Once the copies leave, the
    // player (still missing 2: the link loses every copy) is judged from then: the
    // MaxResendsOfOne-th ask counted ends it no sooner than that many answers that left
    // could have reached it and come back.
    for (int i = 0; i < 4; ++i)
        Keep();
    Frame(1, false);
    m_blocked = true;
    for (double t = 0; t < 3.0; t += FrameSeconds)
        Frame(1, true);
    EXPECT_FALSE(m_channel.Failed()) << m_channel.Failure();
    for (const std::uint16_t number : {2, 3, 4, 5})
        EXPECT_EQ(m_copies[number], 2) << number;
    Open();
    const double opened = m_now;
    while (!m_channel.Failed() && m_now - opened < 30.0)
        Frame(1, true);
    EXPECT_EQ(m_channel.Failure(), fmt::format("asks for mrqseq:2 again after {} resends", MaxResendsOfOne));
    const double overdue = 1.5 * m_channel.RoundTrip() + ClientFrameSeconds;
    EXPECT_GE(m_now - opened, (MaxResendsOfOne - 1) * overdue);
}

namespace
{
// A player on a socket of its own, as the client reads: it acknowledges how far it has
// received without a gap and asks for what it misses.
struct UplinkPeer
{
    UplinkPeer(boost::asio::io_context& io, const std::string& address) : socket(io)
    {
        socket.open(boost::asio::ip::udp::v4());
        socket.bind(Endpoint(boost::asio::ip::make_address_v4(address), 0));
        socket.non_blocking(true);
        guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        key = DatagramKeyOf(guest.authTok);
    }
    boost::asio::ip::udp::socket socket;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    ReliableQueue queue;
    int positions = 0;
};

// The server on a loopback socket whose sends the system refuses while the test says so
// (the server's sendMessages in place of sendmmsg), its clock the test's.
class GameServerUplinkSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        GameServerOptions options;
        options.address = fmt::format("127.61.{}.1", getpid() % 250 + 1);
        m_server = std::make_unique<StandInGameServer>(m_serverIo, options);
        m_server->Core().log = [this](const std::string& line) { m_lines.push_back(line); };
        m_server->clock = [this] { return m_clock; };
        // Called by the relay threads too.
        m_server->sendMessages = [this](int socket, mmsghdr* messages, unsigned count)
        {
            ++m_sends;
            if (m_refusals > 0)
            {
                --m_refusals;
                errno = m_refusal;
                return -1;
            }
            return ::sendmmsg(socket, messages, count, MSG_DONTWAIT);
        };
        m_server->Start(false);
        m_to = Endpoint(boost::asio::ip::make_address_v4(options.address), options.port);
    }
    void TearDown() override { m_server.reset(); }

    UplinkPeer& NewPeer()
    {
        m_peers.push_back(std::make_unique<UplinkPeer>(
            m_peerIo, fmt::format("127.62.{}.{}", getpid() % 250 + 1, m_peers.size() + 1)));
        return *m_peers.back();
    }
    template <typename M> void Send(UplinkPeer& peer, M message, int copies = 1)
    {
        peer.queue.Stamp(message.header, m_clock);
        message.header.mpid = peer.id;
        std::vector<std::uint8_t> bytes = MessageBytes(message, {});
        const SharedDatagram datagram = SignDatagram(peer.key, bytes);
        peer.queue.Remember(datagram);
        for (int copy = 0; copy < copies; ++copy)
            peer.socket.send_to(boost::asio::buffer(*datagram), m_to);
    }
    void Ping(UplinkPeer& peer)
    {
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        Send(peer, ping);
    }
    void Position(UplinkPeer& peer)
    {
        QRXSeriC::MPosition m;
        m.header.mtype = CSPos;
        Send(peer, m);
    }
    void Read(UplinkPeer& peer)
    {
        std::array<std::uint8_t, MaximumDatagramSize + 1> buffer{};
        for (;;)
        {
            Endpoint from;
            boost::system::error_code error;
            const std::size_t n = peer.socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
            if (error) return;
            const std::span<const std::uint8_t> datagram(buffer.data(), n);
            if (CheckDatagram(datagram, peer.key) != DatagramCheck::Ok) continue;
            const QRXSeriC::MessageHeader h = HeaderOf(datagram);
            if (peer.queue.CheckReceive(h, m_clock)) continue;
            if (h.mtype == SCLogin) peer.id = h.mpid;
            if (h.mtype == SCPos) ++peer.positions;
        }
    }
    void Pump()
    {
        for (int round = 0; round < 4; ++round)
        {
            // Loopback delivers at once; a moment for a loaded machine's scheduler.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            m_serverIo.poll();
            for (auto& peer : m_peers)
                Read(*peer);
        }
    }
    void Join(UplinkPeer& peer)
    {
        Send(peer, BuildLogin(peer.guest), 11);
        for (int i = 0; i < 100 && peer.id == 0; ++i)
            Pump();
        ASSERT_NE(peer.id, 0);
        for (int probe = 0; probe < ProofProbes; ++probe)
        {
            Ping(peer);
            Pump();
        }
    }
    std::vector<std::string> Drops() const
    {
        std::vector<std::string> drops;
        for (const std::string& line : m_lines)
            if (line.find(" dropped: ") != std::string::npos || line.find("silent") != std::string::npos)
                drops.push_back(line);
        return drops;
    }

    double m_clock = 100.0;
    boost::asio::io_context m_serverIo;
    boost::asio::io_context m_peerIo;
    std::unique_ptr<StandInGameServer> m_server;
    Endpoint m_to;
    std::vector<std::unique_ptr<UplinkPeer>> m_peers;
    std::vector<std::string> m_lines;
    std::atomic<int> m_refusals{0};
    std::atomic<int> m_sends{0};
    int m_refusal = EAGAIN;
};
} // namespace

TEST_F(GameServerUplinkSocketTest, WhatTheSystemRefusedGoesLaterInOrderAndNoPlayerIsJudgedMeanwhile)
{
    // Three players play while the system refuses every send: short of buffers for 8 s of
    // the server's clock (ENOBUFS: the ticks try again), then its send buffer full for a
    // few hundred sends (EAGAIN: the server waits for the socket to be writable). Nothing
    // that waited is lost or comes out of order, nothing leaves meanwhile, and no player
    // is dropped for datagrams that never left: not late, not asking.
    for (int i = 0; i < 3; ++i)
        Join(NewPeer());
    ASSERT_EQ(m_server->Core().ClientCount(), 3u);
    struct Row
    {
        const char* what;
        int refusal;
        int refusals;
        double seconds;
    };
    const Row rows[] = {
        {"short of buffers for 8 s", ENOBUFS, 1 << 30, 8.0},
        {"its send buffer full for 300 sends", EAGAIN, 300, 0.5},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        m_refusal = row.refusal;
        m_refusals = row.refusals;
        std::vector<int> before;
        for (auto& peer : m_peers)
            before.push_back(peer->positions);
        int moved = 0;
        for (double t = 0; t < row.seconds; t += 0.05)
        {
            m_clock += 0.05;
            Position(*m_peers[0]);
            ++moved;
            for (auto& peer : m_peers)
                Ping(*peer);
            Pump();
            m_server->Step(m_clock);
        }
        if (row.refusal == ENOBUFS)
        {
            // Nothing left meanwhile; what waits is within the players' bounds.
            EXPECT_GT(m_server->Core().WaitingCount(), 0u);
            EXPECT_LE(m_server->Core().WaitingBytes(), 3 * PlayerWaitingBytes);
            for (std::size_t i = 0; i < m_peers.size(); ++i)
                EXPECT_EQ(m_peers[i]->positions, before[i]);
        }
        EXPECT_EQ(Drops(), std::vector<std::string>{});
        // The system takes sends again: what waited goes, and play goes on.
        m_refusals = 0;
        for (int i = 0; i < 20; ++i)
        {
            m_clock += 0.05;
            for (auto& peer : m_peers)
                Ping(*peer);
            Pump();
            m_server->Step(m_clock);
        }
        Pump();
        EXPECT_FALSE(m_server->Core().Waiting());
        EXPECT_EQ(m_server->Core().ClientCount(), 3u);
        EXPECT_EQ(Drops(), std::vector<std::string>{});
        for (std::size_t i = 0; i < m_peers.size(); ++i)
        {
            EXPECT_EQ(m_peers[i]->queue.MissingCount(), 0u) << i;
            // The mover's newest position at least reached each of the others.
            if (i > 0)
            {
                EXPECT_GT(m_peers[i]->positions, before[i]) << i;
            }
        }
        EXPECT_GT(moved, 0);
    }
}

TEST_F(GameServerUplinkSocketTest, ALargeRoundOnTheRelayThreadsWaitsBehindWhatWaitsAndAllOfItArrives)
{
    // 24 players move at once: a round large enough for the relay threads. The socket's
    // buffer is full for the next 40 sends: what the round's parts could not send waits
    // with the rest, and once the socket has room every player has every other's newest
    // position, nothing missing.
    constexpr int Players = 24;
    for (int i = 0; i < Players; ++i)
        Join(NewPeer());
    ASSERT_EQ(m_server->Core().ClientCount(), static_cast<std::size_t>(Players));
    m_refusal = EAGAIN;
    for (int round = 0; round < 3; ++round)
    {
        m_refusals = 40;
        for (auto& peer : m_peers)
            Position(*peer);
        Pump();
        m_clock += 0.05;
        m_server->Step(m_clock);
        for (auto& peer : m_peers)
            Ping(*peer);
        Pump();
        m_clock += 0.05;
        m_server->Step(m_clock);
    }
    Pump();
    EXPECT_FALSE(m_server->Core().Waiting());
    EXPECT_EQ(Drops(), std::vector<std::string>{});
    for (const auto& peer : m_peers)
    {
        EXPECT_EQ(peer->queue.MissingCount(), 0u);
        EXPECT_GE(peer->positions, Players - 1);
    }
}
