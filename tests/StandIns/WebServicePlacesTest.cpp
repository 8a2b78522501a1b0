// The registry of places on its own, with connections that stand in for the real ones
// (their address, standing, newcomer or stalled or not, and answer set by the test; their
// asks run as the test lets them): the places shared by address, max-min (who gives way
// for a newcomer of each address), stalled connections before any that move, the
// project's own client on one address, the newcomers' room of each address, and a
// newcomer owed a place.
#include "StandIns/WebService/Places.h"
#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{
using namespace std::chrono_literals;

class FakePlaced final : public Placed
{
public:
    FakePlaced(boost::asio::io_context& io, AddressKey address, ConnectionClock::time_point accepted)
        : m_io(io), m_address(address), m_accepted(accepted)
    {
    }
    const AddressKey& Address() const override { return m_address; }
    ConnectionClock::time_point Accepted() const override { return m_accepted; }
    bool Newcomer(ConnectionClock::time_point) const override { return newcomer; }
    std::optional<double> RoomStanding(ConnectionClock::time_point) const override { return standing; }
    std::optional<double> Stalled(ConnectionClock::time_point) const override { return stalled; }
    bool BeingAnswered() const override { return false; }
    double RoundTrip() const override { return RoundTripFloorSeconds; }
    boost::asio::any_io_executor Executor() override { return m_io.get_executor(); }
    // Declines once, as a connection does that has moved bytes its standing did not
    // count yet (ranked again with them, at `counted`).
    Asked TakeForRoom() override
    {
        ++asked;
        taken = !counted;
        if (taken) return Asked::Taken;
        standing = *counted;
        counted.reset();
        return Asked::Declined;
    }

    bool newcomer = false;
    std::optional<double> standing = 0.0; // nothing: may not be asked (answered, full speed)
    std::optional<double> stalled;        // how long, when it has stalled
    std::optional<double> counted;
    int asked = 0;
    bool taken = false;

private:
    boost::asio::io_context& m_io;
    AddressKey m_address;
    ConnectionClock::time_point m_accepted;
};

// A connection held, in steps of RankStep: below 0 its exchange is over; nothing: it
// may not be asked (being answered, or at full speed); stalled: for that many seconds.
struct Held
{
    std::uint64_t address;
    std::optional<double> steps;
    bool newcomer = false;
    std::optional<double> stalled = std::nullopt;
};
constexpr std::optional<double> Spared = std::nullopt;

struct Registry
{
    boost::asio::io_context io;
    ServiceOptions options;
    Places places{options};
    ConnectionClock::time_point start = ConnectionClock::now();
    std::vector<std::shared_ptr<FakePlaced>> held;
    Places::Admission admission = Places::Admission::Placed;
    int added = 0;
    int freed = 0;

    explicit Registry(int maxConnections, const std::vector<Held>& holders = {})
    {
        options.maxConnections = maxConnections;
        places.OnPlaceFreed([this] { ++freed; });
        for (const Held& holder : holders)
        {
            held.push_back(Add(holder.address, holder.steps ? std::optional(*holder.steps * RankStep) : std::nullopt));
            held.back()->newcomer = holder.newcomer;
            held.back()->stalled = holder.stalled;
        }
    }
    // A connection from `address` standing at `standing`, accepted after those before.
    std::shared_ptr<FakePlaced> Add(std::uint64_t address, std::optional<double> standing)
    {
        auto connection = std::make_shared<FakePlaced>(io, AddressKey{address, false}, start + ++added * 1ms);
        connection->standing = standing;
        places.Add(connection);
        return connection;
    }
    // A newcomer from `address` as the acceptor takes it in: weighed, added, the one
    // chosen for it asked; nothing when it is refused or waits (`admission` says which).
    std::shared_ptr<FakePlaced> Arrive(std::uint64_t address)
    {
        std::shared_ptr<Placed> victim;
        admission = places.Admit({address, false}, victim);
        if (admission != Places::Admission::Placed) return nullptr;
        auto newcomer = Add(address, 0.0);
        newcomer->newcomer = true;
        if (victim) places.AskForRoom(victim);
        places.MakeRoom(newcomer.get());
        Answer();
        return newcomer;
    }
    void Answer()
    {
        io.restart();
        io.poll();
    }
    // The index in `held` of the one asked to go (-1: none; -2: more than one).
    int Asked() const
    {
        int found = -1;
        for (std::size_t i = 0; i < held.size(); ++i)
            if (held[i]->asked > 0) found = found == -1 ? static_cast<int>(i) : -2;
        return found;
    }
};
} // namespace

