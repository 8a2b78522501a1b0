// The places' seeded simulation with peers: the registry of places and the waiting room
// driven as the acceptor drives them (WaitingRoom::Arrive and Seat, Places::Room and
// MakeRoom, the waiting room's time), on a simulated clock, each connection ranked by a
// ConnectionRank told what its peer moves as a connection tells it. The honest clients
// are the project's own: uploads of the real run (3.8 KB with its head) at 2-8 KiB/s
// over links of up to 0.6 s, a segment at a time, the client stepping once a frame
// (16-100 ms); one alone on its address, one upload after another, and a household of 4
// behind one address whose uploads overlap. Beside them, one mix a seed: peers whose
// systems never acknowledge their reply, from more addresses than places; silent
// handshakes (a hello, or a whole handshake, and nothing more) from more addresses than
// places, two on each, back soon after they are let go; addresses holding their share
// with slow bodies, each making a fresh handshake every round trip.
//
// It fails when an honest client is cut or refused while a stalled connection holds a
// place, when an honest connection stalls, when the client alone on its address is cut
// at all, and when a newcomer waits while a place is free, over or stalled, or while an
// address holding more than its own will has a connection that may be asked.
#include "StandIns/WebService/ConnectionRank.h"
#include "StandIns/WebService/Places.h"
#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

// Named apart: the web service's tests are built as one unit.
namespace simulated
{
// The simulated clock's step, and a play's length.
constexpr double Step = 0.02;
constexpr double PlaySeconds = 20;
// What the peers send and are sent: a TLS 1.2 hello, its key exchange, the service's
// handshake and its last flight, the project's upload of the real run, a reply with its
// close notification; what a link's segment carries.
constexpr std::size_t HelloBytes = 250;
constexpr std::size_t KeyExchangeBytes = 130;
constexpr std::size_t HandshakeBytes = 900;
constexpr std::size_t FinishedBytes = 51;
constexpr std::size_t UploadBytes = 3800;
constexpr std::size_t ReplyBytes = 280;
constexpr std::size_t SegmentBytes = 1448;

ConnectionClock::time_point At(double seconds)
{
    return ConnectionClock::time_point{} +
           std::chrono::duration_cast<ConnectionClock::duration>(std::chrono::duration<double>(seconds));
}

enum class Kind
{
    Alone,     // the honest client alone on its address
    Household, // the honest clients behind one address
    Hostile,
};

// A connection as the places see it, in the stages of Connection.h, its rank told what
// its peer moves at the simulated times: its hello there as it is accepted and answered
// at once. It reads the simulated clock (the places' own time is not the play's).
class SimConnection final : public Placed
{
public:
    enum class Stage
    {
        Greeting,
        Body,
        Answering,
        Reply,
        Over, // its reply and close notification all acknowledged
        Gone,
    };

    // `heldSilent`: handed over by the kernel with nothing to read once it had held it
    // for `heldSilent` seconds (Connection::Start).
    SimConnection(boost::asio::io_context& io, const double& clock, AddressKey address, Kind kind,
                  double heldSilent)
        : m_io(io), m_clock(clock), m_address(address), m_kind(kind), m_acceptedAt(clock), m_accepted(At(clock))
    {
        m_rank.WaitBegins(0);
        if (heldSilent > 0)
        {
            m_rank.SilentBefore(heldSilent);
            return;
        }
        m_rank.Read(0.00002, HelloBytes);
        m_rank.HelloAnswered(0.0001);
        m_rank.HandshakeSent(0.0001, HandshakeBytes);
    }

