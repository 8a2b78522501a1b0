// The game server's socket loop: a relay round's pace, when the socket counts as empty
// (only when a read would block: an empty datagram is a datagram), a flooding player
// thinned at read while a login is answered, a large round sent over the relay threads,
// and the datagrams the socket dropped counted as no player's missing ones. The server runs on a loopback
// socket; peers play the client's part on sockets of their own.

#include "Network/Dictionary.h"
#include "Network/ReliableQueue.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;
} // namespace

TEST(GameServerRelayPacingTest, AfterALongRoundReadingHasAsLongBeforeTheNextUnlessTheSocketIsEmpty)
{
    // A round ran from 1.000 to `ended`; is the next due at `at`, the socket found empty
    // meanwhile or not?
    struct Case
    {
        double ended;
        double at;
        bool drained;
        bool due;
    };
    const Case cases[] = {
        {1.002, 1.011, false, false}, // a short round: reading has the interval
        {1.002, 1.0125, false, true},
        {1.040, 1.051, false, false}, // a 40 ms round: reading has 40 ms, not just the interval
        {1.040, 1.0795, false, false},
        {1.040, 1.0805, false, true},
        {1.040, 1.041, true, true}, // everything read: the next round at once
    };
    for (const Case& c : cases)
    {
        RelayPacing pacing;
        EXPECT_TRUE(pacing.Due(0.0));
        pacing.Ran(1.0, c.ended);
        if (c.drained) pacing.Drained();
        EXPECT_EQ(pacing.Due(c.at), c.due) << "round ended at " << c.ended << ", asked at " << c.at;
    }
}

namespace
{
// What the kernel says the socket bound to `at` has dropped (/proc/net/udp); -1 when it
// lists no such socket.
long long SocketDropsAt(const Endpoint& at)
{
    const auto bytes = at.address().to_v4().to_bytes();
    const std::string local =
        fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", bytes[3], bytes[2], bytes[1], bytes[0], at.port());
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, address, field;
        fields >> slot >> address;
        if (address != local) continue;
        while (fields >> field)
            ;
        return std::stoll(field);
    }
    return -1;
}

// A player on a socket of its own, playing the client's part: it acknowledges how far it
// has received without a gap and asks for what it misses.
struct SocketPeer
{
    explicit SocketPeer(boost::asio::io_context& io, const std::string& address) : socket(io)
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
    std::map<std::uint8_t, int> positions;
};

class GameServerSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        GameServerOptions options;
        options.address = fmt::format("127.58.{}.1", getpid() % 250 + 1);
        m_server = std::make_unique<StandInGameServer>(m_serverIo, options);
        m_server->Core().log = [this](const std::string& line) { m_lines.push_back(line); };
        // The core's clock stands still unless a test moves it: a player's share is
        // counted on it.
        m_server->clock = [this] { return m_clock; };
        m_server->Start(false);
        m_to = Endpoint(boost::asio::ip::make_address_v4(options.address), options.port);
    }
    void TearDown() override { m_server.reset(); }

    SocketPeer& NewPeer()
    {
        const int n = static_cast<int>(m_peers.size());
        m_peers.push_back(
            std::make_unique<SocketPeer>(m_peerIo, fmt::format("127.59.{}.{}", getpid() % 250 + 1, n + 1)));
        return *m_peers.back();
    }
    template <typename M> void Send(SocketPeer& peer, M message, int copies = 1)
    {
        peer.queue.Stamp(message.header, 0.0);
        message.header.mpid = peer.id;
        std::vector<std::uint8_t> bytes = MessageBytes(message, {});
        const SharedDatagram datagram = SignDatagram(peer.key, bytes);
        for (int copy = 0; copy < copies; ++copy)
            peer.socket.send_to(boost::asio::buffer(*datagram), m_to);
    }
    void Ping(SocketPeer& peer)
    {
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        Send(peer, ping);
    }
    void Position(SocketPeer& peer)
    {
        QRXSeriC::MPosition m;
        m.header.mtype = CSPos;
        Send(peer, m);
    }
    // What the peer's socket holds, read as the client reads it; false when it held nothing.
    bool Read(SocketPeer& peer)
    {
        bool any = false;
        std::array<std::uint8_t, MaximumDatagramSize + 1> buffer{};
        for (;;)
        {
            Endpoint from;
            boost::system::error_code error;
            const std::size_t n = peer.socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
            if (error) return any;
            any = true;
            const std::span<const std::uint8_t> datagram(buffer.data(), n);
            if (CheckDatagram(datagram, peer.key) != DatagramCheck::Ok) continue;
            const QRXSeriC::MessageHeader h = HeaderOf(datagram);
            if (peer.queue.CheckReceive(h, 0.0)) continue;
            if (h.mtype == SCLogin) peer.id = h.mpid;
            if (h.mtype == SCPos) ++peer.positions[h.mpid];
        }
    }
    // The server handles what came, the peers read what it sent.
    void Pump()
    {
        for (int round = 0; round < 4; ++round)
        {
            m_serverIo.poll();
            for (auto& peer : m_peers)
                Read(*peer);
        }
    }
    void Join(SocketPeer& peer)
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

    double m_clock = 100.0;
    boost::asio::io_context m_serverIo;
    boost::asio::io_context m_peerIo;
    std::unique_ptr<StandInGameServer> m_server;
    Endpoint m_to;
    std::vector<std::unique_ptr<SocketPeer>> m_peers;
    std::vector<std::string> m_lines;
};
} // namespace