TEST(WebServicePlacesTest, ANewcomerTakesThePlaceOfTheLowestOfTheAddressesThatHoldTheMost)
{
    const struct
    {
        const char* kind;
        int places;
        std::vector<Held> held;
        std::uint64_t arriving;
        int asked; // index in `held`; -1: none
        Places::Admission admission = Places::Admission::Placed;
    } cases[] = {
        // Rank across addresses would take the idle one of address 2 (or 3).
        {"an address holding none takes from the richest, not a lower one elsewhere",
         8,
         {{1, 4}, {1, 6}, {1, 8}, {1, 10}, {1, 12}, {2, 0}, {2, 0}, {3, 0}},
         4,
         0},
        {"one holding fewer than the richest by two or more takes from it",
         8,
         {{1, 4}, {1, 6}, {1, 8}, {1, 10}, {1, 12}, {2, 0}, {2, 0}, {3, 0}},
         2,
         0},
        {"a burst at the top of the richest address gives way; the honest upload of a poor one does not",
         4,
         {{1, 15.9}, {1, 15.9}, {1, 15.9}, {2, 8}},
         3,
         0},
        // Rank across addresses would take the one at 2 KiB/s of address 2.
        {"between equal holders, the one that took its latest place last gives its lowest",
         6,
         {{2, 2}, {2, 9}, {2, 9}, {1, 3}, {1, 5}, {1, 7}},
         3,
         3},
        {"between equal holders, not the older of their lowest",
         4,
         {{1, 2.5}, {1, 9}, {2, 2.1}, {2, 9}},
         3,
         2},
        // Its own move: none of them is asked for it, however low they stand.
        {"an address one above it keeps its own, and the newcomer's own that move stay: it waits",
         5,
         {{1, 0}, {1, 0}, {1, 0}, {2, 5}, {2, 0}},
         2,
         -1,
         Places::Admission::Waits},
        {"the richest address's newcomer waits: none of its own that move is asked",
         5,
         {{1, 3}, {1, 1}, {1, 2}, {2, 0}, {2, 0}},
         1,
         -1,
         Places::Admission::Waits},
        // Stalled: the rule by address would take the upload at 5 of address 1.
        {"a stalled one goes before any that moves, whatever the addresses hold",
         4,
         {{1, 5}, {1, 5}, {1, 5}, {2, 0, false, 0.1}},
         3,
         3},
        {"of the stalled, the address holding the most places gives",
         5,
         {{1, 0, false, 3.0}, {1, 8}, {2, 0, false, 0.1}, {2, 8}, {2, 8}},
         3,
         2},
        {"the newcomer counted in its own address: its own stalled one when it then holds the most",
         4,
         {{1, 0, false, 3.0}, {1, 8}, {2, 0, false, 0.1}, {2, 8}},
         2,
         2},
        {"between equal holders, the one stalled the longest",
         4,
         {{1, 8}, {1, 0, false, 0.2}, {2, 8}, {2, 0, false, 1.5}},
         3,
         3},
        {"within an address, its one stalled the longest",
         4,
         {{1, 0, false, 0.2}, {1, 0, false, 0.9}, {1, 0, false, 0.4}, {2, 8}},
         2,
         1},
        {"a stalled one goes whatever its state (at full speed over its window)",
         4,
         {{1, Spared, false, 0.1}, {2, 8}, {2, 8}, {2, 8}},
         3,
         0},
        // Rank across addresses would take the one at 2 KiB/s.
        {"every address holding one: an address's first place is owed by none, it waits",
         3,
         {{1, 6}, {2, 2}, {3, 9}},
         4,
         -1,
         Places::Admission::Waits},
        {"the richest none of whose may be asked is passed over for the next",
         6,
         {{1, Spared}, {1, Spared}, {1, Spared}, {1, Spared}, {2, 3}, {2, 1}},
         3,
         5},
        {"an address's first place is not taken from one holding one while another holds more: owed",
         4,
         {{1, Spared}, {1, Spared}, {1, Spared}, {2, 0}},
         3,
         -1},
        {"none of the richer may be asked: owed a place, none asked, none refused",
         4,
         {{1, Spared}, {1, Spared}, {1, Spared}, {2, 0}},
         2,
         -1},
        // Rank across addresses would take the poor address's one.
        {"a rich address none of whose may be asked makes its newcomer wait",
         4,
         {{1, Spared}, {1, Spared}, {1, Spared}, {2, 0}},
         1,
         -1,
         Places::Admission::Waits},
        {"one whose exchange is over goes first, whatever its address",
         4,
         {{1, 5}, {1, 5}, {1, 5}, {2, -1}},
         1,
         3},
        {"one whose exchange is over goes before one stalled",
         4,
         {{1, 0, false, 5.0}, {1, 5}, {1, 5}, {2, -1}},
         3,
         3},
        // Silent handshakes: with 3 addresses asking, a part of 8 / 3 places spares one
        // newcomer of each (its newest); the older ones are ranked at the bottom.
        {"a crowd's newcomers beyond its room give way before another address's upload",
         8,
         {{1, 0, true}, {1, 0, true}, {1, 0, true}, {1, 0, true}, {1, 0, true}, {1, 0, true}, {2, 8}, {2, 8}},
         3,
         0},
        // A room of 2 newcomers over 9 addresses: none spared, yet none owes a place.
        {"more addresses than places, each holding one: the oldest newcomer is not taken, a ninth waits",
         8,
         {{1, 0, true}, {2, 0, true}, {3, 0, true}, {4, 0, true}, {5, 0, true}, {6, 0, true}, {7, 0, true}, {8, 0, true}},
         9,
         -1,
         Places::Admission::Waits},
        // Of each, whichever connection of another address ranks lower.
        {"a newcomer of 2 takes from 1, holding 2 more, not from 3, holding 1 more",
         7,
         {{1, 5}, {1, 5}, {1, 6}, {3, 0}, {3, 0}, {2, 1}, {4, 0}},
         2,
         0},
        // 16 places: a room of 4 newcomers, one for each of 4 addresses. Of the next
        // richest, equal holders, the one that took its latest place last gives: rank
        // across addresses would take the one at 3 KiB/s of address 2.
        {"the richest's newest newcomer is spared: of the next richest, the latest to take a place gives",
         16,
         {{1, 0, true}, {1, Spared}, {1, Spared}, {1, Spared}, {1, Spared}, {1, Spared}, {1, Spared}, {1, Spared},
          {2, 3}, {2, 4}, {2, Spared}, {2, Spared},
          {3, 5}, {3, Spared}, {3, Spared}, {3, Spared}},
         4,
         12},
    };
    for (const auto& test : cases)
    {
        Registry registry(test.places, test.held);
        const auto newcomer = registry.Arrive(test.arriving);
        EXPECT_EQ(registry.admission, test.admission) << test.kind;
        EXPECT_EQ(newcomer == nullptr, test.admission != Places::Admission::Placed) << test.kind;
        EXPECT_EQ(registry.Asked(), test.asked) << test.kind;
    }
}

