// Logins of one credential from many endpoints at once (one login replayed from forged
// addresses), and what a newcomer is told of the players its login answer named that
// left before it proved itself. The core is driven directly on a scripted clock by
// peers that read what they are sent as the client does.

#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;

// A peer: its credentials, the id its answer gave, its own sequence, the number of the
// last datagram it heard (which it acknowledges), the players it knows as the client
// keeps them (from the answer's list and each spawn, gone at a logout), and the ids
// it was told had logged out.
struct Peer
{
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    std::uint16_t sequence = 0;
    std::uint16_t heard = 0;
    std::set<std::uint8_t> known;
    std::vector<std::uint8_t> loggedOut;
    // Datagrams its link loses from now on, and what was sent to it: bytes and answers.
    int lose = 0;
    std::size_t bytesSent = 0;
    int answersSent = 0;
};

class GameServerCredentialTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        m_core = std::make_unique<GameServerCore>(GameServerOptions{});
    }

    Peer& NewPeer(const GuestCredentials& guest = IssueGuestCredentials(DefaultGuestSecret,
                                                                        "ABCDEFGHIJKLMNOPQRSTUV"))
    {
        const int n = static_cast<int>(m_peers.size());
        auto peer = std::make_unique<Peer>();
        // Each its own address, for as many peers as a test makes.
        peer->at = Endpoint(boost::asio::ip::make_address_v4(fmt::format("127.1.{}.{}", n / 250, n % 250 + 1)),
                            20000);
        peer->guest = guest;
        peer->key = DatagramKeyOf(guest.authTok);
        m_peers.push_back(std::move(peer));
        return *m_peers.back();
    }

    template <typename M> std::vector<std::uint8_t> Datagram(Peer& peer, M message)
    {
        message.header.mpid = peer.id;
        message.header.mrqseq = ++peer.sequence;
        message.header.mrqlastokseq = peer.heard;
        std::vector<std::uint8_t> bytes = MessageBytes(message, {});
        return *SignDatagram(peer.key, bytes);
    }
    template <typename M> void Send(Peer& peer, M message)
    {
        const std::vector<std::uint8_t> datagram = Datagram(peer, message);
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
        Send(peer, BuildLogin(peer.guest));
        ASSERT_NE(peer.id, 0);
    }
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
    void LogOut(Peer& peer)
    {
        QRXSeriC::MLogout bye;
        bye.header.mtype = CSLogout;
        Send(peer, bye);
    }

    // What the server sent goes to the peers at its endpoints; what goes elsewhere is lost.
    void Distribute()
    {
        for (const auto& out : m_core->TakeOutgoing())
        {
            const auto peer =
                std::find_if(m_peers.begin(), m_peers.end(), [&](const auto& p) { return p->at == out.to; });
            if (peer == m_peers.end()) continue;
            (*peer)->bytesSent += out.datagram->size();
            if (HeaderOf(*out.datagram).mtype == SCLogin) ++(*peer)->answersSent;
            if ((*peer)->lose > 0)
                --(*peer)->lose;
            else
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
            // Later answers change nothing: the client keeps the first that reaches it.
            if (peer.id != 0) break;
            peer.id = h.mpid;
            const std::vector<std::uint8_t> payload(PayloadOf(body).begin(), PayloadOf(body).end());
            for (const PlayerListEntry& entry : ReadPlayerList(DecompressPayload(payload)))
                peer.known.insert(entry.id);
            break;
        }
        case SCSpawn:
            peer.known.insert(h.mpid);
            break;
        case SCLogout:
            peer.known.erase(h.mpid);
            peer.loggedOut.push_back(h.mpid);
            break;
        default:
            break;
        }
    }

    std::unique_ptr<GameServerCore> m_core;
    double m_now = 10.0;
    std::vector<std::unique_ptr<Peer>> m_peers;
};
} // namespace

