// The game server's rules of play attacked by one who has read them, from 127.5.x
// addresses of its own, beside honest clients that must keep every rule
// (GameServerPlayFixture.h): kills flooded at the honest players, spawns and despawns
// flooded, a login again and again from one socket, many addresses at their shares of
// spawns and kills, logins forged from a household's address, a player's own login
// replayed at its endpoint and logins of others forged from it. Seconds of the scripted
// clock and thousands of logins: run with the long tests.

#include "GameServerPlayFixture.h"

namespace
{
using GameServerPlayAttackTest = GameServerPlayTest;

// A login of the credentials, numbered 1 as the client's: a forger's, or one overheard.
std::vector<std::uint8_t> ForgedLogin(const GuestCredentials& guest)
{
    QRXSeriC::MLogin login = BuildLogin(guest);
    login.header.mrqseq = 1;
    login.header.mrqlastokseq = 0;
    std::vector<std::uint8_t> bytes = MessageBytes(login, {});
    return *SignDatagram(DatagramKeyOf(guest.authTok), bytes);
}
} // namespace

TEST_F(GameServerPlayAttackTest, HonestClientsKeepEveryRuleBesideEachAttack)
{
    struct Attack
    {
        const char* what;
        std::function<void()> run;
    };
    // Honest clients at play: ten of addresses of their own, one of them shooting the
    // others at the client's full rate, and a newcomer on a 300 ms link once play runs.
    std::vector<Peer*> honest;
    const auto honestPlay = [&]
    {
        for (int i = 0; i < 10; ++i)
            honest.push_back(&Client());
        Run(1.0);
        honest.push_back(&Client("", 0.15));
    };
    const auto shoot = [&] { Shoot(*honest[0]); };
    // How many spawns a player may have told in `seconds`, from a full share.
    const auto spawnsIn = [](double seconds)
    { return static_cast<int>(RelaySpawnBurst + RelaySpawnRate * seconds) + 1; };
    const Attack attacks[] = {
        {"two players flood kills of every id at 3,000 a second",
         [&]
         {
             honestPlay();
             Peer& a = Hostile("127.5.0.1");
             Peer& b = Hostile("127.5.0.1");
             int victim = 0;
             Run(5.0,
                 [&]
                 {
                     shoot();
                     for (int i = 0; i < 25; ++i)
                     {
                         Kill(a, static_cast<std::uint8_t>(++victim % 255 + 1));
                         Kill(b, static_cast<std::uint8_t>(++victim % 255 + 1));
                     }
                 });
             // Each kill took a spawned victim: no more than the honest players spawned.
             const int kills = m_play[&a].killsConfirmed + m_play[&b].killsConfirmed;
             EXPECT_GT(kills, 0);
             EXPECT_LE(kills, static_cast<int>(honest.size()) * spawnsIn(5.0));
         }},
        {"16 players of two addresses flood spawns and despawns in turn at 1,000 a second each",
         [&]
         {
             honestPlay();
             std::vector<Peer*> flooders;
             for (int i = 0; i < 16; ++i)
                 flooders.push_back(&Hostile(fmt::format("127.5.1.{}", i / 8 + 1)));
             long n = 0;
             Run(5.0,
                 [&]
                 {
                     shoot();
                     for (Peer* f : flooders)
                         for (int i = 0; i < 17; ++i)
                         {
                             QRXSeriC::MSpawn m;
                             m.header.mtype = CSSpawn;
                             m.despawn = static_cast<std::uint8_t>(++n % 2);
                             Send(*f, m);
                         }
                 });
             // What every player was told of each: its share's worth, no more.
             for (Peer* f : flooders)
                 EXPECT_LE(honest[1]->relayed[f->id], spawnsIn(5.0));
         }},
        {"a player logs out and in again every frame from one socket beside a member of its address; another "
         "member comes",
         [&]
         {
             honestPlay();
             Peer& member = Client("127.5.2.1");
             Peer& again = Hostile("127.5.2.1");
             int logins = 0;
             int frames = 0;
             Run(6.0,
                 [&]
                 {
                     if (++frames == 120) Client("127.5.2.1");
                     if (again.id != 0)
                     {
                         QRXSeriC::MLogout bye;
                         bye.header.mtype = CSLogout;
                         Send(again, bye);
                     }
                     again.formerKeys.push_back(again.key);
                     again.guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
                     again.key = DatagramKeyOf(again.guest.authTok);
                     again.queue = ReliableQueue{};
                     again.id = 0;
                     logins += TryJoin(again) ? 1 : 0;
                 });
             // Its own comings, then it is refused, and told so each time.
             const int comings = static_cast<int>(RelayComingBurst + RelayComingRate * 6.0) + 1;
             EXPECT_LE(logins, comings);
             EXPECT_GT(m_play[&again].refusals, 300);
             // Every player heard of its leaving no more often.
             EXPECT_LE(m_play[&member].logouts, comings);
             EXPECT_EQ(Connected(), honest.size() + 2);
         }},
        {"128 players of 16 addresses spawn, despawn and kill each other at their shares",
         [&]
         {
             honestPlay();
             std::vector<Peer*> crowd;
             for (int i = 0; i < 128; ++i)
                 crowd.push_back(&Hostile(fmt::format("127.5.3.{}", i / 8 + 1)));
             Run(3.0,
                 [&]
                 {
                     shoot();
                     for (std::size_t i = 0; i < crowd.size(); ++i)
                     {
                         Peer& p = *crowd[i];
                         QRXSeriC::MSpawn m;
                         m.header.mtype = CSSpawn;
                         m.despawn = static_cast<std::uint8_t>(m_frame % 3 == 0);
                         Send(p, m);
                         Kill(p, crowd[(i + 1) % crowd.size()]->id);
                         Ping(p);
                     }
                 });
             EXPECT_EQ(LinesWith("not acknowledged"), 0u);
         }},
        // From the household's own address the flood's logins take turns at the ids it holds
        // (an id is told to one login only), faster than a member's round trip: there the
        // members are refused, to try again, until the flood stops.
        {"logins forged from another address at 5,000 a second while a household's 8 members log in",
         [&]
         {
             honestPlay();
             std::vector<GuestCredentials> forged;
             for (int i = 0; i < 3000; ++i)
                 forged.push_back(IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV"));
             std::vector<std::vector<std::uint8_t>> logins;
             for (const GuestCredentials& guest : forged)
                 logins.push_back(ForgedLogin(guest));
             std::size_t next = 0;
             int members = 0;
             int frames = 0;
             Run(3.0,
                 [&]
                 {
                     if (++frames % 20 == 0 && members < 8)
                     {
                         ++members;
                         Client("127.5.4.1", members % 2 == 0 ? 0.15 : 0.0);
                     }
                     for (int i = 0; i < 83; ++i, ++next)
                         m_core->HandleDatagram(Endpoint(boost::asio::ip::make_address_v4("127.5.4.9"),
                                                         static_cast<std::uint16_t>(40000 + next % 20000)),
                                                logins[next % logins.size()], m_now);
                     Deliver(m_core->TakeOutgoing());
                 });
             Run(ClientWaitSeconds);
             EXPECT_EQ(Connected(), honest.size() + 8);
         }},
        {"a player's own login replayed at its endpoint and elsewhere, and others' logins forged from its "
         "endpoint",
         [&]
         {
             honestPlay();
             Peer& victim = *honest[2];
             const std::vector<std::uint8_t> overheard = ForgedLogin(victim.guest);
             const std::uint8_t id = victim.id;
             // What the server answers the logins forged there comes to its socket too.
             victim.foreignExpected = true;
             std::vector<std::vector<std::uint8_t>> others;
             for (int i = 0; i < 50; ++i)
                 others.push_back(
                     ForgedLogin(IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV")));
             int n = 0;
             Run(5.0,
                 [&]
                 {
                     shoot();
                     if (m_frame % 4 == 0)
                         for (std::uint16_t port : {victim.at.port(), std::uint16_t(50000)})
                             m_core->HandleDatagram(Endpoint(victim.at.address(), port), overheard, m_now);
                     for (int i = 0; i < 16; ++i)
                         m_core->HandleDatagram(victim.at,
                                                others[static_cast<std::size_t>(++n) % others.size()], m_now);
                     Deliver(m_core->TakeOutgoing());
                 });
             EXPECT_EQ(victim.id, id);
             EXPECT_EQ(LinesWith("replaced by a new login"), 0u);
         }},
    };
    for (const Attack& attack : attacks)
    {
        SCOPED_TRACE(attack.what);
        SetUp();
        honest.clear();
        attack.run();
        CheckEnd();
    }
}
