// The registry of places and shares on its own, with connections that stand in for the
// real ones (their standing, newcomer or not, and answer set by the test; their asks
// run as the test lets them): who is asked to make room, an address's share, and the
// newcomers that stop the acceptor.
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
    std::optional<double> RoomStanding(ConnectionClock::time_point) const override
    {
        return newcomer ? std::nullopt : standing;
    }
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
    std::optional<double> standing = 0.0; // nothing: may not be asked
    std::optional<double> counted;
    int asked = 0;

private:
    boost::asio::io_context& m_io;
    AddressKey m_address;
    ConnectionClock::time_point m_accepted;
};

struct Registry
{
    boost::asio::io_context io;
    ServiceOptions options;
    Places places{options};
    ConnectionClock::time_point start = ConnectionClock::now();
    int added = 0;
    int freed = 0;

    explicit Registry(int maxConnections)
    {
        options.maxConnections = maxConnections;
        places.OnPlaceFreed([this] { ++freed; });
    }
    // A connection from `address` standing at `standing`, accepted after those before.
    std::shared_ptr<FakePlaced> Add(std::uint64_t address, std::optional<double> standing)
    {
        auto connection = std::make_shared<FakePlaced>(io, AddressKey{address, false}, start + ++added * 1ms);
        connection->standing = standing;
        places.Add(connection);
        return connection;
    }
    void Answer()
    {
        io.restart();
        io.poll();
    }
};
} // namespace

TEST(WebServicePlacesTest, TheLowestThatMayBeAskedMakesRoomAndADeclineLooksAgain)
{
    Registry registry(4);
    const auto answered = registry.Add(1, std::nullopt);
    const auto upload = registry.Add(2, 8 * RankStep);
    const auto older = registry.Add(3, 0.5 * RankStep);
    const auto younger = registry.Add(4, 0.0);
    const auto newcomer = registry.Add(5, 0.0);
    newcomer->newcomer = true;
    // One too many: the older of the two in the lowest step is asked, and declines to
    // be ranked again with what it moved meanwhile (still the lowest).
    older->counted = 0.6 * RankStep;
    EXPECT_TRUE(registry.places.MakeRoom(newcomer.get()));
    registry.Answer();
    EXPECT_EQ(older->asked, 1);
    EXPECT_EQ(registry.freed, 1); // the acceptor looks again
    // Asked again, it goes; the others never were.
    EXPECT_TRUE(registry.places.MakeRoom(newcomer.get()));
    registry.Answer();
    EXPECT_EQ(older->asked, 2);
    EXPECT_EQ(answered->asked + upload->asked + younger->asked + newcomer->asked, 0);
    EXPECT_EQ(registry.places.Now().takenForRoom, 1);
    // Its place is free once it has gone.
    EXPECT_TRUE(registry.places.MakeRoom(nullptr));
    registry.places.Closed(*older);
    EXPECT_EQ(registry.places.Now().open, 4);
}

TEST(WebServicePlacesTest, AnAddressAtItsShareGivesItsOwnLowestOrIsRefused)
{
    // 32 places, 8 an address: the crowd holds its 8, one of them being answered.
    Registry registry(4 * LeastPlacesPerAddress);
    std::vector<std::shared_ptr<FakePlaced>> crowd;
    crowd.push_back(registry.Add(9, std::nullopt));
    for (int i = 1; i < LeastPlacesPerAddress; ++i)
        crowd.push_back(registry.Add(9, (i % 3) * 2 * RankStep));
    const auto other = registry.Add(7, 0.0);

    // One more of it: its lowest (the oldest of those at 0) is to give way, though other
    // places are free; it declines, ranked above others of its address with what it
    // moved, and the next lowest of its address is asked.
    std::shared_ptr<Placed> victim;
    ASSERT_TRUE(registry.places.Admit({9, false}, victim));
    ASSERT_EQ(victim, crowd[3]);
    crowd[3]->counted = 3 * RankStep;
    crowd.push_back(registry.Add(9, 0.0));
    registry.places.AskForRoom(victim);
    registry.Answer();
    EXPECT_EQ(crowd[3]->asked, 1);
    EXPECT_EQ(crowd[6]->asked, 1);
    EXPECT_EQ(other->asked, 0);

    // None of it may be asked (the one taken has yet to go): one more of it is refused.
    for (auto& connection : crowd)
        connection->standing = std::nullopt;
    victim.reset();
    EXPECT_FALSE(registry.places.Admit({9, false}, victim));
    EXPECT_EQ(registry.places.Now().refusedForAddress, 1);
    // Another address still has its place.
    EXPECT_TRUE(registry.places.Admit({8, false}, victim));
    EXPECT_EQ(victim, nullptr);
}

TEST(WebServicePlacesTest, NewcomersOnAQuarterOfThePlacesStopTheAcceptorUntilOneIsLookedAt)
{
    Registry registry(8);
    std::vector<std::shared_ptr<FakePlaced>> full;
    for (int i = 0; i < 8; ++i)
        full.push_back(registry.Add(i, 0.0));
    EXPECT_TRUE(registry.places.Room());
    full[0]->newcomer = full[1]->newcomer = true;
    EXPECT_FALSE(registry.places.Room());
    // One is looked at: the acceptor is told, and room may be made again.
    full[0]->newcomer = false;
    const int before = registry.freed;
    registry.places.Seen();
    EXPECT_EQ(registry.freed, before + 1);
    EXPECT_TRUE(registry.places.Room());
}
