// The game server beside the project's client in its ordinary play, as a table that every
// rule the server judges a player by, and the client's own watchdog, must pass: the client
// at its own pace on a far, lossy link beside movers, one whose frame loop stalls a
// moment, one that leaves with its logout lost, and movers while the server's socket
// drops datagrams of its own. Each client plays as the project's does, a frame every
// 1/60 s, its socket holding what its default buffer does; the core is driven on a
// scripted clock. Seconds of real time: run with the long tests.

#include "Network/Dictionary.h"
#include "Network/ReliableQueue.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;
constexpr double Frame = 1.0 / 60.0;
// The server ticks at 120 Hz, each tick a little later than the last ended.
constexpr double TickPeriod = 1.0 / 120.0 + 0.0001;
// What a client's socket holds unread (its default buffer, 208 KiB, holds some 200 of the
// server's datagrams): what comes beyond it the kernel drops.
constexpr std::size_t SocketHolds = 200;

// A client as the project's plays: once a frame it reads what has come, sends again what
// the server asks for (its queue: at most 30 times a second) and sends a position every
// other frame, a ping otherwise; each datagram is stamped, signed and remembered by its
// queue.
struct Client
{
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    ReliableQueue queue;
    // Its link: the delay and the share lost, each way.
    double delay = 0.0;
    double loss = 0.0;
    // What has come and waits for its next frame (SocketHolds at most).
    std::vector<SharedDatagram> inbox;
    // No frame runs before this time (its frame loop stalls), and how far the server had
    // acknowledged its datagrams when it stalled.
    double stalledUntil = 0.0;
    std::uint16_t acknowledgedAtStall = 0;
    // It spawned and moves (until then it pings, as in the lobby); it logged out and
    // sends nothing more.
    bool moving = false;
    bool gone = false;
    int frame = 0;
    // Positions of others read.
    int positions = 0;
    // When its own watchdog (its queue's CheckConnection, each frame while it holds an id,
    // with the project's time-out) first gave the link up, and its queue's first lines.
    double gaveUpAt = -1.0;
    std::vector<std::string> lines;
    // The numbers it sent that have not reached the server's core, and when each first went.
    std::map<std::uint16_t, double> unheard;
};

class GameServerHonestLinkTest : public ::testing::Test
{
protected:
    void SetUp() override { UseDictionaryFile(Dictionary); }

    // A fresh server with `players` clients in, each of an address of its own, logged in
    // on links that lose nothing (how logins fare on lossy links is for the logins' own
    // tests), the last's taking `delay` each way and the others' no time; then the last's
    // link loses `loss` each way, and each client spawns and moves.
    void Start(std::uint32_t seed, int players, double delay = 0.0, double loss = 0.0)
    {
        m_core = std::make_unique<GameServerCore>(GameServerOptions{});
        m_core->log = [this](const std::string& line) { m_lines.push_back(line); };
        m_lines.clear();
        m_network.clear();
        m_clients.clear();
        m_at.clear();
        m_random.seed(seed);
        m_now = 10.0;
        m_nextTick = m_nextFrame = m_now;
        m_socketDrops = 0;
        m_overflow = 0.0;
        m_floodPerFrame = 0;
        for (int n = 0; n < players; ++n)
        {
            auto client = std::make_unique<Client>();
            client->at =
                Endpoint(boost::asio::ip::make_address_v4(fmt::format("127.66.{}.{}", n / 250, n % 250 + 1)),
                         static_cast<std::uint16_t>(30000 + n));
            client->guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
            client->key = DatagramKeyOf(client->guest.authTok);
            client->queue.log = [at = client.get()](const std::string& line)
            {
                if (at->lines.size() < 4) at->lines.push_back(line);
            };
            m_at[client->at] = client.get();
            if (n == players - 1) client->delay = delay;
            // The login and its ten copies, as the client sends them.
            const SharedDatagram login = Send(*client, BuildLogin(client->guest));
            for (int copy = 0; copy < 10; ++copy)
                Transmit(*client, login);
            m_clients.push_back(std::move(client));
        }
        for (int step = 0; step < 1000 && m_core->ClientCount() < static_cast<std::size_t>(players); ++step)
            Step();
        ASSERT_EQ(m_core->ClientCount(), static_cast<std::size_t>(players));
        m_clients.back()->loss = loss;
        for (auto& client : m_clients)
        {
            QRXSeriC::MSpawn spawn;
            spawn.header.mtype = CSSpawn;
            Send(*client, spawn);
            client->moving = true;
        }
    }

    // On to the next tick of the server or frame of the clients: what is due by then
    // arrives, then the server ticks or each client runs its frame.
    void Step()
    {
        m_now = std::min(m_nextTick, m_nextFrame);
        Flow();
        if (m_now == m_nextTick)
        {
            m_core->Tick(m_now);
            Deliver();
            Flow();
            m_nextTick += TickPeriod;
        }
        if (m_now == m_nextFrame)
        {
            m_socketDrops += m_floodPerFrame;
            for (auto& client : m_clients)
                RunFrame(*client);
            Flow();
            m_nextFrame += Frame;
        }
    }

