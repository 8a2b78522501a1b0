// The stand-in game server against peers that do not play by the rules, with
// hand-made datagrams: an address that never shows it receives (a forged sender),
// logins that would take every slot, peers that never acknowledge or keep asking
// for the same datagram, and peers that make it write a line per datagram. The core
// is driven directly on a scripted clock; the reflection case runs the server on a
// loopback socket.

#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;

// A peer as the test plays it: its address, credentials, the id its login answer
// gave, its own sequence and the newest number it has received from the server.
struct Peer
{
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    std::uint16_t sequence = 0;
    std::uint16_t received = 0;
    // False: the peer keeps acknowledging what it had when it stopped.
    bool acknowledges = true;
    std::uint16_t acknowledged = 0;
    std::uint64_t bytesIn = 0;  // from the server
    std::uint64_t bytesOut = 0; // to the server
    std::map<std::uint16_t, int> copies; // of each sequence number received
    std::vector<std::pair<std::uint8_t, std::uint8_t>> messages; // type and id of each
};

Peer MakePeer(int n, const GuestCredentials& guest)
{
    Peer p;
    p.at = Endpoint(boost::asio::ip::make_address_v4("127.0.0.2"), static_cast<std::uint16_t>(20000 + n));
    p.guest = guest;
    p.key = DatagramKeyOf(guest.authTok);
    return p;
}

GuestCredentials NewGuest()
{
    return IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
}

// The peer's next datagram: its id, its next sequence number, its acknowledgement,
// signed with its key. The id, resend request and acknowledgement of `header`
// override them when it is given.
template <typename M>
std::vector<std::uint8_t> Datagram(Peer& peer, M message, std::span<const std::uint8_t> payload = {},
                                   std::optional<QRXSeriC::MessageHeader> header = std::nullopt)
{
    if (peer.acknowledges) peer.acknowledged = peer.received;
    message.header.mpid = peer.id;
    message.header.mrqseq = ++peer.sequence;
    message.header.mrqlastokseq = peer.acknowledged;
    if (header)
    {
        message.header.mpid = header->mpid;
        message.header.mrqreqresend = header->mrqreqresend;
        message.header.mrqlastokseq = header->mrqlastokseq;
    }
    std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
    return *SignDatagram(peer.key, bytes);
}

QRXSeriC::MPing Ping()
{
    QRXSeriC::MPing m;
    m.header.mtype = CSPing;
    return m;
}

// A position datagram of the largest size a peer accepts.
QRXSeriC::MPosition FullPosition(std::vector<std::uint8_t>& payload)
{
    QRXSeriC::MPosition m;
    m.header.mtype = CSPos;
    payload.assign(MaximumDatagramSize - sizeof m - DatagramTagSize, 0x5A);
    m.payloadLength = static_cast<std::uint16_t>(payload.size());
    return m;
}

class GameServerPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        Restart();
    }
    // A fresh server; the peers are forgotten.
    void Restart()
    {
        m_core = std::make_unique<GameServerCore>(GameServerOptions{});
        m_core->log = [this](const std::string& line) { m_lines.push_back(line); };
        m_peers.clear();
        m_lines.clear();
    }

    void Deliver(Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        peer.bytesOut += datagram.size();
        m_core->HandleDatagram(peer.at, datagram, m_now);
        Distribute();
    }
    template <typename M>
    void Send(Peer& peer, M message, std::span<const std::uint8_t> payload = {},
              std::optional<QRXSeriC::MessageHeader> header = std::nullopt)
    {
        Deliver(peer, Datagram(peer, message, payload, header));
    }
    void Tick(double dt)
    {
        m_now += dt;
        m_core->Tick(m_now);
        Distribute();
    }

    // What the server sent goes to the peers it is addressed to.
    void Distribute()
    {
        for (const auto& out : m_core->TakeOutgoing())
        {
            const auto peer = std::find_if(m_peers.begin(), m_peers.end(), [&](const Peer* p) { return p->at == out.to; });
            if (peer == m_peers.end()) continue;
            Peer& p = **peer;
            p.bytesIn += out.datagram->size();
            const QRXSeriC::MessageHeader h = HeaderOf(*out.datagram);
            const std::uint16_t sequence = h.mrqseq; // not by reference into the packed header
            ++p.copies[sequence];
            p.messages.emplace_back(h.mtype, h.mpid);
            if (SequenceAhead(h.mrqseq, p.received)) p.received = h.mrqseq;
            if (h.mtype == SCLogin) p.id = h.mpid;
        }
    }

    // A login and its ten copies, as the client sends them; the answer's id lands in
    // peer.id.
    void LogIn(Peer& peer)
    {
        if (std::find(m_peers.begin(), m_peers.end(), &peer) == m_peers.end()) m_peers.push_back(&peer);
        peer.sequence = 0;
        const std::vector<std::uint8_t> login = Datagram(peer, BuildLogin(peer.guest));
        for (int copy = 0; copy < 11; ++copy)
            Deliver(peer, login);
    }
    // A login answered and proved with a ping, as the client does.
    void Join(Peer& peer)
    {
        LogIn(peer);
        ASSERT_NE(peer.id, 0);
        Send(peer, Ping());
    }

    // `count` peers on ports from `firstPort` on, each with credentials of its own or
    // all with `shared`; each logs in, and proves its login when `join` is set. The
    // server's datagrams find the peers by address, so they never move.
    std::vector<Peer> Crowd(int count, int firstPort, bool join, const std::optional<GuestCredentials>& shared = {})
    {
        std::vector<Peer> crowd;
        crowd.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            crowd.push_back(MakePeer(firstPort + i, shared ? *shared : NewGuest()));
            if (join)
                Join(crowd.back());
            else
                LogIn(crowd.back());
        }
        return crowd;
    }

    std::size_t LinesWith(const std::string& part) const
    {
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line)
                                                       { return line.find(part) != std::string::npos; }));
    }

    std::unique_ptr<GameServerCore> m_core;
    double m_now = 10.0;
    std::vector<Peer*> m_peers;
    std::vector<std::string> m_lines;
};
} // namespace

