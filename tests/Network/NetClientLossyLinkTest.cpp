// Two clients on the stand-in game server, frames stepped on a scripted clock, every
// datagram the server sends lost at a share: one kills the other again and again, which
// asks to spawn again as soon as it hears of its death, as the game does. Kills lost on
// the way come again after the victim's newer spawn; the killer's client must still show
// the victim once it is back.

#include "Core/Log.h"
#include "Network/Dictionary.h"
#include "Network/NetClient.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"
#include "tests/TempFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace
{
// What a client shows of the players: alive from a spawn to its kill, despawn or logout.
struct ShownPlayers final : GameEvents
{
    const double* now = nullptr;
    QRXNetClient* client = nullptr;
    bool respawns = false;
    bool spawned = false;
    int deaths = 0;
    std::map<int, bool> alive;

    double Now() override { return *now; }
    bool Headless() override { return true; }
    bool CockpitSpawned() override { return spawned; }
    std::uint8_t OwnShipType() override { return 1; }
    void ContinueOffline() override {}
    void LoggedIn(std::int32_t, const std::vector<PlayerListEntry>&) override {}
    void Position(const PositionFields&) override {}
    void PlayerLoggedOut(std::uint8_t id) override { alive[id] = false; }
    void Kill(int victim, int, float) override
    {
        alive[victim] = false;
        if (victim != client->playerId) return;
        spawned = false;
        ++deaths;
        if (respawns) client->RequestSpawn(true);
    }
    void Spawn(const SpawnFields& s) override
    {
        if (s.shadow) return;
        alive[s.id] = !s.despawn;
        if (s.id == client->playerId) spawned = !s.despawn;
    }
    void StateHistory(const std::vector<std::uint8_t>&, double, std::int32_t) override {}
    void LoggedOut(std::uint8_t) override {}
};
} // namespace

TEST(NetClientLossyLink, AVictimKilledAgainAndAgainIsShownOnceItIsBack)
{
    UseDictionaryFile(std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat");
    TempFolder folder{"qrx-order-"};
    ASSERT_TRUE(OpenLogFile(folder.Path() / "client.log"));
    for (std::uint32_t seed = 1; seed <= 3; ++seed)
    {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        double now = 100.0;
        boost::asio::io_context serverIo;
        GameServerOptions options;
        options.address = fmt::format("127.23.{}.{}", ::getpid() % 250 + 1, seed);
        options.script = "0 loss 0.15\n";
        options.seed = seed;
        StandInGameServer server(serverIo, options);
        server.clock = [&] { return now; };
        server.Start(false);
        // The views outlive the clients, which log out as they go.
        ShownPlayers killerShows, victimShows;
        QRXNetClient killer, victim;
        victimShows.respawns = true;
        for (auto [client, shows] : {std::pair{&killer, &killerShows}, std::pair{&victim, &victimShows}})
        {
            client->serverAddress = options.address;
            client->events = shows;
            shows->now = &now;
            shows->client = client;
        }
        const auto poll = [&]
        {
            for (int round = 0; round < 3; ++round)
            {
                killer.IoContext().poll();
                victim.IoContext().poll();
                serverIo.poll();
            }
        };
        const auto framesUntil = [&](auto done, int frames)
        {
            for (int i = 0; i < frames && !done(); ++i)
            {
                now += 1.0 / 60.0;
                poll();
                server.Step(now);
                poll();
                for (QRXNetClient* client : {&killer, &victim})
                    if (client->connected)
                    {
                        client->TakeResend(now);
                        client->SendPing();
                    }
                poll();
            }
            return done();
        };
        killer.Login(IssueGuestCredentials(DefaultGuestSecret, "AAAAAAAAAAAAAAAAAAAAAA", options.address));
        victim.Login(IssueGuestCredentials(DefaultGuestSecret, "BBBBBBBBBBBBBBBBBBBBBB", options.address));
        ASSERT_TRUE(framesUntil([&] { return server.Core().ClientCount() == 2; }, 600));
        killer.RequestSpawn(true);
        victim.RequestSpawn(true);
        ASSERT_TRUE(framesUntil([&] { return killerShows.spawned && victimShows.spawned; }, 600));

        const int rounds = 40;
        int hidden = 0;
        for (int round = 0; round < rounds; ++round)
        {
            killer.SendKill(victim.playerId, 1, 2, 0.5, 0.1);
            // A second: the kill and the spawn after it reach both, lost ones asked for again.
            framesUntil([] { return false; }, 60);
            ASSERT_TRUE(victimShows.spawned) << "round " << round;
            if (!killerShows.alive[victim.playerId]) ++hidden;
            killerShows.alive[victim.playerId] = true; // each round on its own
        }
        EXPECT_GE(victimShows.deaths, rounds * 9 / 10);
        EXPECT_EQ(hidden, 0) << "rounds after which the victim, back, was not shown";
    }
}
