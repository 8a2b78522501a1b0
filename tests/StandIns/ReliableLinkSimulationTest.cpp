// The client's reliable queue and the server's reliable channel over simulated links, on
// a simulated clock. The client plays as the game does at its frame rate (30-300 frames a
// second, each frame a little longer or shorter): it reads what came, sends a position
// when one is due (about 30 a second) or else a ping, sends again what the last datagram
// it read asks for (once a ResendInterval at most) and checks its link. The server
// answers each ping, relays the positions of 0-8 other players moving at 30 a second and
// runs its channel's ticks (120 a second): what the player asks for, what is overdue, the
// prompts, and its judgements. The links: delays of 0-600 ms each way, jitter (which
// reorders), loss, bursts that lose most of what passes, outages of either way or both
// (everything lost), stalls of the link (what passes waits) and of the client's frame
// loop (its socket keeps 200 datagrams, the rest is dropped).
//
// Inside the envelope of honest links no player is dropped and every datagram either side
// numbers is delivered. The envelope: each outage or stall, with the round trip, within
// what the client's own lag check allows (2.4 s of the 3 s, 2 s at most); and the
// client's numbers lost (steadily, in bursts and in outages of its uplink) at most 60%
// of what it answers a second (one ask a ResendInterval at most, in a frame that reads
// one), each outage's losses at most a quarter of what the server lets a player miss.
// Beyond it a player may be dropped, with its reason; nothing is lost in silence.

#include "Network/Dictionary.h"
#include "Network/ReliableQueue.h"
#include "StandIns/GameServer/GameServerCore.h"
#include "StandIns/GameServer/ReliableChannel.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
constexpr std::uint8_t Id = 9;
const std::vector<std::uint8_t> Key(DatagramKeySize, 0x21);
// What a client's socket holds while its frame loop stalls.
constexpr std::size_t ClientSocketDatagrams = 200;
constexpr double ServerTick = 1.0 / 120.0;
constexpr double MoverInterval = 1.0 / 30.0;

// One way of a link.
struct Way
{
    double delay = 0.0;  // seconds
    double jitter = 0.0; // added to each datagram's delay at random (it reorders them)
    double loss = 0.0;
    // Bursts: each second one starts with this chance, lasting burstSeconds, losing
    // burstLoss of what passes.
    double burstChance = 0.0;
    double burstSeconds = 0.0;
    double burstLoss = 0.6;
};

// A moment the link or the client is out: what passes a way in an outage is lost, what
// passes a stalled link waits, a stalled client reads and sends nothing.
struct Outage
{
    enum Kind
    {
        Up,
        Down,
        Both,
        LinkStall,
        ClientStall,
    };
    Kind kind = Up;
    double at = 0.0; // seconds from the start of play
    double length = 0.0;
};

struct Shape
{
    std::string what;
    // The seed of its run's draws.
    std::uint32_t seed = 1;
    double fps = 60.0;
    int movers = 0;
    Way up, down;
    std::vector<Outage> outages;
};

// How many asks a second the client answers at most at `fps` (frames a little longer or
// shorter apart): the first frame more than a ResendInterval after its last answer.
double AnswersPerSecond(double fps)
{
    const double frame = 1.0 / fps;
    return 1.0 / ((std::floor(ReliableQueue::ResendInterval / frame) + 1.0) * frame);
}