    const AddressKey& Address() const override { return m_address; }
    ConnectionClock::time_point Accepted() const override { return m_accepted; }
    bool Newcomer(ConnectionClock::time_point) const override
    {
        return stage == Stage::Greeting && m_rank.AwaitsAnswer(Since());
    }
    std::optional<double> RoomStanding(ConnectionClock::time_point) const override
    {
        if (stage == Stage::Gone) return -2 * RankStep;
        if (stage == Stage::Over) return -RankStep;
        if (stage == Stage::Answering) return std::nullopt;
        return m_rank.BelowFullSpeed(Since());
    }
    std::optional<double> Stalled(ConnectionClock::time_point) const override
    {
        if (stage == Stage::Answering || stage == Stage::Over || stage == Stage::Gone) return std::nullopt;
        const double stalled = m_rank.StalledFor(Since());
        return stalled > 0 ? std::optional(stalled) : std::nullopt;
    }
    bool BeingAnswered() const override { return stage == Stage::Answering; }
    double RoundTrip() const override { return m_rank.RoundTrip(); }
    boost::asio::any_io_executor Executor() override { return m_io.get_executor(); }
    Asked TakeForRoom() override
    {
        if (stage == Stage::Gone) return Asked::Gone;
        if (!RoomStanding({}) && !Stalled({})) return Asked::Declined;
        if (onTaken) onTaken(*this);
        taken = true;
        stage = Stage::Gone;
        return Asked::Taken;
    }

    Kind Of() const { return m_kind; }
    double Since() const { return m_clock - m_acceptedAt; }
    // What its peer does, at the simulated time.
    void Shakes(std::uint32_t roundTripMicroseconds)
    {
        m_rank.SocketSeen(HandshakeBytes, roundTripMicroseconds);
        m_rank.Read(Since(), KeyExchangeBytes);
        m_rank.HandshakeSent(Since(), FinishedBytes);
        m_rank.Shaken();
    }
    void Sends(std::size_t bytes) { m_rank.Read(Since(), bytes); }
    void Whole()
    {
        stage = Stage::Answering;
        m_rank.WaitEnds(Since());
    }
    void Replies()
    {
        stage = Stage::Reply;
        m_rank.WaitBegins(Since());
    }
    void ReplyTaken()
    {
        m_rank.Taken(Since(), ReplyBytes);
        stage = Stage::Over;
    }
    ConnectionRank& Rank() { return m_rank; }

    Stage stage = Stage::Greeting;
    bool taken = false;
    std::function<void(const SimConnection&)> onTaken;

private:
    boost::asio::io_context& m_io;
    const double& m_clock;
    AddressKey m_address;
    Kind m_kind;
    double m_acceptedAt;
    ConnectionClock::time_point m_accepted;
    ConnectionRank m_rank;
};

AddressKey V4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return {(std::uint64_t{a} << 24) | (std::uint64_t{b} << 16) | (std::uint64_t{c} << 8) | d, false};
}

// A connection held, and what its peer does next (at simulated times, in order).
struct Held
{
    std::size_t peer;
    std::shared_ptr<SimConnection> connection;
    std::vector<std::pair<double, std::function<void(SimConnection&)>>> steps;
    std::size_t next = 0;
};
using Steps = std::vector<std::pair<double, std::function<void(SimConnection&)>>>;

// One peer: one connection at a time, wanted again `again(now)` seconds after its last
// ends (however it ends), with what its peer does on it (`script`, from its accept).
struct Peer
{
    AddressKey address;
    Kind kind;
    double heldSilent; // how long the kernel holds its connection, which says nothing
    double wants; // when it connects next; below 0: connecting, or connected
    std::function<void(Steps&, SimConnection&, double accepted)> script;
    std::function<double()> again;
};

struct Outcome
{
    int done = 0;
    int cut = 0;
    int refused = 0;
};

struct Play
{
    boost::asio::io_context io;
    ServiceOptions options;
    Places places{options};
    WaitingRoom<std::size_t> room; // the peers' indexes
    std::mt19937 random;
    double clock = 0;
    std::vector<Peer> peers;
    std::vector<AddressKey> own; // the peers' addresses, each once
    std::vector<Held> open;
    std::vector<std::size_t> listening; // connected, not yet accepted
    std::string mix;
    Outcome alone, household;

