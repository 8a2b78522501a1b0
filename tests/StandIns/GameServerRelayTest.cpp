// How the stand-in game server relays positions and introduces a newcomer: a player's
// positions beyond its rate are read but not relayed, a round sends each player's newest
// position only and its parts run on threads of their own, and a newcomer behind a small
// receive buffer is told of every player at the pace it acknowledges and stays. The core
// is driven directly on a scripted clock by peers that keep a reliable queue as the
// client does: each acknowledges how far it has received without a gap and asks for
// what it misses.

#include "Network/Dictionary.h"
#include "Network/ReliableQueue.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <deque>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;

struct Peer
{
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    ReliableQueue queue;
    // The players it knows (by spawn, gone at a logout) and the positions it read of each.
    std::map<std::uint8_t, std::string> known;
    std::map<std::uint8_t, int> positions;
    std::vector<float> xs; // the x of each position read, in order
    // Datagrams it can take in a frame (0: any), the share its link loses each way, and
    // the link's delay each way.
    std::size_t perFrame = 0;
    double loss = 0.0;
    double delay = 0.0;
    std::size_t takenThisFrame = 0;
};

class GameServerRelayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        m_core = std::make_unique<GameServerCore>(GameServerOptions{});
        m_lines.clear();
        m_inFlight.clear();
        m_core->log = [this](const std::string& line) { m_lines.push_back(line); };
    }

    Peer& NewPeer()
    {
        const int n = static_cast<int>(m_peers.size());
        auto peer = std::make_unique<Peer>();
        peer->at =
            Endpoint(boost::asio::ip::make_address_v4(fmt::format("127.2.{}.{}", n / 250, n % 250 + 1)), 21000);
        peer->guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        peer->key = DatagramKeyOf(peer->guest.authTok);
        m_peers.push_back(std::move(peer));
        return *m_peers.back();
    }

    template <typename M>
    std::vector<std::uint8_t> Datagram(Peer& peer, M message, std::span<const std::uint8_t> payload = {})
    {
        peer.queue.Stamp(message.header, m_now);
        message.header.mpid = peer.id;
        std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
        return *SignDatagram(peer.key, bytes);
    }
    template <typename M>
    void Send(Peer& peer, M message, std::span<const std::uint8_t> payload = {})
    {
        const std::vector<std::uint8_t> datagram = Datagram(peer, message, payload);
        if (peer.delay > 0)
        {
            if (!Lost(peer)) m_inFlight.push_back({m_now + peer.delay, &peer, true, datagram});
            return;
        }
        for (int copy = 0; copy < (message.header.mtype == CSLogin ? 11 : 1); ++copy)
            m_core->HandleDatagram(peer.at, datagram, m_now);
        Deliver(m_core->TakeOutgoing());
    }
    bool Lost(const Peer& peer)
    {
        return peer.loss > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < peer.loss;
    }
    void Ping(Peer& peer)
    {
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        Send(peer, ping);
    }
    void Position(Peer& peer, float x)
    {
        QRXSeriC::MPosition m;
        m.header.mtype = CSPos;
        m.pose.x = x;
        Send(peer, m);
    }
    void Join(Peer& peer)
    {
        Send(peer, BuildLogin(peer.guest));
        ASSERT_NE(peer.id, 0);
        for (int probe = 0; probe < ProofProbes; ++probe)
            Ping(peer);
    }
    void Tick(double dt)
    {
        m_now += dt;
        for (auto& peer : m_peers)
            peer->takenThisFrame = 0;
        // What a slow link carries arrives (its delay is the same each way: in order).
        while (!m_inFlight.empty() && m_inFlight.front().at <= m_now)
        {
            const InFlight arrived = std::move(m_inFlight.front());
            m_inFlight.pop_front();
            if (arrived.toServer)
            {
                m_core->HandleDatagram(arrived.peer->at, arrived.bytes, m_now);
                Deliver(m_core->TakeOutgoing());
            }
            else
                Take(*arrived.peer, arrived.bytes);
        }
        m_core->Tick(m_now);
        Deliver(m_core->TakeOutgoing());
    }

    void Deliver(const std::vector<GameServerCore::Outgoing>& outgoing)
    {
        for (const auto& out : outgoing)
        {
            const auto peer =
                std::find_if(m_peers.begin(), m_peers.end(), [&](const auto& p) { return p->at == out.to; });
            if (peer == m_peers.end()) continue;
            if ((*peer)->delay > 0)
            {
                if (!Lost(**peer)) m_inFlight.push_back({m_now + (*peer)->delay, peer->get(), false, *out.datagram});
            }
            else if (!Lost(**peer))
                Take(**peer, *out.datagram);
        }
    }
    void Take(Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        // What the buffer has no room for never comes.
        if (peer.perFrame > 0 && peer.takenThisFrame >= peer.perFrame) return;
        ++peer.takenThisFrame;
        ASSERT_EQ(CheckDatagram(datagram, peer.key), DatagramCheck::Ok);
        const std::span<const std::uint8_t> body(datagram.data(), datagram.size() - DatagramTagSize);
        const QRXSeriC::MessageHeader h = HeaderOf(datagram);
        if (peer.queue.CheckReceive(h, m_now)) return;
        switch (h.mtype)
        {
        case SCLogin: peer.id = h.mpid; break;
        case SCSpawn:
        {
            const auto m = MessageAs<QRXSeriC::MSpawn>(body);
            peer.known[h.mpid] = FieldText(m.name, sizeof m.name);
            break;
        }
        case SCLogout: peer.known.erase(h.mpid); break;
        case SCPos:
        {
            ++peer.positions[h.mpid];
            // Copied out of the packed message: a reference to it would be misaligned.
            const float x = MessageAs<QRXSeriC::MPosition>(body).pose.x;
            peer.xs.push_back(x);
            break;
        }
        default: break;
        }
    }

    std::size_t LinesWith(const std::string& part) const
    {
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line)
                                                       { return line.find(part) != std::string::npos; }));
    }

    std::unique_ptr<GameServerCore> m_core;
    double m_now = 10.0;
    std::vector<std::unique_ptr<Peer>> m_peers;
    std::vector<std::string> m_lines;
    std::mt19937 m_random{58};
    // Datagrams on a slow link, to the server or to its peer.
    struct InFlight
    {
        double at = 0.0;
        Peer* peer = nullptr;
        bool toServer = false;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<InFlight> m_inFlight;
};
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