// Datagrams on their way, delivered at their time (and in the order sent at one time).
class Wire
{
public:
    Wire(const Way& way, bool up, const std::vector<Outage>& outages, double start, std::mt19937& random)
        : m_way(way), m_up(up), m_outages(outages), m_start(start), m_random(random)
    {
    }
    void Send(SharedDatagram datagram, double now)
    {
        if (m_calm)
        {
            m_flight.push({now + m_way.delay, m_order++, std::move(datagram)});
            return;
        }
        double stallEnd = 0.0;
        for (const Outage& o : m_outages)
        {
            const double from = m_start + o.at;
            if (now < from || now >= from + o.length) continue;
            if (o.kind == Outage::Both || o.kind == (m_up ? Outage::Up : Outage::Down)) return;
            if (o.kind == Outage::LinkStall) stallEnd = from + o.length;
        }
        if (now >= m_burstFrom && now < m_burstUntil ? Chance(m_way.burstLoss) : Chance(m_way.loss)) return;
        const double at = std::max(now, stallEnd) + m_way.delay + m_way.jitter * Uniform();
        m_flight.push({at, m_order++, std::move(datagram)});
    }
    // A burst may start by `now` (drawn a second at a time).
    void Tick(double now)
    {
        while (m_way.burstChance > 0 && now >= m_nextDraw)
        {
            if (Chance(m_way.burstChance) && m_nextDraw >= m_burstUntil)
            {
                m_burstFrom = m_nextDraw + Uniform();
                m_burstUntil = m_burstFrom + m_way.burstSeconds * (0.5 + 0.5 * Uniform());
            }
            m_nextDraw += 1.0;
        }
    }
    void Calm() { m_calm = true; }
    double Next() const { return m_flight.empty() ? 1e18 : m_flight.top().at; }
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
    bool m_up;
    const std::vector<Outage>& m_outages;
    double m_start;
    std::mt19937& m_random;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> m_flight;
    std::uint64_t m_order = 0;
    double m_nextDraw = 0.0;
    double m_burstFrom = 0.0;
    double m_burstUntil = 0.0;
    bool m_calm = false;
};