TEST(WebServicePlacesTest, TheProjectsOwnClientOnOneAddressPlaysAsItWouldAlone)
{
    // Its connections as it makes them, all from loopback: a version check just
    // accepted, an upload whose body goes at 8 KiB/s, a page view being answered, a reply
    // read at full speed, an exchange over, one stalled. Its next connection takes the
    // place of one over or stalled, and else waits: none of its own that moves gives way.
    const struct
    {
        const char* kind;
        int places;
        std::vector<Held> held;
        int asked;
        Places::Admission admission = Places::Admission::Placed;
        bool acceptorWaits = false;
    } cases[] = {
        {"places free: no bound of an address, none asked",
         100,
         std::vector<Held>(60, Held{1, 8}),
         -1},
        {"full: the exchange that is over goes first",
         4,
         {{1, 8}, {1, Spared}, {1, -1}, {1, Spared}},
         2},
        {"full: a stalled one, not an upload at 2 KiB/s nor one just accepted",
         8,
         {{1, 2}, {1, 0, true}, {1, 0, false, 0.3}, {1, 8}, {1, 8}, {1, 8}, {1, 8}, {1, 8}},
         2},
        {"full, one just accepted and one idle within its allowance: the next waits for one to stall",
         4,
         {{1, 2}, {1, 0, true}, {1, 0}, {1, 8}},
         -1,
         Places::Admission::Waits},
        {"full of uploads that move: the next waits, neither at 2 KiB/s nor at 8 KiB/s cut",
         3,
         {{1, 8}, {1, 2}, {1, Spared}},
         -1,
         Places::Admission::Waits},
        // The acceptor takes the newcomer in all the same: another address's would be
        // owed a place.
        {"full of requests being answered, replies at full speed and its newest newcomer: the next waits",
         3,
         {{1, Spared}, {1, Spared}, {1, 0, true}},
         -1,
         Places::Admission::Waits},
        {"one connection, being answered: the acceptor waits",
         1,
         {{1, Spared}},
         -1,
         Places::Admission::Placed,
         true},
    };
    for (const auto& test : cases)
    {
        Registry registry(test.places, test.held);
        EXPECT_EQ(registry.places.Room(), !test.acceptorWaits) << test.kind;
        if (test.acceptorWaits) continue;
        registry.Arrive(1);
        EXPECT_EQ(registry.admission, test.admission) << test.kind;
        EXPECT_EQ(registry.Asked(), test.asked) << test.kind;
    }
}

