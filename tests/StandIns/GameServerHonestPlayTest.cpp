// The game server in the client's own ordinary play, as a table every rule must pass
// (GameServerPlayFixture.h tells the play and the rules): kills at the client's full rate
// and respawns, newcomers joining them on slow and lossy links, logins on far, lossy links,
// logins again from a client's socket, households over their address's slots (on a lossy
// link too), a member logging in again and again, a game's end. Seconds of the scripted
// clock in each row: run with the long tests.

#include "GameServerPlayFixture.h"

#include <span>

namespace
{
class GameServerHonestPlayTest : public GameServerPlayTest
{
protected:
    struct Row
    {
        const char* what;
        std::function<void()> play;
    };
    // Twenty players, one of them (`killer`) shooting the others at the client's full
    // rate and shot every 5 s by another; each respawns at once after its death.
    void Killing(std::vector<Peer*>& players, double seconds)
    {
        for (int i = 0; i < 20; ++i)
            players.push_back(&Client());
        Peer& killer = *players[0];
        Peer& assassin = *players[1];
        double nextDeath = m_now + 5.0;
        Run(seconds,
            [&]
            {
                Shoot(killer);
                if (m_now >= nextDeath && m_play[&killer].spawned)
                {
                    nextDeath = m_now + 5.0;
                    SendKill(assassin, killer.id);
                }
            });
        EXPECT_GT(m_play[&killer].killsConfirmed, static_cast<int>(seconds * 7));
    }
    // Each row on a fresh server, the rules checked at its end.
    void Play(std::span<const Row> rows)
    {
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.what);
            SetUp();
            row.play();
            CheckEnd();
        }
    }
};
} // namespace

TEST_F(GameServerHonestPlayTest, TheClientsOrdinaryPlayKeepsEveryRule)
{
    const Row rows[] = {
        {"among 20 players, one killing the others at the client's full rate and killed every 5 s",
         [&]
         {
             std::vector<Peer*> players;
             Killing(players, 20.0);
             EXPECT_EQ(Connected(), 20u);
         }},
        {"a newcomer on a 300 ms link joining that play",
         [&]
         {
             std::vector<Peer*> players;
             Killing(players, 3.0);
             Peer& newcomer = Client("", 0.15);
             Run(10.0, [&] { Shoot(*players[0]); });
             // Every other player, and itself.
             EXPECT_EQ(newcomer.known.size(), 21u);
             EXPECT_EQ(Connected(), 21u);
         }},
        {"a fresh login from the same socket 2 s after the first, without a logout, five times",
         [&]
         {
             for (int i = 0; i < 5; ++i)
                 Client();
             Peer& again = Client();
             for (int login = 0; login < 5; ++login)
             {
                 Run(2.0);
                 const std::uint8_t before = again.id;
                 LogInAgain(again, false);
                 Run(0.5);
                 EXPECT_TRUE(m_play[&again].connected);
                 EXPECT_NE(again.id, before);
                 // The others heard that its player before went.
                 for (int i = 0; i < 5; ++i)
                     EXPECT_FALSE(m_peers[static_cast<std::size_t>(i)]->known.contains(before));
             }
             EXPECT_EQ(m_core->ClientCount(), 6u);
         }},
        {"12 players of one address logging in together: 8 in, 4 refused before they are told they are in",
         [&]
         {
             for (int i = 0; i < 12; ++i)
                 Client("127.4.0.1");
             Run(1.0);
             EXPECT_EQ(Connected(), 8u);
             EXPECT_EQ(Refused(), 4u);
             EXPECT_EQ(m_core->ClientCount(), 8u);
         }},
        {"the same on a 300 ms link, before they spawn",
         [&]
         {
             for (int i = 0; i < 12; ++i)
                 Client("127.4.0.2", 0.15, 0.0, false);
             Run(ClientWaitSeconds);
             EXPECT_EQ(Connected(), 8u);
             EXPECT_EQ(Refused(), 4u);
         }},
        {"8 players of one address logging in together on a 300 ms link",
         [&]
         {
             for (int i = 0; i < 8; ++i)
                 Client("127.4.0.3", 0.15);
             Run(ClientWaitSeconds);
             EXPECT_EQ(Connected(), 8u);
         }},
        {"logins on 500 ms each way losing 2% and on 300 ms each way losing 5% beside five players, ten "
         "seeds each: each in, its first spawn answered within the client's wait; each leaves once spawned",
         [&]
         {
             for (int i = 0; i < 5; ++i)
                 Client();
             Run(1.0);
             for (const auto& [delay, loss] : {std::pair{0.5, 0.02}, std::pair{0.3, 0.05}})
                 for (std::uint32_t seed = 1; seed <= 10; ++seed)
                 {
                     SCOPED_TRACE(fmt::format("{} s each way losing {}, seed {}", delay, loss, seed));
                     Peer& far = NewPeer();
                     far.delay = delay;
                     far.loss = loss;
                     // What it loses is of its seed alone.
                     far.losses.emplace(seed);
                     // Its spawn, its first datagram after the answer, is not lost 500 ms
                     // away: there the client's own lag check gives up 3 s after its
                     // login, before any server could have it sent again and acknowledge
                     // it (the answer's round trip, the ask's and the resend's).
                     if (delay >= 0.5)
                         far.spared = [](const QRXSeriC::MessageHeader& h) { return h.mtype == CSSpawn; };
                     LogIn(far);
                     const double loginAt = m_now;
                     while (!m_play[&far].spawned && m_now - loginAt < 2 * ClientWaitSeconds)
                         PlayFrame();
                     EXPECT_TRUE(m_play[&far].connected);
                     EXPECT_TRUE(m_play[&far].spawned);
                     QRXSeriC::MLogout bye;
                     bye.header.mtype = CSLogout;
                     Send(far, bye);
                     m_play[&far].connected = false;
                 }
         }},
        {"a member logging in again every half second, its logout lost every other time, beside the others "
         "of its address; one more comes meanwhile",
         [&]
         {
             std::vector<Peer*> members;
             for (int i = 0; i < 6; ++i)
                 members.push_back(&Client("127.4.0.4"));
             Peer& again = Client("127.4.0.4");
             for (int login = 0; login < 20; ++login)
             {
                 Run(0.5);
                 LogInAgain(again, login % 2 == 0);
                 if (login == 10) members.push_back(&Client("127.4.0.4"));
             }
             Run(1.0);
             EXPECT_EQ(Connected(), 8u);
             EXPECT_EQ(m_core->ClientCount(), 8u);
         }},
        {"a game's end: each player despawns, then logs out",
         [&]
         {
             std::vector<Peer*> players;
             for (int i = 0; i < 6; ++i)
                 players.push_back(&Client());
             Run(2.0);
             for (Peer* player : players)
                 AskSpawn(*player, false);
             Run(1.0);
             for (Peer* player : players)
             {
                 EXPECT_FALSE(m_play[player].spawned);
                 QRXSeriC::MLogout bye;
                 bye.header.mtype = CSLogout;
                 Send(*player, bye);
                 m_play[player].connected = false;
             }
             Run(0.5);
             EXPECT_EQ(m_core->ClientCount(), 0u);
         }},
    };
    Play(rows);
}