SharedDatagram BytesOf(const QRXSeriC::MessageHeader& header)
{
    return std::make_shared<std::vector<std::uint8_t>>(reinterpret_cast<const std::uint8_t*>(&header),
                                                       reinterpret_cast<const std::uint8_t*>(&header) +
                                                           sizeof header);
}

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
    const auto uniform = [&](double low, double high)
    { return std::uniform_real_distribution<double>(low, high)(random); };
    double now = 10.0;
    const double start = now;
    Wire up(shape.up, true, shape.outages, start, random),
        down(shape.down, false, shape.outages, start, random);
    std::string clientLog;

    // The login (the client's number 1) and its answer (the server's number 1) passed.
    ReliableQueue client;
    client.log = [&](const std::string& line) { clientLog += line + "\n"; };
    QRXSeriC::MessageHeader login{CSLogin, 0};
    client.Stamp(login, now);
    client.Remember(BytesOf(login));
    ReliableChannel channel(Id, Key, now, shape.up.delay + shape.down.delay + 0.01);
    channel.Open(now, {}, now);
    client.CheckReceive({SCLogin, Id, 1, 0, 1}, now);

    // What each side numbered before the calm, and what reached the other side.
    // (Numbers, one bit each: a run numbers fewer than the 65,536 numbers either way.)
    struct Numbers
    {
        std::bitset<65536> sent, came;
    };
    const auto numbers = std::make_unique<std::array<Numbers, 2>>();
    std::bitset<65536>& upSent = (*numbers)[0].sent;
    std::bitset<65536>& upCame = (*numbers)[0].came;
    std::bitset<65536>& downSent = (*numbers)[1].sent;
    std::bitset<65536>& downCame = (*numbers)[1].came;
    std::vector<SharedDatagram> clientSocket;
    const double end = start + seconds;
    // Calm seconds at most to make good what is still missing.
    const double calmEnd = end + 60.0;
    double nextLook = end;
    // The client's frames and its pacing of positions (the game's: one when more than
    // 1/30 s passed since the last, or when they went more than 1/30 s apart on average
    // over the last 30).
    double nextFrame = now, lastPosition = now;
    std::array<double, 30> intervals{};
    double intervalSum = 0.0;
    std::size_t positions = 0;
    double nextTick = now, nextMovers = now;
    bool calm = false;
    Outcome outcome;
    const auto stalledClient = [&](double t)
    {
        for (const Outage& o : shape.outages)
            if (o.kind == Outage::ClientStall && t >= start + o.at && t < start + o.at + o.length)
                return start + o.at + o.length;
        return 0.0;
    };
    const auto serverSends = [&](const SharedDatagram& d)
    {
        if (!calm) downSent.set(HeaderOf(*d).mrqseq);
        down.Send(d, now);
    };
    while (now < calmEnd && outcome.dropped.empty())
    {
        now = std::min({nextFrame, nextTick, up.Next()});
        if (!calm && now >= end)
        {
            calm = true;
            up.Calm();
            down.Calm();
        }
        // Calm, once every number numbered before came: the run is over.
        if (calm && now >= nextLook)
        {
            nextLook = now + 1.0;
            if ((upSent & ~upCame).none() && (downSent & ~downCame).none()) break;
        }
        up.Tick(now);
        down.Tick(now);

        // The server reads what came as it comes: a ping is answered at once.
        for (const SharedDatagram& d : up.Arrived(now))
        {
            const QRXSeriC::MessageHeader h = HeaderOf(*d);
            if (channel.OwnMissingAfter(h, 0) > MaxMissing)
            {
                outcome.dropped = fmt::format("{} of its datagrams missing", channel.OwnMissingAfter(h, 0));
                break;
            }
            if (channel.Receive(h, now)) continue;
            upCame.set(h.mrqseq);
            if (h.mtype != CSPing) continue;
            QRXSeriC::MPing pong;
            pong.header.mtype = SCPing;
            if (SharedDatagram d2 = channel.Keep(pong, {}, now))
            {
                if (!calm) downSent.set(HeaderOf(*d2).mrqseq);
                down.Send(d2, now);
            }
        }
        if (!outcome.dropped.empty()) break;

        if (now >= nextTick)
        {
            nextTick += ServerTick;
            if (now >= nextMovers)
            {
                nextMovers += MoverInterval;
                for (int m = 0; m < shape.movers; ++m)
                {
                    QRXSeriC::MPosition position;
                    position.header.mtype = SCPos;
                    const std::vector<std::uint8_t> payload(24, 0x5A);
                    position.payloadLength = static_cast<std::uint16_t>(payload.size());
                    if (SharedDatagram d =
                            channel.Keep(position, payload, now, ReliableChannel::Kind::Position))
                        serverSends(d);
                }
            }
            if (SharedDatagram again = channel.TakeResend(now)) down.Send(again, now);
            channel.ResendOverdue(now, [&](const SharedDatagram& d) { down.Send(d, now); });
            if (SharedDatagram prompt = channel.Prompt(now)) down.Send(prompt, now);
            if (channel.Failed())
                outcome.dropped = channel.Failure();
            else if (now - channel.LastHeard() > 3.0)
                outcome.dropped = "silent";
            else if (std::string lag = channel.Lagging(now, now); !lag.empty())
                outcome.dropped = lag;
            if (!outcome.dropped.empty()) break;
        }

        // The client: its socket fills while its frame loop stalls.
        for (SharedDatagram& d : down.Arrived(now))
            if (clientSocket.size() < ClientSocketDatagrams) clientSocket.push_back(std::move(d));
        if (now < nextFrame) continue;
        if (const double until = calm ? 0.0 : stalledClient(now); until > 0.0)
        {
            nextFrame = until;
            continue;
        }
        nextFrame = now + uniform(0.9, 1.1) / shape.fps;
        for (const SharedDatagram& d : clientSocket)
        {
            const QRXSeriC::MessageHeader h = HeaderOf(*d);
            if (!client.CheckReceive(h, now)) downCame.set(h.mrqseq);
        }
        clientSocket.clear();
        const double sinceSend = now - lastPosition;
        const double average =
            intervalSum / static_cast<double>(std::max<std::size_t>(1, std::min<std::size_t>(positions, 30)));
        QRXSeriC::MessageHeader sent{CSPing, Id};
        if (sinceSend > 1.0 / 30.0 || average > 1.0 / 30.0)
        {
            const std::size_t slot = positions++ % intervals.size();
            intervalSum += sinceSend - intervals[slot];
            intervals[slot] = sinceSend;
            lastPosition = now;
            sent.mtype = CSPos;
        }
        client.Stamp(sent, now);
        const SharedDatagram datagram = BytesOf(sent);
        client.Remember(datagram);
        if (!calm) upSent.set(sent.mrqseq);
        if (SharedDatagram again = client.TakeResend(now)) up.Send(again, now);
        up.Send(datagram, now);
        if (!client.CheckConnection(now, 0.0)) outcome.dropped = "client offline: " + clientLog;
    }
    if (!outcome.dropped.empty()) return outcome;
    for (const Numbers& way : *numbers)
    {
        outcome.delivered += (way.sent & way.came).count();
        outcome.lost += (way.sent & ~way.came).count();
    }
    return outcome;
}

// Seconds of play a run.
constexpr double PlaySeconds = 30.0;

