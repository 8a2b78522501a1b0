// The client's reliable queue and the server's reliable channel over simulated links, on
// a simulated clock: delays of up to 600 ms each way, loss, bursts that lose most of
// what passes, stalls of the link (what passes waits) and of the client's frame loop (its
// socket keeps 200 datagrams, the rest is dropped), and reordering. Every datagram either
// side numbers is delivered, or the player is dropped (by the server, or by the client
// going offline) with its reason logged: none is lost in silence.

#include "Network/Dictionary.h"
#include "Network/ReliableQueue.h"
#include "StandIns/GameServer/GameServerCore.h"
#include "StandIns/GameServer/ReliableChannel.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
constexpr std::uint8_t Id = 9;
const std::vector<std::uint8_t> Key(DatagramKeySize, 0x21);
constexpr double Frame = 1.0 / 60.0;
// What a client's socket holds while its frame loop stalls.
constexpr std::size_t ClientSocketDatagrams = 200;

// One way of a link.
struct Way
{
    double delay = 0.0;  // each way, seconds
    double jitter = 0.0; // added to each datagram's delay at random (it reorders them)
    double loss = 0.0;
    // Bursts: each second one starts with this chance, lasting burstSeconds, losing
    // burstLoss of what passes.
    double burstChance = 0.0;
    double burstSeconds = 0.0;
    double burstLoss = 0.6;
};

struct Shape
{
    std::string what;
    Way up, down;
    // Every stallEvery seconds (0: never), a stall of up to stallSeconds: of the link both
    // ways (what passes waits) or of the client's frame loop.
    double stallEvery = 0.0;
    double stallSeconds = 0.0;
    bool clientStalls = false;
    // Or either, at random.
    bool mixedStalls = false;
};

// Datagrams on their way, delivered at their time (and in the order sent at one time).
class Wire
{
public:
    Wire(const Way& way, std::mt19937& random) : m_way(way), m_random(random) {}
    void Send(SharedDatagram datagram, double now)
    {
        if (now < m_burstUntil ? Chance(m_way.burstLoss) : Chance(m_way.loss)) return;
        double at = now + m_way.delay + m_way.jitter * Uniform();
        if (now < m_stallUntil) at = std::max(at, m_stallUntil + m_way.delay);
        m_flight.push({at, m_order++, std::move(datagram)});
    }
    // Called once a frame: a burst may start.
    void Tick(double now)
    {
        if (m_way.burstChance > 0 && now >= m_burstUntil && Chance(m_way.burstChance * Frame))
            m_burstUntil = now + m_way.burstSeconds * (0.5 + 0.5 * Uniform());
    }
    void Stall(double until) { m_stallUntil = until; }
    void Calm() { m_way = {m_way.delay, 0.0, 0.0}; }
    // What has arrived by `now`.
    std::vector<SharedDatagram> Arrived(double now)
    {
        std::vector<SharedDatagram> arrived;
        while (!m_flight.empty() && m_flight.top().at <= now)
        {
            arrived.push_back(m_flight.top().datagram);
            m_flight.pop();
        }
        return arrived;
    }

private:
    struct InFlight
    {
        double at;
        std::uint64_t order;
        SharedDatagram datagram;
        bool operator>(const InFlight& other) const
        {
            return at != other.at ? at > other.at : order > other.order;
        }
    };
    double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(m_random); }
    bool Chance(double p) { return p > 0 && Uniform() < p; }
    Way m_way;
    std::mt19937& m_random;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> m_flight;
    std::uint64_t m_order = 0;
    double m_burstUntil = 0.0;
    double m_stallUntil = 0.0;
};

struct Outcome
{
    std::size_t lost = 0; // numbered, never delivered, and nobody dropped
    std::string dropped;  // the reason, when the player was dropped
    std::size_t delivered = 0;
};