TEST_F(GameServerHonestPlayTest, TheClientsOrdinaryPlayOnALossyLinkKeepsEveryRule)
{
    const Row rows[] = {
        {"a newcomer on a 300 ms link losing 5% joining that play",
         [&]
         {
             std::vector<Peer*> players;
             Killing(players, 3.0);
             Peer& newcomer = Client("", 0.15, 0.05);
             Run(10.0, [&] { Shoot(*players[0]); });
             EXPECT_EQ(newcomer.known.size(), 21u);
             EXPECT_EQ(Connected(), 21u);
         }},
        {"8 players of one address logging in together on a 300 ms link losing 5%",
         [&]
         {
             for (int i = 0; i < 8; ++i)
                 Client("127.4.0.5", 0.15, 0.05);
             Run(ClientWaitSeconds);
             EXPECT_EQ(Connected(), 8u);
         }},
        {"12 players of one address on a 300 ms link losing 5%: 8 in, 4 refused before they are told they "
         "are in",
         [&]
         {
             for (int i = 0; i < 12; ++i)
                 Client("127.4.0.6", 0.15, 0.05);
             Run(ClientWaitSeconds);
             EXPECT_EQ(Connected(), 8u);
             EXPECT_EQ(Refused(), 4u);
         }},
        {"the same on a 300 ms link, the first of them losing its first two answers and then every probe "
         "but the first for 2.3 s: its slot waits for it",
         [&]
         {
             Peer& slow = NewPeer("127.4.0.7");
             slow.delay = 0.15;
             slow.loss = 1.0;
             const double from = m_now;
             auto firstProbe = std::make_shared<std::optional<std::uint16_t>>();
             // What it sends, and what else the server sends it, is never lost.
             slow.spared = [this, from, firstProbe](const QRXSeriC::MessageHeader& h)
             {
                 const std::uint16_t number = h.mrqseq;
                 if (h.mtype == SCLogin) return m_now >= from + 1.0;
                 if (h.mtype != SCPing || number < 0x10000 - ProofWindow || m_now >= from + 2.3) return true;
                 if (m_now < from + 1.0) return false;
                 if (!*firstProbe) *firstProbe = number;
                 return number == **firstProbe;
             };
             LogIn(slow);
             for (int i = 1; i < 12; ++i)
                 Client("127.4.0.7", 0.15);
             Run(ClientWaitSeconds);
             EXPECT_TRUE(m_play[&slow].connected);
             EXPECT_EQ(Connected(), 8u);
             EXPECT_EQ(Refused(), 4u);
         }},
    };
    Play(rows);
}