TEST_F(GameServerSocketTest, AFloodingPlayerIsThinnedAtReadAndALoginIsAnsweredWhileTheSocketIsBusy)
{
    constexpr int Movers = 4;
    constexpr int Flood = 200;
    for (int i = 0; i < Movers + 1; ++i)
        Join(NewPeer());
    ASSERT_EQ(m_server->Core().ClientCount(), static_cast<std::size_t>(Movers + 1));
    SocketPeer& flooder = *m_peers[Movers];
    SocketPeer& newcomer = NewPeer();
    // The login first, then more than a batch of the server's reads behind it.
    Send(newcomer, BuildLogin(newcomer.guest), 11);
    for (int i = 0; i < Flood; ++i)
        Position(flooder);
    for (int i = 0; i < Movers; ++i)
        Position(*m_peers[static_cast<std::size_t>(i)]);
    // One run of the server's reading: the socket still holds most of the flood, yet the
    // login had its floor of the time and its answer came. (The wait only makes sure that
    // the floor's interval has passed since the logins' last run, in the joins above.)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_serverIo.run_one();
    boost::system::error_code error;
    EXPECT_GT(newcomer.socket.available(error), 0u);
    // The login was taken from its queue; of its copies, each an entry of its own, some
    // may wait for the next slice.
    EXPECT_LT(m_server->Logins().Waiting(), 11u);
    Pump();
    for (int probe = 0; probe < ProofProbes; ++probe)
    {
        Ping(newcomer);
        Pump();
    }
    for (auto& peer : m_peers)
        Ping(*peer);
    Pump();
    EXPECT_EQ(m_server->Core().ClientCount(), static_cast<std::size_t>(Movers + 2));
    // The flood beyond a burst was read and not relayed; what was relayed of it came
    // thinned alike to every mover, and each mover's own position to every other.
    EXPECT_EQ(m_server->Core().OverShare(), static_cast<std::uint64_t>(Flood - RelayBurst));
    const int fromFlooder = m_peers[0]->positions[flooder.id];
    EXPECT_GE(fromFlooder, 1);
    EXPECT_LE(fromFlooder, static_cast<int>(RelayBurst));
    for (int i = 0; i < Movers; ++i)
    {
        const SocketPeer& mover = *m_peers[static_cast<std::size_t>(i)];
        EXPECT_EQ(mover.positions.at(flooder.id), fromFlooder);
        for (int j = 0; j < Movers; ++j)
        {
            if (j == i) continue;
            EXPECT_EQ(mover.positions.at(m_peers[static_cast<std::size_t>(j)]->id), 1);
        }
    }
    EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(),
                            [](const std::string& line)
                            { return line.find("dropped") != std::string::npos; }),
              0);
}

TEST_F(GameServerSocketTest, ALargeRoundReachesEveryPlayerOnceWhateverThreadSendsIt)
{
    // 24 positions to 23 others each: a round large enough to be split over the relay
    // threads when the server may run on more than one core.
    constexpr int Players = 24;
    for (int i = 0; i < Players; ++i)
        Join(NewPeer());
    ASSERT_EQ(m_server->Core().ClientCount(), static_cast<std::size_t>(Players));
    for (int round = 0; round < 3; ++round)
    {
        for (auto& peer : m_peers)
            Position(*peer);
        Pump();
        for (auto& peer : m_peers)
            Ping(*peer);
        Pump();
    }
    for (const auto& receiver : m_peers)
        for (const auto& sender : m_peers)
        {
            if (sender == receiver) continue;
            EXPECT_EQ(receiver->positions[sender->id], 3) << int(receiver->id) << " from " << int(sender->id);
        }
    EXPECT_EQ(m_server->Core().ClientCount(), static_cast<std::size_t>(Players));
    EXPECT_EQ(m_server->Core().PositionsThinned(), 0u);
}