TEST_F(GameServerPeerTest, ALoginHoldsASlotOnlyOnceItsAddressProvesItReceives)
{
    // What the next datagram with a client id carries after the login answer (id 0:
    // the answer's own; a non-zero acknowledgement: the answer's number 1).
    struct Case
    {
        const char* what;
        int idOffset; // added to the answer's id (wrapping within 1-255)
        std::uint16_t acknowledged;
        bool proves;
    };
    const Case cases[] = {
        {"the answer's id and number", 0, 1, true},
        {"another id", 1, 1, false},
        {"the answer's id, nothing acknowledged", 0, 0, false},
        {"the answer's id, a number never sent", 0, 2, false},
    };
    QRXSeriC::MPosition position;
    position.header.mtype = CSPos;
    std::set<int> ids;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Restart();
        Peer player = MakePeer(2, NewGuest());
        Join(player);
        ids.insert(player.id);
        Peer peer = MakePeer(1, NewGuest());
        LogIn(peer);
        ASSERT_NE(peer.id, 0);
        ASSERT_EQ(peer.copies[1], 1);
        EXPECT_EQ(m_core->ClientCount(), 1u);
        EXPECT_EQ(m_core->UnprovenLoginCount(), 1u);

        // Datagrams without an id (the login's copies, or a forger's) prove nothing, end
        // nothing and are not answered; nothing of the player reaches the login.
        const std::uint64_t before = peer.bytesIn;
        for (int i = 0; i < 3; ++i)
        {
            Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, 0, 0, 0, 1});
            Send(player, position);
        }
        EXPECT_EQ(peer.bytesIn, before);
        EXPECT_EQ(m_core->UnprovenLoginCount(), 1u);

        const auto id = static_cast<std::uint8_t>((peer.id - 1 + c.idOffset) % 255 + 1);
        Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, id, 0, 0, c.acknowledged});
        EXPECT_EQ(m_core->ClientCount(), c.proves ? 2u : 1u);
        EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
        // A proof is read as the ping it is, and the player's positions follow.
        EXPECT_EQ(peer.bytesIn > before, c.proves);
        const std::uint64_t answered = peer.bytesIn;
        Send(player, position);
        EXPECT_EQ(peer.bytesIn > answered, c.proves);
        EXPECT_EQ(LinesWith(fmt::format("I: pid:{} logged in as {}", peer.id, peer.guest.authLogin)), c.proves ? 1u : 0u);
        if (!c.proves)
        {
            EXPECT_EQ(LinesWith(fmt::format("W: login of {} from 127.0.0.2:20001 dropped: answered with pid:{}",
                                            peer.guest.authLogin, id)),
                      1u);
        }
    }
    // The first login of each fresh server: the id is drawn, not counted from 1 (four
    // equal draws of 255 would be a one in 16 million chance).
    EXPECT_GT(ids.size(), 1u);
}