TEST(WebServicePlacesTest, SilentHandshakesOfManyAddressesLeaveTheDoorOpenToAnother)
{
    // 32 addresses hold every place (8 each), all newcomers awaiting their peers'
    // answers: each spares its newest (a room of 64 over 33 addresses), and the acceptor
    // still takes in a 33rd address, which takes the oldest newcomer of one of them (the
    // one that took its latest place last: the 32nd).
    // Theirs wait: their own are not asked for them, past their round trip too. Once
    // they stall, a newcomer of each takes the place of its own address's one stalled
    // the longest (its address holds the most with it). The 33rd's one, which moves, is
    // never asked.
    std::vector<Held> crowd;
    for (int i = 0; i < 256; ++i)
        crowd.push_back({static_cast<std::uint64_t>(1 + i % 32), 0.0, true});
    Registry registry(256, crowd);
    EXPECT_TRUE(registry.places.Room());
    const auto honest = registry.Arrive(100);
    ASSERT_NE(honest, nullptr);
    EXPECT_EQ(registry.Asked(), 31);
    honest->newcomer = false;
    honest->standing = 2 * RankStep;
    for (const bool newcomers : {true, false})
    {
        for (auto& connection : registry.held)
            connection->newcomer = newcomers;
        for (int i = 0; i < 32; ++i)
        {
            EXPECT_EQ(registry.Arrive(1 + i), nullptr) << i;
            EXPECT_EQ(registry.admission, Places::Admission::Waits) << i;
        }
    }
    for (std::size_t i = 0; i < registry.held.size(); ++i)
        registry.held[i]->stalled = 1.0 + static_cast<double>(i) / 1000;
    for (int i = 0; i < 32; ++i)
    {
        ASSERT_NE(registry.Arrive(1 + i), nullptr) << i;
        EXPECT_EQ(registry.places.Now().takenForRoom, 2 + i) << i;
    }
    for (std::size_t i = 0; i < registry.held.size(); ++i)
        EXPECT_EQ(registry.held[i]->taken, i == 31 || i >= 256 - 32) << i;
    EXPECT_EQ(honest->asked, 0);
}