TEST_F(GameServerSocketTest, WhatTheServersSocketDroppedIsNoPlayersMissing)
{
    // While the server does not read, a player's positions (which no one answers) fill
    // its socket until the socket has dropped 2,000 of them; the server reads the rest,
    // then the player's ping, which skips the 2,000: the kernel's count it brings tells
    // the core they were the socket's, not missing by the player's doing.
    SocketPeer& player = NewPeer();
    Join(player);
    ASSERT_EQ(m_server->Core().ClientCount(), 1u);
    const long long before = SocketDropsAt(m_to);
    ASSERT_GE(before, 0);
    long long dropped = before;
    for (int i = 0; i < 200000 && dropped - before < 2000; ++i)
    {
        Position(player);
        if (i % 100 == 99) dropped = SocketDropsAt(m_to);
    }
    ASSERT_GE(dropped - before, 2000);
    Pump();
    Ping(player);
    Pump();
    EXPECT_EQ(m_server->Core().ClientCount(), 1u) << ::testing::PrintToString(m_lines);
    EXPECT_GE(m_server->Core().MissingCount(), static_cast<std::size_t>(dropped - before));
    EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(),
                            [](const std::string& line)
                            { return line.find("missing") != std::string::npos; }),
              0)
        << ::testing::PrintToString(m_lines);
}

TEST(GameServerDropCounterTest, TheKernelsCountIsCountedOnAcrossItsWrap)
{
    // Each datagram's count as the kernel gave it (0: it gave none), and what was dropped
    // in all once it is read.
    struct Case
    {
        std::uint32_t count;
        std::uint64_t total;
    };
    const Case cases[] = {
        {0, 0},
        {5, 5},
        {5, 5},
        {0x7FFFFFFFu, 0x7FFFFFFFu},
        {0xFFFFFFF0u, 0xFFFFFFF0u},
        {3, 0x100000003u},
        // Behind the last: none more.
        {2, 0x100000003u},
        {10, 0x10000000Au},
    };
    DropCounter counter;
    for (const Case& c : cases)
        EXPECT_EQ(counter.Note(c.count), c.total) << c.count;
}

TEST(GameServerSocketEmptyTest, ASocketIsEmptyOnlyWhenAReadWouldBlock)
{
    boost::asio::io_context io;
    using boost::asio::ip::udp;
    udp::socket server(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    udp::socket peer(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    server.non_blocking(true);
    const int socket = server.native_handle();
    EXPECT_TRUE(ReadWouldBlock(socket));
    // An empty datagram, then one of a byte: each is something to read, and a look takes
    // neither.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MaximumDatagramSize})
    {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> bytes(size, 0x5A);
        peer.send_to(boost::asio::buffer(bytes), server.local_endpoint());
        // Loopback delivers at once; the loop bounds a slow machine.
        for (int i = 0; i < 1000 && ReadWouldBlock(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(ReadWouldBlock(socket));
        EXPECT_FALSE(ReadWouldBlock(socket));
        std::array<std::uint8_t, MaximumDatagramSize + 1> buffer{};
        boost::system::error_code error;
        EXPECT_EQ(server.receive(boost::asio::buffer(buffer), 0, error), size);
        EXPECT_FALSE(error);
        EXPECT_TRUE(ReadWouldBlock(socket));
    }
}

TEST_F(GameServerSocketTest, AnEmptyDatagramWaitingBeforeAPlayersIsNoEmptySocket)
{
    SocketPeer& player = NewPeer();
    Join(player);
    ASSERT_EQ(m_server->Core().ClientCount(), 1u);
    // Empty datagrams, then the player's ping, wait unread while the server's clock
    // passes the silence limit: what waits is the server's lateness, not the player's.
    const std::vector<std::uint8_t> empty;
    for (int i = 0; i < 3; ++i)
        player.socket.send_to(boost::asio::buffer(empty), m_to);
    Ping(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_clock += 4.0;
    m_server->Step(m_clock);
    EXPECT_EQ(m_server->Core().ClientCount(), 1u);
    // Read: the player was heard now.
    Pump();
    m_server->Step(m_clock);
    EXPECT_EQ(m_server->Core().ClientCount(), 1u);
    EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(),
                            [](const std::string& line) { return line.find("silent") != std::string::npos; }),
              0);
}