TEST_F(GameServerPeerTest, ALongLoginAnswerWaitsForTheLoginsCopies)
{
    // A hundred players make the answer's player list longer than three times one login.
    const std::vector<Peer> players = Crowd(100, 100, true);
    ASSERT_EQ(m_core->ClientCount(), 100u);

    Peer late = MakePeer(1, NewGuest());
    m_peers.push_back(&late);
    const std::vector<std::uint8_t> login = Datagram(late, BuildLogin(late.guest));
    Deliver(late, login);
    EXPECT_EQ(late.bytesIn, 0u);
    // The client sends ten more copies; the answer leaves once they cover it, once.
    for (int copy = 0; copy < 10; ++copy)
        Deliver(late, login);
    ASSERT_NE(late.id, 0);
    EXPECT_EQ(late.copies[1], 1);
    EXPECT_GT(late.bytesIn, UnprovenReplyFactor * login.size());
    EXPECT_LE(late.bytesIn, UnprovenReplyFactor * late.bytesOut);
    Send(late, Ping());
    EXPECT_EQ(m_core->ClientCount(), 101u);
}

TEST_F(GameServerPeerTest, OneCredentialHoldsOneSlotAndUnprovenLoginsGiveWay)
{
    // 255 logins of one credential from 255 ports: each replaces the one before.
    const std::vector<Peer> ports = Crowd(255, 1000, false, NewGuest());
    EXPECT_EQ(m_core->UnprovenLoginCount(), 1u);
    EXPECT_EQ(m_core->ClientCount(), 0u);

    // Logins of 255 credentials that never prove themselves: every id is taken, but by
    // nobody who holds a slot.
    const std::vector<Peer> strangers = Crowd(255, 2000, false);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 255u);

    // A player still gets in, with its own slot, and the next login too; the player
    // list of the answer names only players.
    Peer first = MakePeer(1, NewGuest());
    Join(first);
    Peer second = MakePeer(2, NewGuest());
    Join(second);
    EXPECT_EQ(m_core->ClientCount(), 2u);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 253u);

    // The first player logs in again from another port: the older login goes, and the
    // other player hears of it.
    Peer again = MakePeer(3, first.guest);
    Join(again);
    EXPECT_EQ(m_core->ClientCount(), 2u);
    EXPECT_EQ(LinesWith(fmt::format("I: pid:{} replaced by a new login", first.id)), 1u);
    const auto told = std::make_pair(static_cast<std::uint8_t>(SCLogout), first.id);
    EXPECT_NE(std::find(second.messages.begin(), second.messages.end(), told), second.messages.end());
    // The old port is no one now: its datagrams are not read.
    const std::uint64_t before = first.bytesIn;
    Send(first, Ping());
    EXPECT_EQ(first.bytesIn, before);
}

