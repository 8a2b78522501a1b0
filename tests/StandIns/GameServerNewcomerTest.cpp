// What a newcomer on the stand-in game server is told of the other players: every
// one's name and ship, though the login answer's list holds PlayerListLimit of them
// at most and was made before the login proved itself; and what the server does when
// it cannot sign a datagram. The core is driven directly on a scripted clock by peers
// that read what they are sent as the client does.

#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"
#include "tests/Network/WithoutMac.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;

// A peer, each from an address of its own: its credentials, the id its answer gave,
// its own sequence, the number of the last datagram it heard (which it acknowledges),
// and the players it knows, by id, as the client keeps them: from the answer's list
// and each spawn, gone at a despawn or a logout.
struct Peer
{
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    std::uint16_t sequence = 0;
    std::uint16_t heard = 0;
    std::size_t listed = 0;
    std::map<std::uint8_t, std::pair<std::string, std::uint8_t>> known;
    // The numbers of the spawns it was sent.
    std::vector<std::uint16_t> spawns;
};

class GameServerNewcomerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        Start();
    }
    void Start(const GameServerOptions& options = {})
    {
        m_core = std::make_unique<GameServerCore>(options);
        m_core->log = [this](const std::string& line) { m_lines.push_back(line); };
    }

    Peer& NewPeer()
    {
        const int n = static_cast<int>(m_peers.size());
        auto peer = std::make_unique<Peer>();
        peer->at = Endpoint(
            boost::asio::ip::make_address_v4(fmt::format("127.1.{}.{}", n / 250, n % 250 + 1)), 20000);
        peer->guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        peer->key = DatagramKeyOf(peer->guest.authTok);
        m_peers.push_back(std::move(peer));
        return *m_peers.back();
    }

    template <typename M>
    void Send(Peer& peer, M message)
    {
        message.header.mpid = peer.id;
        message.header.mrqseq = ++peer.sequence;
        message.header.mrqlastokseq = peer.heard;
        std::vector<std::uint8_t> bytes = MessageBytes(message, {});
        const std::vector<std::uint8_t> datagram = *SignDatagram(peer.key, bytes);
        // The login goes with its ten copies, as the client sends it.
        for (int copy = 0; copy < (message.header.mtype == CSLogin ? 11 : 1); ++copy)
            m_core->HandleDatagram(peer.at, datagram, m_now);
        Distribute();
    }
    void Ping(Peer& peer)
    {
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        Send(peer, ping);
    }
    void LogIn(Peer& peer)
    {
        peer.sequence = 0;
        Send(peer, BuildLogin(peer.guest));
        ASSERT_NE(peer.id, 0);
    }
    // Pings that acknowledge each probe heard: the whole proof.
    void Prove(Peer& peer)
    {
        for (int probe = 0; probe < ProofProbes; ++probe)
            Ping(peer);
    }
    void Join(Peer& peer)
    {
        LogIn(peer);
        Prove(peer);
    }
    void Spawn(Peer& peer, std::uint8_t ship)
    {
        QRXSeriC::MSpawn spawn;
        spawn.header.mtype = CSSpawn;
        spawn.shipType = ship;
        Send(peer, spawn);
    }

    void Distribute()
    {
        for (const auto& out : m_core->TakeOutgoing())
        {
            const auto peer =
                std::find_if(m_peers.begin(), m_peers.end(), [&](const auto& p) { return p->at == out.to; });
            if (peer == m_peers.end()) continue;
            Take(**peer, *out.datagram);
        }
    }
    static void Take(Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        ASSERT_EQ(CheckDatagram(datagram, peer.key), DatagramCheck::Ok);
        const std::span<const std::uint8_t> body(datagram.data(), datagram.size() - DatagramTagSize);
        ASSERT_TRUE(BodyIsWhole(body));
        const QRXSeriC::MessageHeader h = HeaderOf(datagram);
        peer.heard = h.mrqseq;
        switch (h.mtype)
        {
        case SCLogin:
        {
            peer.id = h.mpid;
            const std::vector<std::uint8_t> payload(PayloadOf(body).begin(), PayloadOf(body).end());
            const std::vector<PlayerListEntry> list = ReadPlayerList(DecompressPayload(payload));
            peer.listed = list.size();
            for (const PlayerListEntry& entry : list)
                peer.known[entry.id] = {entry.name, entry.shipType};
            break;
        }
        case SCSpawn:
        {
            const auto m = MessageAs<QRXSeriC::MSpawn>(body);
            peer.spawns.push_back(h.mrqseq);
            if (m.despawn)
                peer.known.erase(h.mpid);
            else
                peer.known[h.mpid] = {FieldText(m.name, sizeof m.name), m.shipType};
            break;
        }
        case SCLogout:
            peer.known.erase(h.mpid);
            break;
        default:
            break;
        }
    }

    // The players the server holds, but `except`: their names and ships by id.
    std::map<std::uint8_t, std::pair<std::string, std::uint8_t>> Expected(const Peer& except) const
    {
        std::map<std::uint8_t, std::pair<std::string, std::uint8_t>> players;
        for (const auto& [peer, ship] : m_ships)
            if (peer != &except) players[peer->id] = {peer->guest.authLogin, ship};
        return players;
    }

    std::unique_ptr<GameServerCore> m_core;
    double m_now = 10.0;
    std::vector<std::unique_ptr<Peer>> m_peers;
    // Each player and the ship it holds (0 until it spawns).
    std::map<const Peer*, std::uint8_t> m_ships;
    std::vector<std::string> m_lines;
};
} // namespace