// One run: `seconds` of play, then calm seconds to make good what is still missing.
Outcome Simulate(const Shape& shape, std::uint32_t seed, double seconds)
{
    std::mt19937 random(seed);
    Wire up(shape.up, random), down(shape.down, random);
    double now = 10.0;
    std::string serverLog, clientLog;

    // The login (the client's number 1) and its answer (the server's number 1) passed.
    ReliableQueue client;
    client.log = [&](const std::string& line) { clientLog += line + "\n"; };
    QRXSeriC::MessageHeader login{CSLogin, 0};
    client.Stamp(login, now);
    client.Remember(std::make_shared<std::vector<std::uint8_t>>(
        reinterpret_cast<const std::uint8_t*>(&login),
        reinterpret_cast<const std::uint8_t*>(&login) + sizeof login));
    ReliableChannel channel(Id, Key, now, 2 * shape.up.delay + 0.01);
    channel.SetLog([&](const std::string& line) { serverLog += line + "\n"; });
    channel.Open(now, {}, now);
    client.CheckReceive({SCLogin, Id, 1, 0, 1}, now);

    // What each side numbered before the calm, and what reached the other side.
    std::set<std::uint16_t> upSent, downSent, upCame, downCame;
    std::vector<SharedDatagram> clientSocket;
    double stallAt = shape.stallEvery > 0 ? now + shape.stallEvery : 1e9;
    double clientStalledUntil = 0.0;
    const double end = now + seconds;
    const double calmEnd = end + 12.0;
    Outcome outcome;
    for (bool calm = false; now < calmEnd; now += Frame)
    {
        if (!calm && now >= end)
        {
            calm = true;
            up.Calm();
            down.Calm();
        }
        up.Tick(now);
        down.Tick(now);
        if (!calm && now >= stallAt)
        {
            const double length =
                shape.mixedStalls
                    ? shape.stallSeconds * std::uniform_real_distribution<double>(0.3, 1.0)(random)
                    : shape.stallSeconds;
            const bool ofClient =
                shape.mixedStalls ? std::bernoulli_distribution(0.5)(random) : shape.clientStalls;
            if (ofClient)
                clientStalledUntil = now + length;
            else
            {
                up.Stall(now + length);
                down.Stall(now + length);
            }
            stallAt = now + (shape.mixedStalls
                                 ? shape.stallEvery * std::uniform_real_distribution<double>(0.5, 1.5)(random)
                                 : shape.stallEvery);
        }

        // The server: reads what came, sends what is new and what goes again, judges.
        for (const SharedDatagram& d : up.Arrived(now))
        {
            const QRXSeriC::MessageHeader h = HeaderOf(*d);
            if (channel.OwnMissingAfter(h, 0) > MaxMissing)
            {
                outcome.dropped = "too many missing";
                break;
            }
            if (!channel.Receive(h, now)) upCame.insert(h.mrqseq);
        }
        if (!outcome.dropped.empty()) break;
        QRXSeriC::MPosition position;
        position.header.mtype = SCPos;
        const std::vector<std::uint8_t> payload(24, 0x5A);
        position.payloadLength = static_cast<std::uint16_t>(payload.size());
        if (SharedDatagram d = channel.Keep(position, payload, now))
        {
            if (!calm) downSent.insert(HeaderOf(*d).mrqseq);
            down.Send(d, now);
        }
        if (SharedDatagram again = channel.TakeResend(now)) down.Send(again, now);
        channel.ResendOverdue(now, [&](const SharedDatagram& d) { down.Send(d, now); });
        if (channel.Failed())
            outcome.dropped = channel.Failure();
        else if (now - channel.LastHeard() > 3.0)
            outcome.dropped = "silent";
        else if (std::string lag = channel.Lagging(now, now); !lag.empty())
            outcome.dropped = lag;
        if (!outcome.dropped.empty()) break;

        // The client: its socket fills while its frame loop stalls.
        for (SharedDatagram& d : down.Arrived(now))
            if (clientSocket.size() < ClientSocketDatagrams) clientSocket.push_back(std::move(d));
        if (now < clientStalledUntil) continue;
        for (const SharedDatagram& d : clientSocket)
        {
            const QRXSeriC::MessageHeader h = HeaderOf(*d);
            if (!client.CheckReceive(h, now)) downCame.insert(h.mrqseq);
        }
        clientSocket.clear();
        QRXSeriC::MessageHeader ping{CSPing, Id};
        client.Stamp(ping, now);
        auto datagram = std::make_shared<std::vector<std::uint8_t>>(
            reinterpret_cast<const std::uint8_t*>(&ping),
            reinterpret_cast<const std::uint8_t*>(&ping) + sizeof ping);
        client.Remember(datagram);
        if (!calm) upSent.insert(ping.mrqseq);
        up.Send(datagram, now);
        if (SharedDatagram again = client.TakeResend(now)) up.Send(again, now);
        if (!client.CheckConnection(now, 0.0))
        {
            outcome.dropped = "client offline: " + clientLog;
            break;
        }
    }
    if (!outcome.dropped.empty()) return outcome;
    for (const auto& [sent, came] : {std::pair{&upSent, &upCame}, std::pair{&downSent, &downCame}})
        for (const std::uint16_t number : *sent)
        {
            if (came->contains(number))
                ++outcome.delivered;
            else
                ++outcome.lost;
        }
    return outcome;
}