    explicit Play(unsigned seed) : random(seed)
    {
        options.maxConnections = 32;
        options.headSeconds = 8;
        options.connectionSeconds = 10;
    }
    double Uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); }
    Outcome& Of(Kind kind) { return kind == Kind::Alone ? alone : household; }

    // Whether a connection other than `except` holds its place stalled.
    bool StalledPlace(const Placed* except) const
    {
        return std::any_of(open.begin(), open.end(),
                           [&](const Held& held)
                           {
                               return held.connection.get() != except && !held.connection->taken &&
                                      held.connection->Stalled({});
                           });
    }

    void Add(AddressKey address, Kind kind, double first, std::function<void(Steps&, SimConnection&, double)> script,
             std::function<double()> again, double heldSilent = 0)
    {
        peers.push_back({address, kind, heldSilent, first, std::move(script), std::move(again)});
        if (std::find(own.begin(), own.end(), address) == own.end()) own.push_back(address);
    }

    // The project's upload on a link of `rate` bytes a second and round trip
    // `roundTrip`, the client stepping every `frame` seconds: its key exchange in the
    // frame after the service's handshake comes, its request in the frame after the
    // handshake's end, written whole and coming a segment at a time at the link's pace;
    // the reply made in some milliseconds and acknowledged by its system a round trip
    // (and a delayed acknowledgement) after it went.
    void Honest(Steps& steps, SimConnection& connection, double at, double rate, double roundTrip, double frame)
    {
        const auto measured = static_cast<std::uint32_t>(roundTrip * 1e6);
        connection.Rank().SocketSeen(0, measured);
        double t = at + roundTrip + Uniform(0, frame) + static_cast<double>(KeyExchangeBytes) / rate;
        steps.emplace_back(t, [measured](SimConnection& c) { c.Shakes(measured); });
        const double written = t + roundTrip + Uniform(0, frame);
        for (std::size_t sent = 0; sent < UploadBytes;)
        {
            const std::size_t segment = std::min(SegmentBytes, UploadBytes - sent);
            sent += segment;
            const bool head = sent == segment;
            const bool whole = sent == UploadBytes;
            steps.emplace_back(written + static_cast<double>(sent) / rate,
                               [segment, head, whole](SimConnection& c)
                               {
                                   c.Sends(segment);
                                   if (head) c.stage = SimConnection::Stage::Body;
                                   if (whole) c.Whole();
                               });
        }
        t = written + static_cast<double>(UploadBytes) / rate + Uniform(0.002, 0.05);
        steps.emplace_back(t, [](SimConnection& c) { c.Replies(); });
        steps.emplace_back(t + roundTrip + Uniform(0, 0.04), [](SimConnection& c) { c.ReplyTaken(); });
    }

    // One that shakes hands at once, sends a head the service refuses and never
    // acknowledges the refusal; let go once its reply's time is out.
    void NeverAck(Steps& steps, SimConnection& connection, double at)
    {
        connection.Rank().SocketSeen(0, 50);
        steps.emplace_back(at + 0.001, [](SimConnection& c) { c.Shakes(50); });
        steps.emplace_back(at + 0.002,
                           [](SimConnection& c)
                           {
                               c.Sends(7);
                               c.Replies();
                           });
        steps.emplace_back(at + 0.002 + options.connectionSeconds,
                           [](SimConnection& c) { c.stage = SimConnection::Stage::Gone; });
    }

    // One whose hello is answered and that says nothing more (`shakes`: that shakes
    // hands a round trip later first); let go at its head's time, or by its peer at
    // `leaves`.
    void Silent(Steps& steps, SimConnection& connection, double at, bool shakes, double roundTrip, double leaves)
    {
        const auto measured = static_cast<std::uint32_t>(roundTrip * 1e6);
        connection.Rank().SocketSeen(0, measured);
        if (shakes) steps.emplace_back(at + roundTrip, [measured](SimConnection& c) { c.Shakes(measured); });
        steps.emplace_back(std::min(at + options.headSeconds, leaves),
                           [](SimConnection& c) { c.stage = SimConnection::Stage::Gone; });
    }

    // A body at `rate` bytes a second in pieces every 0.1 s, longer than the play.
    void SlowBody(Steps& steps, SimConnection& connection, double at, double rate)
    {
        connection.Rank().SocketSeen(0, 50);
        steps.emplace_back(at + 0.001, [](SimConnection& c) { c.Shakes(50); });
        steps.emplace_back(at + 0.002,
                           [](SimConnection& c)
                           {
                               c.Sends(300);
                               c.stage = SimConnection::Stage::Body;
                           });
        for (double t = at + 0.1; t < PlaySeconds + 1; t += 0.1)
            steps.emplace_back(t, [rate](SimConnection& c) { c.Sends(static_cast<std::size_t>(rate / 10)); });
    }

    void AddHonest()
    {
        // Alone on its address: one upload after another.
        const double rate = 1024 * Uniform(2, 8);
        const double roundTrip = Uniform(0.001, 0.6);
        const double frame = Uniform(0.016, 0.1);
        Add(V4(198, 51, 100, 7), Kind::Alone, Uniform(0, 2),
            [=, this](Steps& s, SimConnection& c, double at) { Honest(s, c, at, rate, roundTrip, frame); },
            [this] { return Uniform(0, 2); });
        // A household behind one address: each member's uploads at its own pace and
        // link, overlapping the others'.
        for (int member = 0; member < 4; ++member)
        {
            const double memberRate = 1024 * Uniform(2, 8);
            const double memberRoundTrip = Uniform(0.001, 0.3);
            const double memberFrame = Uniform(0.016, 0.1);
            Add(V4(203, 0, 113, 9), Kind::Household, Uniform(0, 3),
                [=, this](Steps& s, SimConnection& c, double at)
                { Honest(s, c, at, memberRate, memberRoundTrip, memberFrame); },
                [this] { return Uniform(0, 3); });
        }
    }

    // Peers that never acknowledge their reply: one on each of `addresses` addresses,
    // each back `every` seconds (at most) after its connection ends.
    void AddNeverAck(int addresses, double every)
    {
        for (int i = 0; i < addresses; ++i)
            Add(V4(10, 66, 0, static_cast<unsigned>(i)), Kind::Hostile, Uniform(0, every),
                [this](Steps& s, SimConnection& c, double at) { NeverAck(s, c, at); },
                [=, this] { return Uniform(0, every); });
        mix = "never acknowledging, " + std::to_string(addresses) + " addresses";
    }

    // Silent handshakes: two peers on each of `addresses` addresses, each back `pause`
    // seconds (at most) after its connection ends.
    void AddSilent(int addresses, bool shakes, double pause)
    {
        for (int i = 0; i < 2 * addresses; ++i)
        {
            const double roundTrip = Uniform(0.001, 0.2);
            Add(V4(10, 21, 0, static_cast<unsigned>(i % addresses)), Kind::Hostile, Uniform(0, 1),
                [=, this](Steps& s, SimConnection& c, double at) { Silent(s, c, at, shakes, roundTrip, 1e9); },
                [=, this] { return Uniform(0, pause); });
        }
        mix = std::string(shakes ? "silent after a handshake, " : "silent after a hello, ") +
              std::to_string(addresses) + " addresses";
    }

    // Connections that say nothing: two peers on each of `addresses` addresses, each back
    // at once after its connection ends; the kernel holds each for the first byte's time
    // (4 s) and hands it over with nothing to read, and the service lets it go 4 s later.
    void AddQuiet(int addresses)
    {
        constexpr double FirstByteSeconds = 4;
        for (int i = 0; i < 2 * addresses; ++i)
            Add(V4(10, 23, 0, static_cast<unsigned>(i % addresses)), Kind::Hostile, Uniform(0, FirstByteSeconds),
                [](Steps& s, SimConnection&, double at)
                { s.emplace_back(at + FirstByteSeconds, [](SimConnection& c) { c.stage = SimConnection::Stage::Gone; }); },
                [] { return FirstByteSeconds; }, FirstByteSeconds);
        mix = "quiet connections held by the kernel, " + std::to_string(addresses) + " addresses";
    }

    // `addresses` addresses each posting 3 slow bodies at `rate`, again at once when one
    // is let go, and keeping a fresh handshake, replaced every round trip (0.2-0.8 s).
    void AddFresh(int addresses, double rate)
    {
        for (int i = 0; i < addresses; ++i)
        {
            const AddressKey address = V4(10, 22, 0, static_cast<unsigned>(i));
            for (int body = 0; body < 3; ++body)
                Add(address, Kind::Hostile, Uniform(0, 0.5),
                    [=, this](Steps& s, SimConnection& c, double at) { SlowBody(s, c, at, rate); },
                    [] { return 0.0; });
            const double roundTrip = Uniform(0.2, 0.8);
            Add(address, Kind::Hostile, Uniform(0, 1),
                [=, this](Steps& s, SimConnection& c, double at) { Silent(s, c, at, true, 0.001, at + roundTrip); },
                [] { return 0.0; });
        }
        mix = "fresh handshakes beside slow bodies, " + std::to_string(addresses) + " addresses";
    }

    void Answer()
    {
        io.restart();
        io.poll();
    }

    // A connection's end: its place free, its peer back later.
    void Ends(std::size_t peer)
    {
        peers[peer].wants = clock + peers[peer].again();
    }

    // Closes the connections gone (taken, let go, or closed by their peers: an honest
    // client closes its own once it has its reply).
    void Reap()
    {
        for (auto held = open.begin(); held != open.end();)
        {
            SimConnection& connection = *held->connection;
            const bool over = connection.stage == SimConnection::Stage::Over && connection.Of() != Kind::Hostile;
            if (connection.stage != SimConnection::Stage::Gone && !over)
            {
                ++held;
                continue;
            }
            if (over) ++Of(connection.Of()).done;
            places.Closed(connection);
            const std::size_t peer = held->peer;
            held = open.erase(held);
            Ends(peer);
        }
    }

    void Place(std::size_t peer, std::shared_ptr<Placed> victim)
    {
        Held held{peer,
                  std::make_shared<SimConnection>(io, clock, peers[peer].address, peers[peer].kind,
                                                  peers[peer].heldSilent),
                  {},
                  0};
        held.connection->onTaken = [this](const SimConnection& taken)
        {
            if (taken.Of() == Kind::Hostile) return;
            ++Of(taken.Of()).cut;
            if (taken.Of() == Kind::Alone) ADD_FAILURE() << mix << ": the client alone on its address cut";
            if (StalledPlace(&taken)) ADD_FAILURE() << mix << ": an honest client cut beside a stalled place";
        };
        peers[peer].script(held.steps, *held.connection, clock);
        std::stable_sort(held.steps.begin(), held.steps.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        places.Add(held.connection);
        const Placed* added = held.connection.get();
        open.push_back(std::move(held));
        if (victim) places.AskForRoom(std::move(victim));
        places.MakeRoom(added);
        Answer();
        Reap();
    }

    // A newcomer closed as it was accepted or as it waited.
    void Refused(std::size_t peer)
    {
        if (peers[peer].kind != Kind::Hostile)
        {
            ++Of(peers[peer].kind).refused;
            if (StalledPlace(nullptr)) ADD_FAILURE() << mix << ": an honest client refused beside a stalled place";
        }
        Ends(peer);
    }

    void Seat()
    {
        room.Seat(places, [&](const AddressKey&, std::size_t peer, std::shared_ptr<Placed> victim)
                  { Place(peer, std::move(victim)); });
    }

    void Tick()
    {
        clock += Step;
        for (Held& held : open)
            while (held.next < held.steps.size() && held.steps[held.next].first <= clock)
                held.steps[held.next++].second(*held.connection);
        Reap();
        for (std::size_t peer = 0; peer < peers.size(); ++peer)
            if (peers[peer].wants >= 0 && peers[peer].wants <= clock)
            {
                peers[peer].wants = -1;
                listening.push_back(peer);
            }
        // The acceptor: room owed made, those waiting weighed (those past their head's
        // time closed), then the newcomers accepted while there is room.
        places.MakeRoom(nullptr);
        Answer();
        Reap();
        for (const std::size_t late : room.Late(At(clock - options.headSeconds)))
            Refused(late);
        Seat();
        while (!listening.empty() && places.Room())
        {
            const std::size_t peer = listening.front();
            listening.erase(listening.begin());
            if (const auto refused = room.Arrive(places, peers[peer].address, peer, At(clock),
                                                 [&](const AddressKey&, std::size_t placed,
                                                     std::shared_ptr<Placed> victim)
                                                 { Place(placed, std::move(victim)); }))
                Refused(*refused);
        }
    }

    // The promises, once the acceptor has had its turn.
    void Check()
    {
        AddressShares shares;
        for (const Held& held : open)
            if (!held.connection->taken) shares.Add(held.connection->Address(), 1);
        for (const Held& held : open)
            if (held.connection->Of() != Kind::Hostile && held.connection->Stalled({}))
                ADD_FAILURE() << mix << ": an honest connection stalled " << held.connection->Since() << " s in";
        if (room.Empty()) return;
        if (static_cast<int>(open.size()) < options.maxConnections) ADD_FAILURE() << mix << ": waits beside a free place";
        for (const Held& held : open)
        {
            const SimConnection& connection = *held.connection;
            const auto standing = connection.RoomStanding({});
            if ((standing && *standing < 0) || connection.Stalled({}))
                ADD_FAILURE() << mix << ": waits beside a place over or stalled";
        }
        std::vector<AddressKey> waits;
        for (const AddressKey& address : own)
            if (room.Waiting(address) > 0) waits.push_back(address);
        for (const Held& held : open)
        {
            const SimConnection& connection = *held.connection;
            if (connection.Newcomer({}) || !connection.RoomStanding({})) continue;
            for (const AddressKey& address : waits)
                if (shares.Richer(connection.Address(), address, 1))
                    ADD_FAILURE() << mix << ": waits while a richer address's connection may be asked";
        }
    }
};
} // namespace simulated