TEST(WebServicePlacesTest, ADeclineSeeksThePlaceAgainAndANewcomerOwedAPlaceHoldsTheAcceptor)
{
    // The richest's lowest declines, ranked again above its address's next: that one
    // goes.
    {
        Registry registry(4, {{1, 0}, {1, 1}, {1, 5}, {2, 3}});
        registry.held[0]->counted = 4 * RankStep;
        ASSERT_NE(registry.Arrive(3), nullptr);
        EXPECT_EQ(registry.held[0]->asked, 1);
        EXPECT_EQ(registry.held[1]->asked, 1);
        EXPECT_EQ(registry.held[2]->asked + registry.held[3]->asked, 0);
        EXPECT_EQ(registry.places.Now().takenForRoom, 1);
    }
    // None of the richer address may be asked: the newcomer of the poorer one keeps its
    // place beyond the places, owed one, and no one more is taken in until it is made.
    {
        Registry registry(4, {{1, Spared}, {1, Spared}, {1, Spared}, {2, 0}});
        ASSERT_NE(registry.Arrive(2), nullptr);
        EXPECT_EQ(registry.Asked(), -1);
        EXPECT_EQ(registry.places.Now().open, 5);
        EXPECT_FALSE(registry.places.Room());
        // One of the richer may be asked now: room is made there, not from its own.
        registry.held[1]->standing = 6 * RankStep;
        EXPECT_TRUE(registry.places.MakeRoom(nullptr));
        registry.Answer();
        EXPECT_EQ(registry.Asked(), 1);
        registry.places.Closed(*registry.held[1]);
        EXPECT_EQ(registry.places.Now().open, 4);
    }
    // A place that comes free is the one owed.
    {
        Registry registry(4, {{1, Spared}, {1, Spared}, {1, Spared}, {2, 0}});
        ASSERT_NE(registry.Arrive(2), nullptr);
        const int before = registry.freed;
        registry.places.Closed(*registry.held[0]);
        EXPECT_EQ(registry.freed, before + 1); // the acceptor looks again
        EXPECT_TRUE(registry.places.MakeRoom(nullptr));
        EXPECT_TRUE(registry.places.Room());
        EXPECT_EQ(registry.Asked(), -1);
    }
}

namespace
{
AddressKey Peer(const char* text)
{
    return AddressOf(boost::asio::ip::make_address(text));
}
} // namespace