class ReliableLinkSimulationTest : public ::testing::Test
{
protected:
    void SetUp() override { UseDictionaryFile(Dictionary); }
    // Runs each seed; the lost datagrams in all, and a line a run dropped.
    void RunAll(const std::vector<std::pair<Shape, std::uint32_t>>& runs, double seconds)
    {
        std::size_t lost = 0, dropped = 0, delivered = 0;
        std::map<std::string, int> reasons;
        for (const auto& [shape, seed] : runs)
        {
            const Outcome outcome = Simulate(shape, seed, seconds);
            EXPECT_EQ(outcome.lost, 0u) << shape.what << ", seed " << seed;
            lost += outcome.lost;
            delivered += outcome.delivered;
            if (!outcome.dropped.empty())
            {
                ++dropped;
                // The kind of reason: its words before the first number.
                const std::string& why = outcome.dropped;
                reasons[why.substr(0, why.find_first_of("0123456789"))]++;
            }
        }
        std::string kinds;
        for (const auto& [kind, count] : reasons)
            kinds += fmt::format(" [{}] x{}", kind, count);
        std::printf("%zu runs: %zu datagrams delivered, %zu lost, %zu players dropped:%s\n", runs.size(),
                    delivered, lost, dropped, kinds.c_str());
        m_dropped = dropped;
    }
    std::size_t m_dropped = 0;
};
} // namespace

TEST_F(ReliableLinkSimulationTest, RandomLinksLoseNothingInSilence)
{
    // 200 links drawn at random, 60 s each.
    std::vector<std::pair<Shape, std::uint32_t>> runs;
    for (std::uint32_t seed = 1; seed <= 200; ++seed)
    {
        std::mt19937 random(seed * 7919u);
        const auto uniform = [&](double low, double high)
        { return std::uniform_real_distribution<double>(low, high)(random); };
        Shape shape;
        shape.what = fmt::format("random link {}", seed);
        for (Way* way : {&shape.up, &shape.down})
        {
            way->delay = uniform(0.0, 0.6);
            way->jitter = uniform(0.0, 0.05);
            way->loss = uniform(0.0, 0.1);
            way->burstChance = uniform(0.0, 0.2);
            way->burstSeconds = uniform(0.1, 0.5);
        }
        shape.stallEvery = uniform(5.0, 20.0);
        shape.stallSeconds = uniform(0.0, 2.0);
        shape.mixedStalls = true;
        runs.push_back({shape, seed});
    }
    RunAll(runs, 60.0);
}

TEST_F(ReliableLinkSimulationTest, FarStallingAndFloodedLinksLoseNothingInSilence)
{
    // 300 ms each way losing 5%, the client's frame loop stalled 1.5 s every 10 s; and
    // 30 ms each way with bursts of 0.5 s losing 60% (a flooded socket).
    Shape far{"300 ms, 5% lost, 1.5 s stalls", {0.3, 0.005, 0.05}, {0.3, 0.005, 0.05}, 10.0, 1.5, true};
    Shape flooded{"30 ms, bursts losing 60%", {0.03, 0.002, 0.0, 0.3, 0.5}, {0.03, 0.002, 0.0, 0.3, 0.5}};
    std::vector<std::pair<Shape, std::uint32_t>> farRuns, floodedRuns;
    for (std::uint32_t seed = 1; seed <= 10; ++seed)
    {
        farRuns.push_back({far, seed});
        floodedRuns.push_back({flooded, seed});
    }
    // The far link is played on: none of its players is dropped. Of the flooded, a burst
    // upon a burst may leave a number missing past the lag limit, seldom.
    RunAll(farRuns, 60.0);
    EXPECT_EQ(m_dropped, 0u);
    RunAll(floodedRuns, 60.0);
    EXPECT_LE(m_dropped, 1u);
}