TEST_F(GameServerRelayTest, PositionsBeyondAPlayersRateAreReadButNotRelayed)
{
    struct Case
    {
        const char* what;
        int count;
        double interval;
        int relayedAtLeast;
        int relayedAtMost;
    };
    // A burst of PositionBurst at once, then PositionRate a second.
    const Case cases[] = {
        {"the client's pace for two seconds", 60, 1.0 / 30.0, 60, 60},
        {"twice its pace, as when it fires, for two seconds", 120, 1.0 / 60.0, 120, 120},
        {"three hundred at once", 300, 0.0, 30, 30},
        {"5,000 over a second", 5000, 1.0 / 5000.0, 89, 90},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        Peer& sender = NewPeer();
        Peer& other = NewPeer();
        Join(sender);
        Join(other);
        for (int i = 0; i < c.count; ++i)
        {
            Position(sender, static_cast<float>(i));
            m_now += c.interval;
        }
        // Each ping acknowledges what the other heard: it stays.
        Ping(other);
        EXPECT_GE(other.positions[sender.id], c.relayedAtLeast);
        EXPECT_LE(other.positions[sender.id], c.relayedAtMost);
        EXPECT_EQ(m_core->PositionsOverRate(), static_cast<std::uint64_t>(c.count - other.positions[sender.id]));
        // Read and acknowledged all the same: nothing of the sender's is missing, and it
        // is not dropped.
        EXPECT_EQ(m_core->MissingCount(), 0u);
        EXPECT_EQ(m_core->ClientCount(), 2u);
        EXPECT_EQ(LinesWith("dropped"), 0u);
    }
}