    void RunFrame(Client& c)
    {
        if (c.gone || m_now < c.stalledUntil) return;
        for (const SharedDatagram& datagram : std::exchange(c.inbox, {}))
            Read(c, *datagram);
        if (c.id == 0) return;
        if (const SharedDatagram again = c.queue.TakeResend(m_now)) Transmit(c, again);
        if (c.moving && c.frame++ % 2 == 0)
        {
            QRXSeriC::MPosition m;
            m.header.mtype = CSPos;
            m.pose.x = static_cast<float>(c.frame);
            Send(c, m);
        }
        else
        {
            QRXSeriC::MPing m;
            m.header.mtype = CSPing;
            Send(c, m);
        }
        if (!c.queue.CheckConnection(m_now, 0.0) && c.gaveUpAt < 0) c.gaveUpAt = m_now;
    }
    void Read(Client& c, const std::vector<std::uint8_t>& datagram)
    {
        if (CheckDatagram(datagram, c.key) != DatagramCheck::Ok) return;
        const QRXSeriC::MessageHeader h = HeaderOf(datagram);
        if (c.queue.CheckReceive(h, m_now)) return;
        if (h.mtype == SCLogin) c.id = h.mpid;
        if (h.mtype == SCPos) ++c.positions;
    }
    // Stamps, signs and remembers the message, and sends it unless `lost`.
    template <typename M> SharedDatagram Send(Client& c, M message, bool lost = false)
    {
        message.header.mpid = c.id;
        c.queue.Stamp(message.header, m_now);
        std::vector<std::uint8_t> bytes = MessageBytes(message, {});
        SharedDatagram datagram = SignDatagram(c.key, bytes);
        c.queue.Remember(datagram);
        c.unheard[c.queue.SendCounter()] = m_now;
        if (!lost) Transmit(c, datagram);
        return datagram;
    }
    void Logout(Client& c)
    {
        QRXSeriC::MLogout m;
        m.header.mtype = CSLogout;
        Send(c, m, true);
        c.gone = true;
    }

    bool Lost(const Client& c)
    {
        return c.loss > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < c.loss;
    }
    void Transmit(Client& c, const SharedDatagram& datagram)
    {
        if (!Lost(c)) m_network.emplace(m_now + c.delay, Transit{&c, true, datagram});
    }
    // What the server sent goes on its way.
    void Deliver()
    {
        for (const auto& out : m_core->TakeOutgoing())
        {
            const auto to = m_at.find(out.to);
            if (to == m_at.end() || Lost(*to->second)) continue;
            m_network.emplace(m_now + to->second->delay, Transit{to->second, false, out.datagram});
        }
    }
    // Everything due by now arrives: at the server through its socket (which drops the
    // share `m_overflow` of what comes while it overflows, and counts it), at a client in
    // what waits for its next frame while its socket has room.
    void Flow()
    {
        while (!m_network.empty() && m_network.begin()->first <= m_now)
        {
            const Transit transit = std::move(m_network.begin()->second);
            m_network.erase(m_network.begin());
            if (!transit.toServer)
            {
                Client& client = *transit.client;
                // Beyond what its socket holds, the kernel drops it.
                if (client.inbox.size() < SocketHolds) client.inbox.push_back(transit.datagram);
                continue;
            }
            if (m_overflow > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < m_overflow)
            {
                ++m_socketDrops;
                continue;
            }
            m_core->SocketDrops(m_socketDrops);
            m_core->HandleDatagram(transit.client->at, *transit.datagram, m_now);
            transit.client->unheard.erase(HeaderOf(*transit.datagram).mrqseq);
            Deliver();
        }
    }

    std::size_t LinesWith(const std::string& part) const
    {
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(),
                                                      [&](const std::string& line)
                                                      { return line.find(part) != std::string::npos; }));
    }
    // The lines that tell the player `id` went, for whatever reason.
    std::size_t Goings(std::uint8_t id) const
    {
        return LinesWith(fmt::format("pid:{} dropped", id)) + LinesWith(fmt::format("pid:{} silent", id)) +
               LinesWith(fmt::format("pid:{} logged out", id)) +
               LinesWith(fmt::format("pid:{} replaced", id));
    }

    struct Transit
    {
        Client* client = nullptr;
        bool toServer = false;
        SharedDatagram datagram;
    };
    std::unique_ptr<GameServerCore> m_core;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::map<Endpoint, Client*> m_at;
    // In flight, by when it arrives (in the order sent at equal times).
    std::multimap<double, Transit> m_network;
    std::vector<std::string> m_lines;
    std::mt19937 m_random;
    double m_now = 10.0;
    double m_nextTick = 0.0;
    double m_nextFrame = 0.0;
    // The server's socket: what it has dropped in all, the share of what comes that it
    // drops, and the datagrams of a flood it drops each frame beside.
    std::uint64_t m_socketDrops = 0;
    double m_overflow = 0.0;
    std::uint64_t m_floodPerFrame = 0;
};
} // namespace