TEST(WebServicePlacesTest, AnIPv6AddressCountsByItsPrefixesOneCustomersPrefixAsOneAddress)
{
    // One customer's /56 (2001:db8:0:100::/56) holds 256 /64s of one place each, beside
    // another /56 of the same /48 holding 2, an IPv6 site of its own holding 1 and an
    // IPv4 address holding 1.
    AddressShares shares;
    for (int i = 0; i < 256; ++i)
    {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:0:1%02x::7", i);
        shares.Add(Peer(text), 1);
    }
    shares.Add(Peer("2001:db8:0:200::1"), 2);
    shares.Add(Peer("2001:db9::1"), 1);
    shares.Add(Peer("192.0.2.1"), 1);
    const AddressKey customer = Peer("2001:db8:0:105::9");
    EXPECT_EQ(Peer("2001:db8:0:105:1:2:3:4"), customer) << "one /64, one address";
    EXPECT_EQ(Peer("::ffff:192.0.2.1"), Peer("192.0.2.1")) << "IPv4 written as IPv6";
    EXPECT_EQ(shares.Held(customer, 0), 258);
    EXPECT_EQ(shares.Held(customer, 1), 256);
    EXPECT_EQ(shares.Held(customer, 2), 1);

    const struct
    {
        const char* kind;
        const char* giver;
        const char* taker;
        bool richer;
    } cases[] = {
        {"an IPv4 newcomer is owed by the /48 as a whole", "2001:db8:0:105::1", "192.0.2.1", true},
        {"so is another site's", "2001:db8:0:105::1", "2001:db9::5", true},
        {"a /56 beside the customer's in its /48", "2001:db8:0:105::1", "2001:db8:0:300::1", true},
        {"within the /56, /64s holding alike owe one another nothing", "2001:db8:0:105::1",
         "2001:db8:0:1ff::1", false},
        {"the other /56 holding 2 owes the customer's nothing", "2001:db8:0:200::1", "2001:db8:0:105::1",
         false},
        {"an IPv4 address holding 1 owes another nothing", "192.0.2.1", "198.51.100.1", false},
        {"the same address gives itself nothing", "192.0.2.1", "192.0.2.1", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(shares.Richer(Peer(test.giver), Peer(test.taker), 1), test.richer) << test.kind;

    // For the IPv4 newcomer, the /48 gives before the other site; within it, the
    // customer's /56 holding 256 before the one holding 2.
    const AddressKey v4 = Peer("198.51.100.1");
    EXPECT_LT(shares.GivesFirst(v4, customer, Peer("2001:db9::1")), 0);
    EXPECT_LT(shares.GivesFirst(v4, customer, Peer("2001:db8:0:200::1")), 0);
    EXPECT_EQ(shares.GivesFirst(v4, Peer("2001:db9::1"), Peer("192.0.2.1")), 0) << "equal holders tie";
    // The address holding the fewest where they part is owed first.
    EXPECT_LT(shares.OwedFirst(v4, Peer("192.0.2.1")), 0);
    EXPECT_LT(shares.OwedFirst(Peer("2001:db8:0:200::1"), customer), 0);
    EXPECT_GT(shares.OwedFirst(customer, Peer("2001:db9::1")), 0);

    // A room of 64 shared prefix by prefix: 3 holders at the top (a fourth counted),
    // then 2 /56s in the /48, then 256 /64s in the customer's.
    EXPECT_EQ(shares.PartOf(Peer("192.0.2.1"), 64), 21);
    EXPECT_EQ(shares.PartOf(Peer("192.0.2.1"), 64, &v4), 16);
    EXPECT_EQ(shares.PartOf(Peer("2001:db8:0:200::1"), 64), 10);
    EXPECT_EQ(shares.PartOf(customer, 64), 0);
    EXPECT_EQ(shares.PartOf(v4, 64), 16);
}

TEST(WebServicePlacesTest, ACustomersPrefixOfManyHostsGivesWayToAnotherAddressAsOne)
{
    // 8 places held by 8 /64s of one /56, one each: a ninth /64 of the same /56 waits, as
    // its neighbours each hold one, and a newcomer of an IPv4 address takes a place of
    // the /56: of the /64 that took its place last (they hold alike), not the one at
    // 1 KiB/s that rank across /64s would take.
    boost::asio::io_context io;
    ServiceOptions options;
    options.maxConnections = 8;
    Places places(options);
    std::vector<std::shared_ptr<FakePlaced>> held;
    const auto start = ConnectionClock::now();
    for (int i = 0; i < 8; ++i)
    {
        char text[64];
        std::snprintf(text, sizeof text, "fd75:1:2:3%02x::1", i);
        held.push_back(std::make_shared<FakePlaced>(io, Peer(text), start + i * 1ms));
        held.back()->standing = (i == 5 ? 1 : 3 + i) * RankStep;
        places.Add(held.back());
    }
    std::shared_ptr<Placed> victim;
    EXPECT_EQ(places.Admit(Peer("fd75:1:2:3ff::1"), victim), Places::Admission::Waits);
    EXPECT_EQ(victim, nullptr);
    EXPECT_TRUE(places.Room());
    EXPECT_EQ(places.Admit(Peer("127.0.0.1"), victim), Places::Admission::Placed);
    EXPECT_EQ(victim, held[7]);
}

namespace
{
// A seeded play of the places and the waiting room as the acceptor drives them:
// newcomers of a crowd of addresses (IPv4, and IPv6 /64s within one /56, within one
// /48, and of another /48) and of one honest address with one connection at a time,
// connections going, their standings changing (some may not be asked, some over, some
// stalled), asks answered, some declined once. (With peers that move as peers do on a
// simulated clock: WebServicePlacesPeersTest.cpp.)
struct Play
{
    boost::asio::io_context io;
    ServiceOptions options;
    Places places{options};
    WaitingRoom<int> room;
    std::mt19937 random;
    ConnectionClock::time_point start = ConnectionClock::now();
    int step = 0;
    std::vector<AddressKey> crowd;
    AddressKey honest = Peer("198.51.100.7");
    std::vector<std::shared_ptr<FakePlaced>> open;
    // Waiting: what each id is of.
    std::unordered_map<int, AddressKey> waiting;
    int nextId = 0;
    int honestRefused = 0;
    int honestSeated = 0;
    int honestTaken = 0;
    int refusedAll = 0;

    explicit Play(unsigned seed) : random(seed)
    {
        options.maxConnections = 32;
        for (const char* text : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "fd00:2::1", "fd00:1:0:200::1"})
            crowd.push_back(Peer(text));
        for (int i = 0; i < 16; ++i)
        {
            char text[64];
            std::snprintf(text, sizeof text, "fd00:1:0:1%02x::1", i);
            crowd.push_back(Peer(text));
        }
    }
    ConnectionClock::time_point Now() const { return start + step * 1ms; }
    int Uniform(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }
    bool HonestHolds() const
    {
        return std::any_of(open.begin(), open.end(),
                           [&](const auto& held) { return held->Address() == honest; }) ||
               std::any_of(waiting.begin(), waiting.end(),
                           [&](const auto& item) { return item.second == honest; });
    }
    void Place(const AddressKey& address, std::shared_ptr<Placed> victim)
    {
        auto connection = std::make_shared<FakePlaced>(io, address, Now());
        connection->standing = Uniform(3) == 0 ? std::nullopt : std::optional(Uniform(12) * RankStep);
        places.Add(connection);
        open.push_back(connection);
        if (victim) places.AskForRoom(victim);
        places.MakeRoom(connection.get());
        honestSeated += address == honest;
    }
    // Weighed as the acceptor weighs it; into the waiting room when its address is owed
    // no place.
    void Arrive(const AddressKey& address, AddressShares& before)
    {
        const int id = nextId++;
        waiting.emplace(id, address);
        const auto refused = room.Arrive(places, address, id, Now(),
                                         [&](const AddressKey&, int placed, std::shared_ptr<Placed> victim)
                                         {
                                             waiting.erase(placed);
                                             Place(address, std::move(victim));
                                         });
        if (!refused) return;
        ++refusedAll;
        const AddressKey of = waiting.at(*refused);
        waiting.erase(*refused);
        honestRefused += of == honest;
        // Refused itself only while none waiting holds more of the places and the room
        // than its address will; otherwise the one refused is of the address that does.
        if (*refused == id)
        {
            for (const auto& [other, waits] : waiting)
                EXPECT_FALSE(before.Richer(waits, address, 1)) << "refused while another waiting holds more";
        }
        else
            EXPECT_TRUE(before.Richer(of, address, 1)) << "pushed out of an address holding no more";
    }
    // What each address holds of the places and the waiting room.
    AddressShares HeldShares() const
    {
        AddressShares shares = places.Shares();
        for (const auto& [id, address] : waiting)
            shares.Add(address, 1);
        return shares;
    }
    AddressShares PlacesShares() const
    {
        AddressShares shares;
        for (const auto& held : open)
            shares.Add(held->Address(), 1);
        return shares;
    }
    int Seat()
    {
        return room.Seat(places,
                  [&](const AddressKey& address, int id, std::shared_ptr<Placed> victim)
                  {
                      waiting.erase(id);
                      // A place that is free goes to the address owed one first.
                      if (static_cast<int>(open.size()) < options.maxConnections)
                      {
                          const AddressShares shares = PlacesShares();
                          for (const auto& [other, of] : waiting)
                              if (shares.OwedFirst(of, address) < 0)
                                  ADD_FAILURE() << "a free place out of turn";
                      }
                      Place(address, std::move(victim));
                  });
    }
    // Asks answered, the taken closed, room owed made and those waiting seated, until
    // nothing changes (as the acceptor looks again while any wait).
    void Settle()
    {
        for (int round = 0; round < 20; ++round)
        {
            places.MakeRoom(nullptr);
            const int seated = Seat();
            io.restart();
            const auto ran = io.poll();
            bool closed = false;
            for (auto held = open.begin(); held != open.end();)
            {
                // Taken when asked and not declining.
                if ((*held)->taken)
                {
                    honestTaken += (*held)->Address() == honest && (*held)->standing &&
                                   *(*held)->standing >= 0 && !(*held)->stalled;
                    places.Closed(**held);
                    held = open.erase(held);
                    closed = true;
                }
                else
                    ++held;
            }
            if (ran == 0 && !closed && seated == 0) return;
        }
    }
    // The crowd's first addresses come most, and during a burst its flood.
    AddressKey Crowd()
    {
        return crowd[static_cast<std::size_t>(std::min(Uniform(static_cast<int>(crowd.size())), Uniform(8)))];
    }
    void Arrive()
    {
        // The acceptor takes no one while it waits for room.
        if (!places.Room())
        {
            const AddressShares shares = PlacesShares();
            if (static_cast<int>(open.size()) <= options.maxConnections)
            {
                for (const auto& [address, held] : shares.Addresses())
                    EXPECT_LE(shares.Held(address, 0), 1) << "an address holding none would be owed a place";
            }
            return;
        }
        const bool fromHonest = !HonestHolds() && Uniform(4) == 0;
        // The crowd's first addresses come most.
        const AddressKey address = fromHonest ? honest : Crowd();
        AddressShares before = HeldShares();
        Arrive(address, before);
    }
    void Step()
    {
        ++step;
        switch (Uniform(10))
        {
        case 0:
        case 1:
        case 2:
        case 3:
            // Now and then a burst.
            for (int n = Uniform(4) == 0 ? 1 + Uniform(40) : 1; n > 0; --n)
                Arrive();
            break;
        case 4:
            if (!open.empty())
            {
                const auto gone = open.begin() + Uniform(static_cast<int>(open.size()));
                places.Closed(**gone);
                open.erase(gone);
            }
            break;
        case 5:
        case 6:
        case 7:
            if (!open.empty())
            {
                auto& held = open[static_cast<std::size_t>(Uniform(static_cast<int>(open.size())))];
                const int kind = Uniform(10);
                held->standing = kind < 4    ? std::nullopt
                                 : kind == 4 ? std::optional(-RankStep)
                                             : std::optional(Uniform(16) * RankStep);
                held->stalled = Uniform(6) == 0 ? std::optional(Uniform(100) / 50.0) : std::nullopt;
                if (Uniform(8) == 0) held->counted = Uniform(16) * RankStep;
            }
            break;
        case 8:
            for (int late : room.Late(Now() - 2000ms))
                waiting.erase(late);
            break;
        default:
            break;
        }
        Settle();
    }
    // The promises, once settled.
    void Check()
    {
        // No one waits while a place is free, over or stalled; none waits whose address
        // another holding more than it will with it could give to (none of that one's
        // may be asked, or room is owed to it then).
        if (!room.Empty())
        {
            EXPECT_GE(static_cast<int>(open.size()), options.maxConnections);
        }
        EXPECT_LE(static_cast<int>(waiting.size()), MaxWaiting);
        if (waiting.empty()) return;
        const AddressShares shares = PlacesShares();
        std::vector<AddressKey> waits;
        for (const auto& [id, address] : waiting)
            if (std::find(waits.begin(), waits.end(), address) == waits.end()) waits.push_back(address);
        for (const auto& held : open)
        {
            if (held->stalled) ADD_FAILURE() << "waits while a connection has stalled";
            if (!held->standing) continue;
            if (*held->standing < 0) ADD_FAILURE() << "waits while a connection's exchange is over";
            for (const AddressKey& address : waits)
                if (shares.Richer(held->Address(), address, 1))
                    ADD_FAILURE() << "waits while a richer address's connection may be asked";
        }
    }
};
} // namespace

TEST(WebServicePlacesTest, SeededPlaysKeepEveryAddressWithinItsShareWhileAnotherWaits)
{
    int refused = 0;
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        Play play(seed);
        for (int i = 0; i < 1500; ++i)
        {
            play.Step();
            play.Check();
            if (::testing::Test::HasFailure())
            {
                ADD_FAILURE() << "seed " << seed << ", step " << i;
                return;
            }
        }
        // The honest address, one connection at a time, is never refused a wait and its
        // one connection, while it has not stalled, never taken for another address's newcomer.
        EXPECT_EQ(play.honestRefused, 0) << "seed " << seed;
        EXPECT_EQ(play.honestTaken, 0) << "seed " << seed;
        EXPECT_GT(play.honestSeated, 0) << "seed " << seed;
        refused += play.refusedAll;
    }
    // The waiting room was full, and pushed some out, in these plays.
    EXPECT_GT(refused, 0);
}