// A link drawn at random for `seed`, inside the envelope of honest links or beyond it.
Shape DrawShape(std::uint32_t seed, bool inside)
{
    std::mt19937 random(seed * 7919u + (inside ? 0u : 1u));
    const auto uniform = [&](double low, double high)
    { return std::uniform_real_distribution<double>(low, high)(random); };
    Shape shape;
    shape.seed = seed;
    shape.fps = std::exp(uniform(std::log(30.0), std::log(300.0)));
    shape.movers = std::array{0, 1, 3, 8}[std::uniform_int_distribution<std::size_t>(0, 3)(random)];
    for (Way* way : {&shape.up, &shape.down})
    {
        way->delay = uniform(0.0, 0.6);
        way->jitter = uniform(0.0, 0.03);
        way->loss = uniform(0.0, inside ? 0.1 : 0.2);
        way->burstChance = uniform(0.0, 0.2);
        way->burstSeconds = uniform(0.1, 0.5);
    }
    const double roundTrip = shape.up.delay + shape.down.delay + shape.up.jitter + shape.down.jitter;
    // An outage or a stall every 8-20 s, its length with the round trip within 2.4 s.
    const double longest = inside ? std::min(2.0, 2.2 - roundTrip) : 3.0;
    for (double at = uniform(2.0, 10.0); at < PlaySeconds - 2.0; at += uniform(8.0, 20.0))
    {
        const auto kind = static_cast<Outage::Kind>(std::uniform_int_distribution<int>(0, 4)(random));
        shape.outages.push_back({kind, at, uniform(0.2, longest)});
    }
    if (inside)
    {
        // What the client loses (steadily, in bursts, in outages of its uplink) at most 60%
        // of what it answers a second, each outage of its uplink a quarter of what a
        // player may miss; what the server loses at most 4% a second of round trip (the
        // client asks for one of the server's numbers a round trip, the server's copies of
        // the others go 1.5 round trips apart). Loss and bursts are halved, then outages
        // shortened, until the link is within.
        const double answers = AnswersPerSecond(shape.fps);
        const auto lost = [&](const Way& way, Outage::Kind kind)
        {
            double out = 0.0;
            for (const Outage& o : shape.outages)
                if (o.kind == kind || o.kind == Outage::Both) out += o.length;
            return way.loss + way.burstChance * way.burstSeconds * 0.75 * way.burstLoss + out / PlaySeconds;
        };
        const auto within = [&](int way)
        {
            return way == 0 ? shape.fps * lost(shape.up, Outage::Up) <= 0.6 * answers * (1.0 - shape.up.loss)
                            : lost(shape.down, Outage::Down) * roundTrip <= 0.04;
        };
        for (int way = 0; way < 2; ++way)
            for (int halve = 0; !within(way) && halve < 20; ++halve)
            {
                Way& w = way == 0 ? shape.up : shape.down;
                if (halve < 6)
                {
                    w.loss /= 2;
                    w.burstChance /= 2;
                }
                else
                    for (Outage& o : shape.outages)
                        if (o.kind == (way == 0 ? Outage::Up : Outage::Down) || o.kind == Outage::Both)
                            o.length /= 2;
            }
        for (Outage& o : shape.outages)
            if (o.kind == Outage::Up || o.kind == Outage::Both)
                o.length = std::min(o.length, static_cast<double>(MaxMissing) / 4.0 / shape.fps);
    }
    std::string outages;
    for (const Outage& o : shape.outages)
        outages += fmt::format(" {}{:.2f}s@{:.0f}", "udbsc"[o.kind], o.length, o.at);
    shape.what = fmt::format(
        "link {}: {:.0f} fps, {} movers, up {:.0f} ms {:.1f}% (bursts {:.2f}/s), down {:.0f} ms {:.1f}% "
        "(bursts {:.2f}/s), outages (u up, d down, b both, s link stall, c client stall):{}",
        seed, shape.fps, shape.movers, 1000 * shape.up.delay, 100 * shape.up.loss, shape.up.burstChance,
        1000 * shape.down.delay, 100 * shape.down.loss, shape.down.burstChance, outages);
    return shape;
}