TEST_F(GameServerHonestLinkTest, TheClientsOrdinaryPlayPassesEveryRule)
{
    // Beside 20 movers on links that take no time, the client (the last to log in) plays
    // for `seconds` on its link while `script` does what the row says at each second `t`
    // since; it stays unless the row names the line it goes with.
    struct Row
    {
        const char* what;
        std::uint32_t seed;
        double delay;
        double loss;
        double seconds;
        std::function<void(Client&, double t)> script;
        // The line it goes with ("{}" its id); empty: it stays.
        const char* leaves = "";
        // Whether the link holds as the clients see it: each one's own watchdog holds
        // throughout, and once the client's link loses no more, all it sent reaches the
        // server, but what the server had not acknowledged when it stalled (the server
        // asks for each number it misses in turn; of the asks that came while it stalled,
        // the client answers the last it reads).
        bool holds = true;
    };
    constexpr double Stall = 1.5;
    const auto none = [](Client&, double) {};
    const auto stall = [this](Client& client, double t)
    {
        if (t >= 4.0 && client.stalledUntil == 0.0)
        {
            client.stalledUntil = m_now + Stall;
            client.acknowledgedAtStall = client.queue.PeerAcknowledged();
        }
    };
    const auto leave = [this](Client& client, double t)
    {
        if (t >= 4.0 && !client.gone) Logout(client);
    };
    // The socket drops 90% of what comes for 25 s, beside a flood of 90,000 a second: a
    // link that no client's own watchdog holds (the server must hold them).
    const auto overflow = [this](Client&, double t)
    {
        const bool on = t >= 2.0 && t < 27.0;
        m_overflow = on ? 0.9 : 0.0;
        m_floodPerFrame = on ? 1500 : 0;
    };
    const Row rows[] = {
        {"500 ms each way losing 2%, a minute", 1, 0.5, 0.02, 60.0, none},
        {"500 ms each way losing 2%, a minute", 2, 0.5, 0.02, 60.0, none},
        {"500 ms each way losing 2%, a minute", 3, 0.5, 0.02, 60.0, none},
        {"a stall of 1.5 s on 300 ms each way losing 5%", 1, 0.3, 0.05, 10.0, stall},
        {"a stall of 1.5 s on 300 ms each way losing 5%", 2, 0.3, 0.05, 10.0, stall},
        {"a stall of 1.5 s on 300 ms each way losing 5%", 3, 0.3, 0.05, 10.0, stall},
        {"a stall of 1.5 s on 300 ms each way losing 5%", 4, 0.3, 0.05, 10.0, stall},
        {"a stall of 1.5 s on 300 ms each way losing 5%", 5, 0.3, 0.05, 10.0, stall},
        {"its logout lost on 300 ms each way losing 5%, then silent", 1, 0.3, 0.05, 9.0, leave,
         "I: pid:{} silent, logged out"},
        {"the server's socket overflowing for 25 s", 1, 0.0, 0.0, 30.0, overflow, "", false},
    };
    constexpr int Movers = 20;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(fmt::format("{} (seed {})", row.what, row.seed));
        Start(row.seed, Movers + 1, row.delay, row.loss);
        Client& client = *m_clients.back();
        const double start = m_now;
        while (m_now - start < row.seconds)
        {
            row.script(client, m_now - start);
            Step();
        }
        // Then its link loses no more for a while.
        client.loss = 0.0;
        for (const double end = m_now + 3.0; m_now < end;)
            Step();
        for (int i = 0; i < Movers; ++i)
            EXPECT_EQ(Goings(m_clients[static_cast<std::size_t>(i)]->id), 0u)
                << ::testing::PrintToString(m_lines);
        for (const auto& each : m_clients)
        {
            if (row.holds)
            {
                EXPECT_LT(each->gaveUpAt, 0.0) << "gave up " << each->gaveUpAt - start
                                               << " s in: " << ::testing::PrintToString(each->lines);
            }
        }
        if (*row.leaves)
        {
            EXPECT_EQ(Goings(client.id), 1u) << ::testing::PrintToString(m_lines);
            EXPECT_EQ(LinesWith(fmt::format(fmt::runtime(row.leaves), client.id)), 1u)
                << ::testing::PrintToString(m_lines);
            continue;
        }
        EXPECT_EQ(Goings(client.id), 0u) << ::testing::PrintToString(m_lines);
        // Of what went while its link lost (what went since may be on its way).
        const double stalled = client.stalledUntil - Stall;
        for (const auto& [number, sent] : client.unheard)
        {
            if (row.holds && sent < start + row.seconds)
            {
                EXPECT_TRUE(client.stalledUntil > 0.0 && SequenceAhead(number, client.acknowledgedAtStall) &&
                            sent < stalled)
                    << "mrqseq:" << number << " sent " << sent - start << " s in never reached the server";
            }
        }
        EXPECT_EQ(m_core->ClientCount(), static_cast<std::size_t>(Movers + 1));
        // It was sent the others' positions all along.
        EXPECT_GT(client.positions, static_cast<int>(row.seconds * 50));
    }
}
