// The registry of places on its own, with connections that stand in for the real ones
// (their address, standing, newcomer or not, and answer set by the test; their asks run
// as the test lets them): the places shared by address, max-min (who gives way for a
// newcomer of each address), the project's own client on one address, the newcomers'
// room of each address, and a newcomer owed a place.
#include "StandIns/WebService/Places.h"
#include "StandIns/WebService/WebService.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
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
    bool BeingAnswered() const override { return false; }
    double RoundTrip() const override { return RoundTripFloorSeconds; }
    boost::asio::any_io_executor Executor() override { return m_io.get_executor(); }
    // Declines once, as a connection does that has moved bytes its standing did not
    // count yet (ranked again with them, at `counted`).
    Asked TakeForRoom() override
    {
        ++asked;
        if (!counted) return Asked::Taken;
        standing = *counted;
        counted.reset();
        return Asked::Declined;
    }

    bool newcomer = false;
    std::optional<double> standing = 0.0; // nothing: may not be asked (answered, full speed)
    std::optional<double> counted;
    int asked = 0;

private:
    boost::asio::io_context& m_io;
    AddressKey m_address;
    ConnectionClock::time_point m_accepted;
};

// A connection held, in steps of RankStep: below 0 its exchange is over; nothing: it
// may not be asked (being answered, or at full speed).
struct Held
{
    std::uint64_t address;
    std::optional<double> steps;
    bool newcomer = false;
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
        {"an address one above it keeps its own: the newcomer's address makes room within",
         5,
         {{1, 0}, {1, 0}, {1, 0}, {2, 5}, {2, 5.5}},
         2,
         3},
        {"the richest address makes room within itself, its lowest going",
         5,
         {{1, 3}, {1, 1}, {1, 2}, {2, 0}, {2, 0}},
         1,
         1},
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
    // read at full speed, an exchange over, one idle. Whatever it holds, its next
    // connection has a place; only the lowest of its own gives way, never one in flight.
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
        {"full: an idle one before an upload at 2 KiB/s and one just accepted",
         8,
         {{1, 2}, {1, 0, true}, {1, 0}, {1, 8}, {1, 8}, {1, 8}, {1, 8}, {1, 8}},
         2},
        // 4 places give one address a room of one newcomer.
        {"full, its newcomers filling its room: the next waits for one to be looked at",
         4,
         {{1, 2}, {1, 0, true}, {1, 0}, {1, 8}},
         -1,
         Places::Admission::Waits},
        {"full: an upload at 2 KiB/s before one at 8 KiB/s",
         3,
         {{1, 8}, {1, 2}, {1, Spared}},
         1},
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
    // Theirs, their rooms full, wait; once their newcomers are past, each makes room
    // within its own for one, and its next waits for that one. The 33rd's one, idle past
    // its round trip, is never asked.
    std::vector<Held> crowd;
    for (int i = 0; i < 256; ++i)
        crowd.push_back({static_cast<std::uint64_t>(1 + i % 32), 0.0, true});
    Registry registry(256, crowd);
    EXPECT_TRUE(registry.places.Room());
    const auto honest = registry.Arrive(100);
    ASSERT_NE(honest, nullptr);
    EXPECT_EQ(registry.Asked(), 31);
    honest->newcomer = false;
    for (int i = 0; i < 32; ++i)
    {
        EXPECT_EQ(registry.Arrive(1 + i), nullptr) << i;
        EXPECT_EQ(registry.admission, Places::Admission::Waits) << i;
    }
    EXPECT_TRUE(registry.places.Room());
    for (auto& connection : registry.held)
        connection->newcomer = false;
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ(registry.Arrive(1 + i % 32) == nullptr, i >= 32) << i;
        EXPECT_EQ(registry.admission, i < 32 ? Places::Admission::Placed : Places::Admission::Waits) << i;
    }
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