TEST_F(GameServerPeerTest, APeerPastItsBoundsIsDroppedWithALine)
{
    std::vector<std::uint8_t> payload;
    const QRXSeriC::MPosition position = FullPosition(payload);
    QRXSeriC::MPosition small;
    small.header.mtype = CSPos;

    // Each case runs with two players: `other`, which plays by the rules, and `peer`,
    // which does not; it returns a part of the line that drops `peer`.
    struct Case
    {
        const char* what;
        std::function<std::string(Peer& other, Peer& peer)> run;
    };
    const Case cases[] = {
        {"never acknowledges what it gets",
         [&](Peer& other, Peer& peer)
         {
             peer.acknowledges = false;
             // Full-size positions at 100 Hz; the peer pings, acknowledging nothing new.
             std::size_t kept = 0;
             for (int i = 0; i < 300 && m_core->ClientCount() == 2; ++i)
             {
                 Send(other, position, payload);
                 Send(peer, Ping());
                 kept = std::max(kept, m_core->KeptBytes());
                 Tick(0.01);
             }
             // What it held never passed the bound by more than a datagram, and the one
             // who acknowledges holds next to nothing.
             EXPECT_LE(kept, MaxUnacknowledgedBytes + 2 * MaximumDatagramSize);
             EXPECT_LE(m_core->KeptBytes(), 2 * MaximumDatagramSize);
             EXPECT_GT(peer.bytesIn, MaxUnacknowledgedBytes / 2);
             return std::string(" datagrams not acknowledged");
         }},
        {"acknowledges late",
         [&](Peer& other, Peer& peer)
         {
             peer.acknowledges = false;
             // Small positions at 30 Hz: far from the bound in bytes, but never acknowledged.
             for (int i = 0; i < 200 && m_core->ClientCount() == 2; ++i)
             {
                 Send(other, small);
                 Send(peer, Ping());
                 Tick(1.0 / 30.0);
             }
             // Its ping's answer is the first it left unacknowledged.
             return fmt::format("W: pid:{} dropped: mrqseq:{} not acknowledged in 3.0 s", peer.id,
                                peer.acknowledged + 1);
         }},
        {"acknowledges what was never sent",
         [&](Peer&, Peer& peer)
         {
             const auto never = static_cast<std::uint16_t>(peer.received + 5);
             Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, peer.id, 0, 0, never});
             return fmt::format("W: pid:{} dropped: acknowledges mrqseq:{}, never sent", peer.id, never);
         }},
        {"asks for one datagram for ever",
         [&](Peer& other, Peer& peer)
         {
             Send(other, position, payload);
             const std::uint16_t wanted = peer.received;
             EXPECT_EQ(peer.copies[wanted], 1);
             for (int i = 0; i < 100 && m_core->ClientCount() == 2; ++i)
             {
                 Send(peer, Ping(), {},
                      QRXSeriC::MessageHeader{CSPing, peer.id, 0, 1, static_cast<std::uint16_t>(wanted - 1)});
                 Send(other, Ping());
                 Tick(0.04);
             }
             EXPECT_EQ(peer.copies[wanted], 1 + MaxResendsOfOne);
             return fmt::format("W: pid:{} dropped: asks for mrqseq:{} again after {} resends", peer.id, wanted,
                                MaxResendsOfOne);
         }},
        {"skips its own numbers",
         [&](Peer&, Peer& peer)
         {
             for (int i = 0; i < 3 && m_core->ClientCount() == 2; ++i)
             {
                 peer.sequence = static_cast<std::uint16_t>(peer.sequence + 600);
                 Send(peer, Ping());
             }
             return fmt::format("W: pid:{} dropped: 1200 of its datagrams missing", peer.id);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Restart();
        Peer other = MakePeer(1, NewGuest()), peer = MakePeer(2, NewGuest());
        Join(other);
        Join(peer);
        const std::string line = c.run(other, peer);
        EXPECT_EQ(m_core->ClientCount(), 1u);
        EXPECT_EQ(LinesWith(line), 1u) << line << "\n" << ::testing::PrintToString(m_lines);
        EXPECT_EQ(LinesWith("dropped"), 1u) << ::testing::PrintToString(m_lines);
        // The other player hears that it left.
        const auto told = std::make_pair(static_cast<std::uint8_t>(SCLogout), peer.id);
        EXPECT_NE(std::find(other.messages.begin(), other.messages.end(), told), other.messages.end());
    }
}

TEST_F(GameServerPeerTest, APlayersLinesPerDatagramAreLimitedPerPlayer)
{
    Peer flooder = MakePeer(1, NewGuest()), other = MakePeer(2, NewGuest());
    Join(flooder);
    Join(other);
    const std::vector<std::uint8_t> info = WriteInfoText("hello");
    QRXSeriC::MInfo infoMessage;
    infoMessage.header.mtype = CSInfo;
    infoMessage.payloadLength = static_cast<std::uint16_t>(info.size());
    QRXSeriC::MShadowStatus status;
    status.header.mtype = CSShdSta;
    QRXSeriC::MKill kill;
    kill.header.mtype = CSKill;
    kill.victim = 99;
    QRXSeriC::MSpawn spawn;
    spawn.header.mtype = CSSpawn;

    struct Case
    {
        const char* kind;
        std::function<void(Peer&, int)> send;
        const char* line;
    };
    const Case cases[] = {
        {"CSInfo", [&](Peer& p, int) { Send(p, infoMessage, info); }, "I: CSInfo pid:{} hello"},
        {"CSShdSta", [&](Peer& p, int) { Send(p, status); }, "I: CSShdSta pid:{} "},
        {"kill", [&](Peer& p, int) { Send(p, kill); }, "W: pid:{} kill of pid:99 not confirmed"},
        {"spawn",
         [&](Peer& p, int i)
         {
             spawn.despawn = static_cast<std::uint8_t>(i % 2);
             Send(p, spawn);
         },
         "I: pid:{} "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kind);
        m_lines.clear();
        // 2000 datagrams in a second, then one of the other player's.
        for (int i = 0; i < 2000; ++i)
        {
            m_now += 0.0004;
            c.send(flooder, i);
        }
        c.send(other, 0);
        const std::string flooderLine = fmt::format(fmt::runtime(c.line), flooder.id);
        EXPECT_EQ(LinesWith(flooderLine), 3u);
        EXPECT_EQ(LinesWith(fmt::format(fmt::runtime(c.line), other.id)), 1u);
        Tick(1.0);
        EXPECT_EQ(LinesWith(fmt::format("W: 1997 more \"{} pid:{}\" lines not logged", c.kind, flooder.id)), 1u)
            << ::testing::PrintToString(m_lines);
        EXPECT_LE(m_lines.size(), 8u);
    }
    EXPECT_EQ(m_core->ClientCount(), 2u);
}