TEST(WebServicePlacesTest, SeededPlaysWithStalledPeersCutAndRefuseNoHonestClientBesideAStalledPlace)
{
    using simulated::Outcome;
    constexpr int Mixes = 5;
    Outcome alone[Mixes], household[Mixes];
    std::string mixes[Mixes];
    for (unsigned seed = 1; seed <= 2 * Mixes; ++seed)
    {
        simulated::Play play(seed);
        play.AddHonest();
        const int mix = static_cast<int>(seed % Mixes);
        switch (mix)
        {
        case 0:
            play.AddNeverAck(48 + static_cast<int>(play.Uniform(0, 48)), play.Uniform(1, 4));
            break;
        case 1:
            play.AddSilent(33 + static_cast<int>(play.Uniform(0, 16)), false, play.Uniform(0.05, 2));
            break;
        case 2:
            play.AddSilent(33 + static_cast<int>(play.Uniform(0, 16)), true, play.Uniform(0.05, 2));
            break;
        case 3:
            play.AddQuiet(33 + static_cast<int>(play.Uniform(0, 16)));
            break;
        default:
            play.AddFresh(8, 3072);
            break;
        }
        while (play.clock < simulated::PlaySeconds)
        {
            play.Tick();
            play.Check();
            if (::testing::Test::HasFailure())
            {
                ADD_FAILURE() << "seed " << seed << " at " << play.clock << " s";
                return;
            }
        }
        EXPECT_GT(play.alone.done, 0) << "seed " << seed << ", " << play.mix;
        EXPECT_GT(play.household.done, 0) << "seed " << seed << ", " << play.mix;
        mixes[mix] = play.mix.substr(0, play.mix.find(','));
        for (auto [sum, one] : {std::pair{&alone[mix], &play.alone}, std::pair{&household[mix], &play.household}})
        {
            sum->done += one->done;
            sum->cut += one->cut;
            sum->refused += one->refused;
        }
    }
    // What became of the honest clients where no stalled place was left (the rule by
    // address among those that move, which the household's overlapping uploads may
    // exceed its part of).
    for (int mix = 0; mix < Mixes; ++mix)
        std::printf("%s: the client alone %d answered, %d cut, %d refused; the household %d answered, %d cut, %d "
                    "refused\n",
                    mixes[mix].c_str(), alone[mix].done, alone[mix].cut, alone[mix].refused, household[mix].done,
                    household[mix].cut, household[mix].refused);
}