TEST_F(GameServerCredentialTest, ANewcomerIsToldOfPlayersItsAnswerNamedThatLeftBeforeItsProof)
{
    // Two players; a newcomer logs in (its answer names both); then, before its proof:
    struct Case
    {
        const char* what;
        bool namedLeaves; // the second player logs out
        bool latecomer;   // a third player comes and logs out
    };
    const Case cases[] = {
        {"a player the answer named logs out", true, false},
        {"one the answer did not name comes and goes", false, true},
        {"both", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        Peer& first = NewPeer();
        Peer& second = NewPeer();
        Join(first);
        Join(second);
        Peer& newcomer = NewPeer();
        LogIn(newcomer);
        ASSERT_EQ(newcomer.known, (std::set<std::uint8_t>{first.id, second.id}));
        std::vector<std::uint8_t> told;
        if (c.namedLeaves)
        {
            LogOut(second);
            told.push_back(second.id);
        }
        if (c.latecomer)
        {
            Peer& late = NewPeer();
            Join(late);
            LogOut(late);
        }
        std::set<std::uint8_t> players{first.id};
        if (!c.namedLeaves) players.insert(second.id);
        ASSERT_EQ(m_core->ClientCount(), players.size());
        Prove(newcomer);
        ASSERT_EQ(m_core->ClientCount(), players.size() + 1);
        // It knows those there are, and was told of no one it was never told of.
        EXPECT_EQ(newcomer.known, players);
        EXPECT_EQ(newcomer.loggedOut, told);
    }
}

TEST_F(GameServerCredentialTest, ANewcomerAnsweredAgainIsToldOfWhatChangedSinceItsFirstAnswer)
{
    // The newcomer's first answer names two players; it sends nothing for a while (a slow
    // link), so its answer goes again. Meanwhile the second player leaves and another
    // takes its id: the second answer names that one. The client keeps the first answer.
    Peer& first = NewPeer();
    Peer& second = NewPeer();
    Join(first);
    Join(second);
    Peer& newcomer = NewPeer();
    LogIn(newcomer);
    ASSERT_EQ(newcomer.known, (std::set<std::uint8_t>{first.id, second.id}));
    const std::uint8_t reused = second.id;
    LogOut(second);
    // Logins until one is given the id that was the second player's; the others wait.
    Peer* taker = nullptr;
    for (int attempt = 0; attempt < 255 && !taker; ++attempt)
    {
        Peer& peer = NewPeer();
        LogIn(peer);
        if (peer.id == reused) taker = &peer;
    }
    ASSERT_NE(taker, nullptr);
    Prove(*taker);
    ASSERT_EQ(m_core->ClientCount(), 2u);
    const int answers = newcomer.answersSent;
    for (int frame = 0; frame < 60 && newcomer.answersSent == answers; ++frame)
    {
        m_now += 1.0 / 60.0;
        m_core->Tick(m_now);
        Distribute();
    }
    ASSERT_GT(newcomer.answersSent, answers);
    Prove(newcomer);
    ASSERT_EQ(m_core->ClientCount(), 3u);
    // Told that the second player left, then of the one that has its id now.
    EXPECT_EQ(newcomer.loggedOut, std::vector<std::uint8_t>{reused});
    EXPECT_EQ(newcomer.known, (std::set<std::uint8_t>{first.id, reused}));
}

TEST_F(GameServerCredentialTest, ALoginWhoseAnswerIsLostIsAnsweredAgainWithinWhatItsAddressSent)
{
    // The client sends its login's eleven copies once and nothing until it is answered;
    // once answered it pings each frame, acknowledging what it heard last.
    struct Case
    {
        const char* what;
        int lost; // of the server's datagrams to it, from its login on
        bool in;
    };
    const Case cases[] = {
        {"nothing lost: answered once", 0, true},
        {"the answer lost", 1, true},
        {"the answer and its probe lost", 2, true},
        {"everything lost", 1000, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        Peer& player = NewPeer();
        Join(player);
        Peer& newcomer = NewPeer();
        newcomer.lose = c.lost;
        Send(newcomer, BuildLogin(newcomer.guest));
        for (int frame = 0; frame < 3 * 60 && m_core->ClientCount() < 2; ++frame)
        {
            m_now += 1.0 / 60.0;
            m_core->Tick(m_now);
            Distribute();
            if (newcomer.id != 0) Ping(newcomer);
            if (frame % 6 == 0) Ping(player);
        }
        EXPECT_EQ(m_core->ClientCount(), c.in ? 2u : 1u);
        if (c.lost == 0)
        {
            EXPECT_EQ(newcomer.answersSent, 1);
        }
        else
        {
            EXPECT_GE(newcomer.answersSent, 2);
        }
        // Never more than AnswersAtMost answers, nor more than an address that has not
        // proved itself may be sent for what it sent: three times its login's copies.
        EXPECT_LE(newcomer.answersSent, AnswersAtMost);
        if (!c.in)
        {
            const std::size_t login = Datagram(newcomer, BuildLogin(newcomer.guest)).size();
            EXPECT_LE(newcomer.bytesSent, UnprovenReplyFactor * 11 * login);
        }
    }
}

TEST_F(GameServerCredentialTest, ALoginReplayedFromManyEndpointsKeepsItsClientsPlaceAndCostsLittle)
{
    // A newcomer of another credential whose logins fall in the same bucket of the table
    // of logins still proving.
    Peer& newcomer = NewPeer();
    GuestCredentials replayed = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
    while (m_core->BucketOf(BuildLogin(replayed)) != m_core->BucketOf(BuildLogin(newcomer.guest)))
        replayed = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
    LogIn(newcomer);
    EXPECT_EQ(m_core->KeysDerived(), 1u);

    // The client's login, then the same datagram from 300 other endpoints over 0.3 s, while
    // the client's link is slow: it answers its probe only once they have all come.
    Peer& client = NewPeer(replayed);
    LogIn(client);
    ASSERT_NE(client.id, 0);
    const std::vector<std::uint8_t> login = [&]
    {
        Peer source;
        source.guest = replayed;
        source.key = DatagramKeyOf(replayed.authTok);
        return Datagram(source, BuildLogin(replayed));
    }();
    constexpr int Endpoints = 300;
    for (int n = 0; n < Endpoints; ++n)
    {
        m_core->HandleDatagram(
            Endpoint(boost::asio::ip::address_v4(0x7F030000u + static_cast<std::uint32_t>(n)), 40000), login, m_now);
        m_now += 0.001;
        Distribute();
    }
    // The key was derived once; the copies hold the credential's other places at most.
    EXPECT_EQ(m_core->KeysDerived(), 2u);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 1 + static_cast<std::size_t>(ProvingPerCredential));
    // Neither the newcomer nor the client was pushed out.
    Prove(newcomer);
    Prove(client);
    EXPECT_EQ(m_core->ClientCount(), 2u);
}

TEST_F(GameServerCredentialTest, ALoginAnsweredAgainIsTimedFromThatAnswer)
{
    // Four players: the answer is long enough that a login sent once pays for it once.
    for (int i = 0; i < 4; ++i)
        Join(NewPeer());
    // The newcomer's answer and probe are lost; its bucket fills with logins of other
    // credentials, one every 0.1 s from 0.35 s on, that never answer. Its answer goes again
    // after half a second or more, and it answers that probe 1.1 s after its login (a slow
    // link): past the second after which it would count as stopped, were it timed from
    // its login, as the eighth comes.
    Peer& newcomer = NewPeer();
    newcomer.lose = 2;
    Send(newcomer, BuildLogin(newcomer.guest));
    EXPECT_EQ(newcomer.id, 0);
    const std::size_t bucket = m_core->BucketOf(BuildLogin(newcomer.guest));
    std::uint32_t forged = 0;
    const auto forge = [&]
    {
        GuestCredentials guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        while (m_core->BucketOf(BuildLogin(guest)) != bucket)
            guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        Peer peer;
        peer.guest = guest;
        peer.key = DatagramKeyOf(guest.authTok);
        m_core->HandleDatagram(Endpoint(boost::asio::ip::address_v4(0x7F040000u + ++forged), 40000),
                               Datagram(peer, BuildLogin(guest)), m_now);
        Distribute();
    };
    // The table's sweep answers it again within half a second of its answer's due time,
    // before the bucket is full.
    const double start = m_now;
    double nextForged = start + 0.35;
    bool answered = false;
    while (!answered || m_now < start + 1.1)
    {
        ASSERT_LT(m_now, start + 3.0) << "the newcomer gave way before its answer went again";
        m_now += 1.0 / 120.0;
        if (m_now >= nextForged)
        {
            forge();
            nextForged += 0.1;
        }
        m_core->Tick(m_now);
        Distribute();
        answered = newcomer.id != 0;
    }
    Prove(newcomer);
    EXPECT_EQ(m_core->ClientCount(), 5u);
}
