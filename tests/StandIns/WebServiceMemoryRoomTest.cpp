// The memory room on its own: who is asked to free bytes, and a kept page charged once
// for all the replies that hold it, with holders that stand in for connections (their
// standing set by the test, their asks run as the test lets them).
#include "StandIns/WebService/MemoryRoom.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace std::chrono_literals;

class FakeHolder final : public Holder
{
public:
    FakeHolder(boost::asio::io_context& io, double held, ConnectionClock::time_point accepted)
        : standing(held), m_io(io), m_accepted(accepted)
    {
    }
    const AddressKey& Address() const override { return address; }
    ConnectionClock::time_point Accepted() const override { return m_accepted; }
    std::optional<double> MemoryStanding(ConnectionClock::time_point) const override { return standing; }
    boost::asio::any_io_executor Executor() override { return m_io.get_executor(); }
    Asked TakeForMemory() override
    {
        ++asked;
        askedAt = ++asks;
        return answer;
    }
    void Resume() override { ++resumed; }

    std::optional<double> standing; // nothing: may not be asked
    AddressKey address;
    Asked answer = Asked::Taken;
    int asked = 0;
    // The order in which holders were asked.
    static inline long long asks = 0;
    long long askedAt = 0;
    int resumed = 0;

private:
    boost::asio::io_context& m_io;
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
    std::shared_ptr<FakeHolder> Add(double standing, AddressKey address = {})
    {
        auto holder = std::make_shared<FakeHolder>(io, standing, start + ++added * 1ms);
        holder->address = address;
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

namespace
{
AddressKey HolderPeer(const char* text)
{
    return AddressOf(boost::asio::ip::make_address(text));
}
} // namespace

TEST(WebServiceMemoryRoomTest, BytesAreSharedByAddressMaxMinRankOnlyWithinOne)
{
    // Holders of a budget of 100 (bytes held, standing in steps of RankStep, address);
    // then one of them, or a newcomer of `taker`, asks for more.
    struct Holding
    {
        const char* address;
        std::size_t held;
        double steps;
    };
    const struct
    {
        const char* kind;
        std::vector<Holding> holders;
        int asker; // index in `holders`; -1: a newcomer of `taker`
        const char* taker;
        std::size_t bytes;
        std::vector<int> asked;
    } cases[] = {
        // Rank across addresses would take the honest upload at 2 KiB/s.
        {"a fast body beyond its address's share frees from its own address",
         {{"192.0.2.9", 10, 2}, {"10.0.0.1", 40, 16}, {"10.0.0.2", 40, 16}},
         1,
         "",
         20,
         {1}},
        {"an honest upload below its share takes from the richer, not its own",
         {{"192.0.2.9", 10, 2}, {"10.0.0.1", 40, 16}, {"10.0.0.2", 30, 16}, {"10.0.0.2", 10, 15}},
         0,
         "",
         20,
         {3}},
        {"between equal holders, the one that took its latest place last gives",
         {{"192.0.2.9", 10, 2}, {"10.0.0.1", 40, 3}, {"10.0.0.2", 40, 9}},
         0,
         "",
         20,
         {2}},
        {"a /56's /64s count as one address: it gives to an IPv4 newcomer",
         {{"2001:db8:0:101::1", 15, 16},
          {"2001:db8:0:102::1", 15, 16},
          {"2001:db8:0:103::1", 15, 16},
          {"2001:db8:0:104::1", 15, 16},
          {"192.0.2.9", 30, 2}},
         -1,
         "198.51.100.1",
         20,
         {3}},
        {"a richer address none of whose may be asked: the taker waits, its own untouched",
         {{"192.0.2.9", 10, 2}, {"192.0.2.9", 10, 1}, {"10.0.0.1", 80, -1}},
         0,
         "",
         20,
         {}},
        {"an address alone: its lowest goes, the older first",
         {{"192.0.2.9", 30, 4}, {"192.0.2.9", 30, 1}, {"192.0.2.9", 30, 1}},
         0,
         "",
         20,
         {1}},
    };
    for (const auto& test : cases)
    {
        Room room(100);
        std::vector<std::shared_ptr<FakeHolder>> holders;
        for (const Holding& holding : test.holders)
        {
            holders.push_back(room.Add(holding.steps * RankStep, HolderPeer(holding.address)));
            if (holding.steps < 0) holders.back()->standing.reset();
            ASSERT_TRUE(room.memory.Hold(holders.back(), holding.held)) << test.kind;
        }
        const auto asker = test.asker >= 0 ? holders[static_cast<std::size_t>(test.asker)]
                                           : room.Add(16 * RankStep, HolderPeer(test.taker));
        EXPECT_FALSE(room.memory.Hold(asker, test.bytes)) << test.kind;
        room.Answer();
        std::vector<int> asked;
        for (std::size_t i = 0; i < holders.size(); ++i)
            if (holders[i]->asked > 0) asked.push_back(static_cast<int>(i));
        EXPECT_EQ(asked, test.asked) << test.kind;
    }
}

namespace
{
// A seeded play of the memory room: bodies growing piece by piece (waiting for room
// when it is short, and resumed), replies charged at once, bytes let go, holders
// going, standings changing, from a crowd of addresses (IPv4, IPv6 /64s within one /56
// and another /48) and one honest address whose uploads hold little.
struct MemoryPlay
{
    static constexpr std::size_t Budget = 1 << 20;
    static constexpr std::size_t LeastPiece = 16 << 10;
    Room room{Budget};
    std::mt19937 random;
    std::vector<AddressKey> crowd;
    AddressKey honest = HolderPeer("198.51.100.7");
    struct Held
    {
        std::shared_ptr<FakeHolder> holder;
        std::size_t held = 0;
        std::size_t waitsFor = 0; // a body's piece waiting for room
    };
    std::vector<Held> holders;
    int honestAsked = 0;
    long long waited = 0;

    explicit MemoryPlay(unsigned seed) : random(seed)
    {
        for (const char* text : {"10.0.0.1", "10.0.0.2", "fd00:2::1", "fd00:1:0:200::1"})
            crowd.push_back(HolderPeer(text));
        for (int i = 0; i < 8; ++i)
        {
            char text[64];
            std::snprintf(text, sizeof text, "fd00:1:0:1%02x::1", i);
            crowd.push_back(HolderPeer(text));
        }
    }
    int Uniform(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }
    std::size_t HonestHeld() const
    {
        std::size_t held = 0;
        for (const Held& one : holders)
            if (one.holder->address == honest) held += one.held + one.waitsFor;
        return held;
    }
    // What each address holds, as the room counts it: those asked (and taken, going)
    // not counted.
    AddressShares Shares() const
    {
        AddressShares shares;
        for (const Held& one : holders)
            if (one.holder->asked == 0) shares.Add(one.holder->address, static_cast<long long>(one.held));
        return shares;
    }
    // Charges `bytes` for the holder at `index` (a body's piece, or a reply at once), and
    // checks who was asked for it, in the order asked, against the rule.
    void Charge(std::size_t index, std::size_t bytes, bool reply)
    {
        AddressShares shares = Shares();
        std::vector<int> before;
        for (const Held& one : holders)
            before.push_back(one.holder->asked);
        Held& asker = holders[index];
        const AddressKey taker = asker.holder->address;
        bool charged = true;
        if (reply)
            room.memory.HoldNow(*asker.holder, bytes);
        else
            charged = room.memory.Hold(asker.holder, bytes);
        if (charged)
        {
            asker.held += bytes;
            if (!reply)
            {
                EXPECT_LE(room.memory.Now().heldBytes, Budget) << "a body beyond the bound";
            }
        }
        else
            asker.waitsFor = bytes;
        room.Answer();
        // The asked, in the order they were chosen (the room asks in that order).
        std::vector<std::pair<long long, std::size_t>> asked;
        for (std::size_t i = 0; i < holders.size(); ++i)
            if (holders[i].holder->asked > before[i]) asked.emplace_back(holders[i].holder->askedAt, i);
        std::sort(asked.begin(), asked.end());
        const long long adding = reply ? 0 : static_cast<long long>(bytes);
        if (reply) shares.Add(taker, static_cast<long long>(bytes));
        for (const auto& [at, i] : asked)
        {
            const AddressKey of = holders[i].holder->address;
            honestAsked += of == honest && !(taker == honest);
            bool richer = false;
            for (const auto& [other, held] : shares.Addresses())
                richer = richer || (!(other == taker) && shares.Richer(other, taker, adding));
            if (of == taker)
                EXPECT_FALSE(richer) << "its own asked while another address holds more";
            else
                EXPECT_TRUE(shares.Richer(of, taker, adding)) << "asked of an address holding no more";
            shares.Add(of, -static_cast<long long>(holders[i].held));
        }
    }
    void Settle()
    {
        for (int round = 0; round < 50; ++round)
        {
            room.Answer();
            bool changed = false;
            for (auto one = holders.begin(); one != holders.end();)
            {
                if (one->holder->asked > 0 && one->holder->answer == Asked::Taken)
                {
                    room.memory.Closed(*one->holder);
                    one = holders.erase(one);
                    changed = true;
                    continue;
                }
                ++one;
            }
            room.Answer();
            // Those resumed try again.
            for (std::size_t i = 0; i < holders.size(); ++i)
                if (holders[i].waitsFor > 0 && holders[i].holder->resumed > 0)
                {
                    holders[i].holder->resumed = 0;
                    const std::size_t bytes = std::exchange(holders[i].waitsFor, 0);
                    ++waited;
                    Charge(i, bytes, false);
                    changed = true;
                }
            if (!changed) return;
        }
    }
    void Step()
    {
        const int kind = Uniform(10);
        if (kind <= 2 || holders.empty())
        {
            const bool fromHonest = Uniform(6) == 0 && HonestHeld() < LeastPiece / 2;
            const AddressKey address =
                fromHonest ? honest : crowd[static_cast<std::size_t>(std::min(Uniform(12), Uniform(6)))];
            Held one{room.Add(Uniform(17) * RankStep, address)};
            holders.push_back(one);
            Charge(holders.size() - 1, fromHonest ? 4096 : LeastPiece * (1 + Uniform(8)), false);
        }
        else
        {
            const std::size_t index = static_cast<std::size_t>(Uniform(static_cast<int>(holders.size())));
            Held& one = holders[index];
            const bool isHonest = one.holder->address == honest;
            switch (kind)
            {
            case 3:
            case 4:
            case 5:
                // The body's next piece: the honest upload's stays below the least piece.
                if (one.waitsFor > 0) break;
                if (isHonest)
                {
                    if (HonestHeld() + 4096 <= LeastPiece) Charge(index, 4096, false);
                }
                else
                    Charge(index, LeastPiece * (1 + Uniform(8)), false);
                break;
            case 6:
                if (!isHonest && one.waitsFor == 0) Charge(index, LeastPiece * (1 + Uniform(4)), true);
                break;
            case 7:
                if (Uniform(3) > 0) break;
                room.memory.Release(*one.holder, one.held);
                one.held = 0;
                break;
            case 8:
                if (!isHonest)
                    one.holder->standing =
                        Uniform(6) == 0 ? std::nullopt : std::optional(Uniform(17) * RankStep);
                break;
            default:
                room.memory.Closed(*one.holder);
                holders.erase(holders.begin() + static_cast<std::ptrdiff_t>(index));
                break;
            }
        }
        Settle();
    }
};
} // namespace

TEST(WebServiceMemoryRoomTest, SeededPlaysKeepBodiesWithinTheBoundAndEachAddressWithinItsShare)
{
    long long waited = 0;
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        MemoryPlay play(seed);
        for (int i = 0; i < 1500; ++i)
        {
            play.Step();
            // Once the asked have gone, the bound holds, replies and all.
            EXPECT_LE(play.room.memory.Now().heldBytes, MemoryPlay::Budget + 8 * MemoryPlay::LeastPiece);
            if (::testing::Test::HasFailure())
            {
                ADD_FAILURE() << "seed " << seed << ", step " << i;
                return;
            }
        }
        // The honest uploads, each holding less than any piece of the crowd's, are never
        // asked to free bytes for another address.
        EXPECT_EQ(play.honestAsked, 0) << "seed " << seed;
        waited += play.waited;
    }
    // Bodies waited for room, and were resumed, in these plays.
    EXPECT_GT(waited, 0);
}
