// The memory room on its own: who is asked to free bytes, and a kept page charged once
// for all the replies that hold it, with holders that stand in for connections (their
// standing set by the test, their asks run as the test lets them).
#include "StandIns/WebService/MemoryRoom.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace
{
using namespace std::chrono_literals;

class FakeHolder final : public Holder
{
public:
    FakeHolder(boost::asio::io_context& io, double standing, ConnectionClock::time_point accepted)
        : m_io(io), m_standing(standing), m_accepted(accepted)
    {
    }
    const AddressKey& Address() const override { return address; }
    ConnectionClock::time_point Accepted() const override { return m_accepted; }
    std::optional<double> MemoryStanding(ConnectionClock::time_point) const override { return m_standing; }
    boost::asio::any_io_executor Executor() override { return m_io.get_executor(); }
    Asked TakeForMemory() override
    {
        ++asked;
        return answer;
    }
    void Resume() override { ++resumed; }

    AddressKey address;
    Asked answer = Asked::Taken;
    int asked = 0;
    int resumed = 0;

private:
    boost::asio::io_context& m_io;
    double m_standing;
    ConnectionClock::time_point m_accepted;
};

struct Room
{
    boost::asio::io_context io;
    MemoryRoom memory;
    ConnectionClock::time_point start = ConnectionClock::now();
    int added = 0;

    explicit Room(std::size_t bytes) : memory(bytes) {}
    // A holder of `standing`, accepted after those added before.
    std::shared_ptr<FakeHolder> Add(double standing)
    {
        auto holder = std::make_shared<FakeHolder>(io, standing, start + ++added * 1ms);
        memory.Add(holder);
        return holder;
    }
    // Lets the asked answer.
    void Answer()
    {
        io.restart();
        io.poll();
    }
};
} // namespace

TEST(WebServiceMemoryRoomTest, TheHoldersOfLowestStandingFreeWhatABodyNeedsTheOlderFirst)
{
    Room room(100);
    const auto slow = room.Add(2 * RankStep);
    const auto older = room.Add(0);
    const auto younger = room.Add(0);
    const auto fast = room.Add(8000);
    for (const auto& holder : {slow, older, younger, fast})
        ASSERT_TRUE(room.memory.Hold(holder, 20));
    // 20 more than the room: the older of the two at 0 frees them.
    const auto body = room.Add(0);
    EXPECT_FALSE(room.memory.Hold(body, 40));
    room.Answer();
    EXPECT_EQ(older->asked, 1);
    EXPECT_EQ(younger->asked + slow->asked + fast->asked, 0);
    // It goes: the body is resumed and finds its room.
    room.memory.Closed(*older);
    room.Answer();
    EXPECT_EQ(body->resumed, 1);
    EXPECT_TRUE(room.memory.Hold(body, 40));
    EXPECT_EQ(room.memory.Now().heldBytes, 100u);
    EXPECT_EQ(room.memory.Now().takenForMemory, 1);
}

TEST(WebServiceMemoryRoomTest, AKeptPageIsFreedByItsHoldersAloneWhenOneTookItWhileAskedToGo)
{
    // A holder asked to go for its body's bytes sends its reply (a kept page of 50)
    // before it answers; another reply takes the page too. Whether the first then goes
    // or declines, the page counts as freed once all who hold it are asked: a later
    // need the page covers asks its holders, not a holder of bytes of its own beside them.
    for (const Asked first : {Asked::Taken, Asked::Declined})
    {
        Room room(100);
        const auto page = std::make_shared<const std::string>(50, 'p');
        const auto asked = room.Add(0);
        const auto other = room.Add(0);
        const auto bystander = room.Add(2 * RankStep);
        ASSERT_TRUE(room.memory.Hold(asked, 60));
        ASSERT_TRUE(room.memory.Hold(bystander, 30));
        const auto body = room.Add(0);
        EXPECT_FALSE(room.memory.Hold(body, 20));
        ASSERT_EQ(bystander->asked, 0);
        // Its reply, before it is asked on its strand.
        room.memory.Release(*asked, room.memory.Held(*asked));
        room.memory.HoldNow(*asked, 10, page);
        room.memory.HoldNow(*other, 10, page);
        asked->answer = first;
        room.Answer();
        ASSERT_EQ(asked->asked, 1);
        if (first == Asked::Taken) room.memory.Closed(*asked);
        const int before = bystander->asked;

        // The holders of the page alone free what this needs.
        const auto next = room.Add(0);
        const std::size_t held = room.memory.Now().heldBytes;
        EXPECT_FALSE(room.memory.Hold(next, 100 - held + 40));
        room.Answer();
        EXPECT_EQ(other->asked, 1) << (first == Asked::Taken ? "taken" : "declined");
        EXPECT_EQ(bystander->asked, before) << (first == Asked::Taken ? "taken" : "declined");
    }
}