TEST_F(GameServerNewcomerTest, ANewcomerLearnsEveryPlayersNameAndShipThoughTheAnswerListsFewer)
{
    // 160 players, every third spawned with a ship of its own.
    for (int i = 0; i < 160; ++i)
    {
        Peer& p = NewPeer();
        Join(p);
        const auto ship = static_cast<std::uint8_t>(i % 3 == 0 ? i % ShipTypeCount : 0);
        if (ship != 0) Spawn(p, ship);
        m_ships[&p] = ship;
    }
    ASSERT_EQ(m_core->ClientCount(), 160u);

    Peer& newcomer = NewPeer();
    LogIn(newcomer);
    EXPECT_EQ(newcomer.listed, PlayerListLimit);
    // Nothing more before its proof.
    EXPECT_TRUE(newcomer.spawns.empty());
    Prove(newcomer);
    ASSERT_EQ(m_core->ClientCount(), 161u);
    EXPECT_EQ(newcomer.known, Expected(newcomer));
    // In its reliable sequence right after the answer (number 1), kept until it
    // acknowledges them.
    ASSERT_EQ(newcomer.spawns.size(), 160u);
    EXPECT_EQ(newcomer.spawns.front(), 2);
    EXPECT_EQ(newcomer.spawns.back(), 161);
    const std::size_t kept = m_core->KeptBytes();
    Ping(newcomer);
    EXPECT_LT(m_core->KeptBytes(), kept - 160 * sizeof(QRXSeriC::MSpawn));
}

TEST_F(GameServerNewcomerTest, ANewcomerLearnsOfPlayersThatCameWhileItProvedAndOfTheBot)
{
    GameServerOptions options;
    options.script = "0 bot 7 Robin 3\n";
    Start(options);
    Peer& first = NewPeer();
    Join(first);
    m_ships[&first] = 0;
    Peer& newcomer = NewPeer();
    LogIn(newcomer);
    // In while the newcomer still proves itself: its answer named the first and the bot.
    Peer& between = NewPeer();
    Join(between);
    Spawn(between, 4);
    m_ships[&between] = 4;
    EXPECT_EQ(newcomer.listed, 2u);
    Prove(newcomer);
    auto expected = Expected(newcomer);
    expected[7] = {"Robin", 3};
    EXPECT_EQ(newcomer.known, expected);
}

TEST_F(GameServerNewcomerTest, ADatagramThatCannotBeSignedIsNotSent)
{
    // The bot's spawn goes to every player once one has spawned.
    GameServerOptions options;
    options.script = "0 bot 7 Robin 3\n0.5 spawn 1\n";
    Start(options);
    Peer& a = NewPeer();
    Peer& b = NewPeer();
    Peer& late = NewPeer();
    // Its tag four zero bytes: were the key taken as made, a tag check that fails open
    // would pass it.
    QRXSeriC::MLogin lateLogin = BuildLogin(late.guest);
    lateLogin.header.mrqseq = 1;
    std::vector<std::uint8_t> login = MessageBytes(lateLogin, {});
    login.insert(login.end(), DatagramTagSize, 0);
    Join(a);
    Join(b);
    Spawn(a, 1);
    ASSERT_EQ(m_core->ClientCount(), 2u);
    m_now += 1.0;
    WithoutMac(
        [&]
        {
            m_core->Tick(m_now);
            // The bot's spawn could be signed for neither player: nothing new goes (the
            // newest each was sent, overdue, may go again as it was signed then), and
            // each player goes with a line.
            for (const auto& out : m_core->TakeOutgoing())
            {
                const Peer& to = out.to == a.at ? a : b;
                EXPECT_FALSE(SequenceAhead(HeaderOf(*out.datagram).mrqseq, to.heard));
            }
            EXPECT_EQ(m_core->ClientCount(), 0u);
            // A login whose key cannot be made is refused (the socket's server logs
            // the exception), and nothing is sent.
            EXPECT_THROW(m_core->HandleDatagram(late.at, login, m_now), std::runtime_error);
            EXPECT_TRUE(m_core->TakeOutgoing().empty());
            EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
        });
    EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(),
                            [](const std::string& line)
                            { return line.find("its tag cannot be made") != std::string::npos; }),
              2);
}