TEST_F(GameServerRelayTest, ARoundSendsEachPlayersNewestPositionOnThreadsOfDisjointRecipients)
{
    m_core->relayInRounds = true;
    Peer& a = NewPeer();
    Peer& b = NewPeer();
    Peer& c = NewPeer();
    Peer& d = NewPeer();
    for (Peer* p : {&a, &b, &c, &d})
        Join(*p);
    Position(a, 1.0f);
    Position(a, 2.0f);
    Position(a, 3.0f);
    Position(b, 7.0f);
    // Nothing goes before the round.
    for (Peer* p : {&a, &b, &c, &d})
        EXPECT_TRUE(p->positions.empty());
    EXPECT_EQ(m_core->RelayWork(), 2u * 4u);
    std::vector<GameServerCore::Outgoing> parts[2];
    std::thread other([&] { m_core->RelayPart(1, 2, m_now, &parts[1]); });
    m_core->RelayPart(0, 2, m_now, &parts[0]);
    other.join();
    m_core->EndRelayRound(m_now);
    std::set<Endpoint> recipients[2];
    for (int part = 0; part < 2; ++part)
    {
        for (const auto& out : parts[part])
            recipients[part].insert(out.to);
        Deliver(parts[part]);
    }
    // Two parts of two recipients each, none in both.
    EXPECT_EQ(recipients[0].size(), 2u);
    EXPECT_EQ(recipients[1].size(), 2u);
    for (const Endpoint& at : recipients[0])
        EXPECT_FALSE(recipients[1].contains(at));
    // a's three positions thinned to its newest, for everyone alike; none to its sender.
    EXPECT_EQ(m_core->PositionsThinned(), 2u);
    for (Peer* p : {&c, &d})
    {
        EXPECT_EQ(p->positions[a.id], 1);
        EXPECT_EQ(p->positions[b.id], 1);
        EXPECT_TRUE(std::find(p->xs.begin(), p->xs.end(), 3.0f) != p->xs.end());
    }
    EXPECT_EQ(b.xs, std::vector<float>{3.0f});
    EXPECT_EQ(a.xs, std::vector<float>{7.0f});
    // The round is over: nothing is sent twice.
    EXPECT_EQ(m_core->RelayWork(), 0u);
    for (Peer* p : {&a, &b, &c, &d})
        Ping(*p);
    EXPECT_EQ(m_core->ClientCount(), 4u);
}