// The reflection as it was found: a forged login, then forged pings asking for resends
// every 2.5 s, while a player sends full-size positions 30 times a second. The forger
// asks for recent numbers and for the login answer, and logs in again when its login
// is gone. Bytes in and out are counted at the forged address's own socket over 15 s
// of server time.
TEST(GameServerReflection, AnAddressThatNeverProvesItReceivesGetsAtMostThreeTimesItsBytes)
{
    UseDictionaryFile(Dictionary);
    boost::asio::io_context io;
    GameServerOptions options;
    options.address = fmt::format("127.24.{}.1", getpid() % 250 + 1);
    StandInGameServer server(io, options);
    double now = 10.0;
    server.clock = [&] { return now; };
    std::vector<std::string> lines;
    server.Core().log = [&](const std::string& line) { lines.push_back(line); };
    server.Start(false);
    const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address_v4(options.address), GameServerPort);

    using boost::asio::ip::udp;
    udp::socket victim(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    udp::socket player(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    victim.non_blocking(true);
    player.non_blocking(true);
    Peer forger = MakePeer(0, NewGuest());
    Peer honest = MakePeer(0, NewGuest());
    std::array<std::uint8_t, 4096> buffer{};
    // Reads what has arrived at a socket; the player learns its id and what to
    // acknowledge, the victim's bytes are only counted.
    const auto drain = [&](udp::socket& socket, Peer& peer)
    {
        for (;;)
        {
            boost::system::error_code error;
            udp::endpoint from;
            const std::size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
            if (error) return;
            peer.bytesIn += n;
            const QRXSeriC::MessageHeader h = HeaderOf(std::span(buffer.data(), n));
            if (SequenceAhead(h.mrqseq, peer.received)) peer.received = h.mrqseq;
            if (h.mtype == SCLogin) peer.id = h.mpid;
        }
    };
    const auto send = [&](udp::socket& socket, Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        peer.bytesOut += datagram.size();
        socket.send_to(boost::asio::buffer(datagram), at);
    };
    const auto step = [&]
    {
        for (int round = 0; round < 3; ++round)
            io.poll();
        server.Step(now);
        io.poll();
        drain(victim, forger);
        drain(player, honest);
    };

    send(player, honest, Datagram(honest, BuildLogin(honest.guest)));
    // The limit bounds a hang, not a speed.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (honest.id == 0 && std::chrono::steady_clock::now() < limit)
    {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(honest.id, 0);
    send(player, honest, Datagram(honest, QRXSeriC::MSpawn{{CSSpawn}}));

    const std::vector<std::uint8_t> login = Datagram(forger, BuildLogin(forger.guest));
    std::vector<std::uint8_t> payload;
    const QRXSeriC::MPosition position = FullPosition(payload);
    double nextPing = now;
    const double end = now + 15.0;
    for (int frame = 0; now < end; ++frame)
    {
        now += 1.0 / 120.0;
        if (frame % 4 == 0) send(player, honest, Datagram(honest, position, payload));
        if (now >= nextPing)
        {
            // From the forged address: the login (a repeat while it stands), then pings
            // asking for the answer again and for a recent number. It cannot know the id
            // the answer gave.
            nextPing += 2.5;
            send(victim, forger, login);
            const std::uint16_t recent = static_cast<std::uint16_t>(frame / 4);
            for (const std::uint16_t acknowledged : {std::uint16_t{0}, recent})
                send(victim, forger, Datagram(forger, Ping(), {}, QRXSeriC::MessageHeader{CSPing, 0, 0, 1, acknowledged}));
        }
        step();
    }
    step();

    // The answer went out (the forged address is a receiver to the server), and again
    // as asked, but only as far as the bytes in pay for it.
    EXPECT_GT(forger.bytesIn, UnprovenReplyFactor * login.size());
    EXPECT_LE(forger.bytesIn, UnprovenReplyFactor * forger.bytesOut)
        << forger.bytesIn << " bytes out for " << forger.bytesOut << " in";
    // The player was served all along.
    EXPECT_EQ(server.Core().ClientCount(), 1u);
    EXPECT_GT(honest.bytesIn, 0u);
}