// `count` links drawn at random (SIM_LINKS=N draws N; SIM_LINK=N draws link N alone).
std::vector<Shape> DrawShapes(std::uint32_t count, bool inside)
{
    if (const char* links = std::getenv("SIM_LINKS")) count = static_cast<std::uint32_t>(std::atoi(links));
    const char* only = std::getenv("SIM_LINK");
    std::vector<Shape> shapes;
    for (std::uint32_t seed = 1; seed <= count; ++seed)
        if (!only || std::to_string(seed) == only) shapes.push_back(DrawShape(seed, inside));
    return shapes;
}

class ReliableLinkSimulationTest : public ::testing::Test
{
protected:
    void SetUp() override { UseDictionaryFile(Dictionary); }
    // Runs each shape: the datagrams lost and the players dropped, each kind of reason
    // counted.
    struct Totals
    {
        std::size_t lost = 0, dropped = 0, delivered = 0;
    };
    Totals RunAll(const std::vector<Shape>& shapes, bool dropsFail)
    {
        Totals totals;
        std::map<std::string, int> reasons;
        for (const Shape& shape : shapes)
        {
            const Outcome outcome = Simulate(shape, shape.seed, PlaySeconds);
            EXPECT_EQ(outcome.lost, 0u) << shape.what;
            if (dropsFail)
            {
                EXPECT_EQ(outcome.dropped, "") << shape.what;
            }
            totals.lost += outcome.lost;
            totals.delivered += outcome.delivered;
            if (!outcome.dropped.empty())
            {
                ++totals.dropped;
                // The kind of reason: its words before the first number.
                const std::string& why = outcome.dropped;
                reasons[why.substr(0, why.find_first_of("0123456789"))]++;
            }
        }
        std::string kinds;
        for (const auto& [kind, count] : reasons)
            kinds += fmt::format(" [{}] x{}", kind, count);
        std::printf("%zu runs: %zu datagrams delivered, %zu lost, %zu players dropped:%s\n", shapes.size(),
                    totals.delivered, totals.lost, totals.dropped, kinds.c_str());
        return totals;
    }
};
} // namespace

TEST_F(ReliableLinkSimulationTest, InsideTheEnvelopeOfHonestLinksNoPlayerIsDroppedAndNothingLost)
{
    std::vector<Shape> shapes = DrawShapes(200, true);
    // The shapes that dropped players before: the uplink out 1 s at 3, 18 and 27 s at 60
    // frames a second 30 ms away, and both ways out 2 s at 10 s; one 2 s outage at 60
    // frames, one of 1 s at 144, of 0.5 s at 240; 5% lost steadily at 300; the far,
    // stalling link.
    const Way near{0.03, 0.002};
    const Way far{0.3, 0.005, 0.05};
    const std::vector<Shape> named = {
        {"60 fps, 30 ms, the uplink out 1 s every 15 s, both ways 2 s once",
         1,
         60,
         3,
         near,
         near,
         {{Outage::Up, 3, 1}, {Outage::Both, 10, 2}, {Outage::Up, 18, 1}, {Outage::Up, 27, 1}}},
        {"60 fps, 30 ms, the uplink out 2 s", 2, 60, 0, near, near, {{Outage::Up, 10, 2}}},
        {"144 fps, 30 ms, the uplink out 1 s", 3, 144, 1, near, near, {{Outage::Up, 10, 1}}},
        {"240 fps, 30 ms, the uplink out 0.5 s", 4, 240, 1, near, near, {{Outage::Up, 10, 0.5}}},
        {"300 fps, 30 ms, 5% lost each way", 5, 300, 3, {0.03, 0.002, 0.05}, {0.03, 0.002, 0.05}, {}},
        {"60 fps, 300 ms losing 5%, the client stalled 1.5 s every 10 s",
         6,
         60,
         8,
         far,
         far,
         {{Outage::ClientStall, 5, 1.5}, {Outage::ClientStall, 15, 1.5}, {Outage::ClientStall, 25, 1.5}}},
    };
    if (!std::getenv("SIM_LINK")) shapes.insert(shapes.end(), named.begin(), named.end());
    RunAll(shapes, true);
}

TEST_F(ReliableLinkSimulationTest, BeyondTheEnvelopeNothingIsLostInSilence)
{
    // Losses up to 20% each way at any frame rate, outages and stalls up to 3 s: players
    // may be dropped, each with its reason.
    RunAll(DrawShapes(60, false), false);
}