TEST_F(GameServerRelayTest, WhileTheServerIsBehindInReadingARecipientNearItsBoundIsSentFewerPositionsNotDropped)
{
    // The recipient's acknowledgements wait unread (it never sends here); the sender
    // sends full positions at its rate for 4 s: far past the recipient's bound of
    // unacknowledged bytes.
    std::vector<std::uint8_t> payload(MaximumDatagramSize - sizeof(QRXSeriC::MPosition) - DatagramTagSize, 0x5A);
    struct Case
    {
        const char* what;
        bool behind;
        bool dropped;
    };
    const Case cases[] = {
        {"read up to now: the recipient that acknowledges nothing goes", false, true},
        {"behind in reading: it stays, sent no more than its bound", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        m_core->relayInRounds = true;
        Peer& sender = NewPeer();
        Peer& recipient = NewPeer();
        Join(sender);
        Join(recipient);
        const double heard = m_now;
        for (int i = 0; i < 240 && m_core->ClientCount() == 2; ++i)
        {
            m_now += 1.0 / PositionRate;
            m_core->HeardUpTo(c.behind ? heard : m_now);
            QRXSeriC::MPosition m;
            m.header.mtype = CSPos;
            m.payloadLength = static_cast<std::uint16_t>(payload.size());
            m_core->HandleDatagram(sender.at, Datagram(sender, m, payload), m_now);
            m_core->RelayPart(0, 1, m_now, nullptr);
            m_core->EndRelayRound(m_now);
            Deliver(m_core->TakeOutgoing());
            EXPECT_LE(m_core->KeptBytes(), MaxUnacknowledgedBytes + 2 * MaximumDatagramSize);
        }
        EXPECT_EQ(m_core->ClientCount(), c.dropped ? 1u : 2u);
        EXPECT_EQ(LinesWith("datagrams not acknowledged"), c.dropped ? 1u : 0u);
    }
}

TEST_F(GameServerRelayTest, ANewcomerBehindASmallBufferOrALossyLinkLearnsEveryPlayerAndStays)
{
    struct Case
    {
        const char* what;
        std::size_t perFrame;
        double loss;
        double delay;
    };
    // A newcomer that reads once a frame (60 Hz) and whose buffer holds eight datagrams:
    // of a burst of 120 spawns, 112 asked for one at a time, 30 a second, would take
    // longer than the 3 s a datagram may wait for its acknowledgement. On a slow link,
    // each of the losses (some three a second of the answers to its pings) asked for
    // one at a time, a round trip each, would fall further behind until one waited 3 s.
    const Case cases[] = {
        {"eight datagrams a frame", 8, 0.0, 0.0},
        {"eight datagrams a frame, 5% lost", 8, 0.05, 0.0},
        {"a link losing 20%", 0, 0.2, 0.0},
        {"a 300 ms link losing 5% each way", 0, 0.05, 0.15},
    };
    constexpr int Players = 120;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        for (int i = 0; i < Players; ++i)
            Join(NewPeer());
        Peer& newcomer = NewPeer();
        // Its login and proof get through; what comes after is limited.
        Send(newcomer, BuildLogin(newcomer.guest));
        ASSERT_NE(newcomer.id, 0);
        for (int probe = 0; probe + 1 < ProofProbes; ++probe)
            Ping(newcomer);
        newcomer.perFrame = c.perFrame;
        newcomer.loss = c.loss;
        newcomer.delay = c.delay;
        newcomer.takenThisFrame = 0;
        Ping(newcomer); // the proof: the spawns follow at once
        int frames = 0;
        for (; frames < 5 * 60 && newcomer.known.size() < static_cast<std::size_t>(Players); ++frames)
        {
            Tick(1.0 / 60.0);
            Ping(newcomer);
            if (frames % 6 == 0)
                for (int i = 0; i < Players; ++i)
                    Ping(*m_peers[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(newcomer.known.size(), static_cast<std::size_t>(Players)) << "after " << frames << " frames";
        // It stays, a while longer.
        for (int more = 0; more < 30 * 60; ++more)
        {
            Tick(1.0 / 60.0);
            Ping(newcomer);
            if (more % 6 == 0)
                for (int i = 0; i < Players; ++i)
                    Ping(*m_peers[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(m_core->ClientCount(), static_cast<std::size_t>(Players) + 1);
        EXPECT_EQ(LinesWith("dropped"), 0u);
    }
}

namespace
{
// A player on a socket of its own, playing the client's part as the peers above do.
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
        // The core's clock stands still: a player's rate of positions is counted on it.
        m_server->clock = [] { return 100.0; };
        m_server->Start(false);
        m_to = Endpoint(boost::asio::ip::make_address_v4(options.address), options.port);
    }
    void TearDown() override { m_server.reset(); }

    SocketPeer& NewPeer()
    {
        const int n = static_cast<int>(m_peers.size());
        m_peers.push_back(std::make_unique<SocketPeer>(m_peerIo, fmt::format("127.59.{}.{}", getpid() % 250 + 1, n + 1)));
        return *m_peers.back();
    }
    template <typename M>
    void Send(SocketPeer& peer, M message, int copies = 1)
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
    EXPECT_EQ(m_server->Core().PositionsOverRate(), static_cast<std::uint64_t>(Flood - PositionBurst));
    const int fromFlooder = m_peers[0]->positions[flooder.id];
    EXPECT_GE(fromFlooder, 1);
    EXPECT_LE(fromFlooder, static_cast<int>(PositionBurst));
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
                            [](const std::string& line) { return line.find("dropped") != std::string::npos; }),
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
