// The relaying's units on their own: a player's share (in datagrams, bytes and spawns,
// kept by address across logins), each peer's and address's comings, and the positions
// waiting to go: the newest of each player, held back by a recipient's window and caught
// up on later, withdrawn by a spawn, and sent out by turns of the recipients.

#include "StandIns/GameServer/Relay.h"
#include "Network/Dictionary.h"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
const std::string RelayDictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Address = boost::asio::ip::address;

Address At(const char* address)
{
    return boost::asio::ip::make_address_v4(address);
}

RelayShares::Endpoint At(const char* address, std::uint16_t port)
{
    return {At(address), port};
}

// How many of `count` messages of `bytes`, `interval` apart, the share lets go.
int Taken(RelayShares& shares, std::uint8_t id, int count, std::size_t bytes, double interval, double& now)
{
    int taken = 0;
    for (int i = 0; i < count; ++i, now += interval)
        taken += shares.Take(id, bytes, now) ? 1 : 0;
    return taken;
}
} // namespace

TEST(RelaySharesTest, AShareLetsABurstGoThenItsRateInDatagramsBytesAndSpawns)
{
    struct Case
    {
        const char* what;
        int count;
        std::size_t bytes;
        double interval;
        int atLeast;
        int atMost;
        bool spawns = false;
    };
    const Case cases[] = {
        {"small messages at once", 300, 40, 0.0, 30, 30},
        {"small messages for a second", 3000, 40, 1.0 / 3000, 89, 90},
        {"full-size ones at once", 300, MaximumDatagramSize, 0.0, 5, 5},
        {"full-size ones for two seconds", 6000, MaximumDatagramSize, 1.0 / 3000, 26, 28},
        {"at the client's pace", 60, 300, 1.0 / 30, 60, 60},
        {"spawns at once", 300, 40, 0.0, 6, 6, true},
        {"spawns for two seconds", 6000, 40, 1.0 / 3000, 9, 10, true},
        {"a spawn every half second", 20, 40, 0.5, 20, 20, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RelayShares shares;
        double now = 10.0;
        shares.Hold(1, At("127.0.0.1", 1), now);
        int taken = 0;
        for (int i = 0; i < c.count; ++i, now += c.interval)
            taken += (c.spawns ? shares.TakeSpawn(1, now) : shares.Take(1, c.bytes, now)) ? 1 : 0;
        EXPECT_GE(taken, c.atLeast);
        EXPECT_LE(taken, c.atMost);
    }
    // Spawns and positions are measured apart: neither spends the other's.
    RelayShares shares;
    shares.Hold(1, At("127.0.0.1", 1), 10.0);
    for (int i = 0; i < 100; ++i)
        shares.Take(1, 40, 10.0);
    EXPECT_TRUE(shares.TakeSpawn(1, 10.0));
}

TEST(RelaySharesTest, SharesAreKeptByAddressAcrossLogins)
{
    RelayShares shares;
    double now = 10.0;
    shares.Hold(1, At("127.0.0.1", 1), now);
    EXPECT_EQ(Taken(shares, 1, 100, 40, 0.0, now), 30);
    // It leaves; a player of another id from the address, at another port, takes its
    // share as it left it.
    shares.Release(1, now);
    now += 0.11;
    shares.Hold(2, At("127.0.0.1", 2), now);
    EXPECT_EQ(Taken(shares, 2, 100, 40, 0.0, now), 6);
    // Another player of the address meanwhile, and one of another address: full shares.
    shares.Hold(3, At("127.0.0.1", 3), now);
    shares.Hold(4, At("127.0.0.2", 1), now);
    EXPECT_EQ(Taken(shares, 3, 100, 40, 0.0, now), 30);
    EXPECT_EQ(Taken(shares, 4, 100, 40, 0.0, now), 30);
    // A player that holds no share has nothing relayed.
    EXPECT_FALSE(shares.Take(9, 40, now));
    EXPECT_FALSE(shares.TakeSpawn(9, now));
    // The address of 4 holds no player once it leaves, and is forgotten once its share
    // and its comings filled up again; the other is kept while it holds players. Its
    // peers are forgotten once their comings filled up.
    shares.Release(4, now);
    EXPECT_EQ(shares.Addresses(), 2u);
    EXPECT_EQ(shares.Peers(), 2u);
    shares.Sweep(now + 0.1);
    EXPECT_EQ(shares.Addresses(), 2u);
    shares.Sweep(now + 1.0);
    EXPECT_EQ(shares.Addresses(), 1u);
    EXPECT_EQ(shares.Peers(), 0u);
}

TEST(RelaySharesTest, EachComingIsChargedToThePeerWhoseActItIs)
{
    // A player that comes and goes at once, again and again, from one endpoint: each
    // leaving takes a coming of that peer, and it comes no more once its own are spent.
    RelayShares shares;
    double now = 10.0;
    std::uint8_t next = 1;
    const auto comings = [&](const RelayShares::Endpoint& at, int tries)
    {
        int came = 0;
        for (int i = 0; i < tries; ++i)
            if (shares.Admits(at, now))
            {
                const std::uint8_t id = next++;
                shares.Hold(id, at, now);
                shares.Release(id, now);
                ++came;
            }
        return came;
    };
    const RelayShares::Endpoint member = At("127.0.0.1", 1);
    EXPECT_EQ(comings(member, 100), static_cast<int>(RelayComingBurst));
    now += 1.0;
    EXPECT_EQ(comings(member, 100), static_cast<int>(RelayComingRate));
    EXPECT_FALSE(shares.Admits(member, now));
    // Its neighbours at other ports of the address come as they would, and their players
    // take the shares it left.
    for (std::uint16_t port = 2; port <= 8; ++port)
        EXPECT_TRUE(shares.Admits(At("127.0.0.1", port), now)) << port;
    // A member that logs in from a new port each time spends its address's comings,
    // slotsPerAddress times a peer's at most; another address's players come as they
    // would.
    int rotating = 0;
    for (std::uint16_t port = 100; port < 400; ++port)
        rotating += comings(At("127.0.0.1", port), 1);
    EXPECT_EQ(rotating, static_cast<int>(DefaultSlotsPerAddress * RelayComingBurst - RelayComingRate));
    EXPECT_FALSE(shares.Admits(At("127.0.0.1", 2), now));
    EXPECT_EQ(comings(At("127.0.0.2", 1), 100), static_cast<int>(RelayComingBurst));
    // A player that logs in again, each login replacing the last: as often, the last
    // one's leaving among them; the replaced player's leaving is charged to the login
    // that replaced it, from wherever it came.
    RelayShares again(2);
    const RelayShares::Endpoint first = At("127.0.0.3", 1), second = At("127.0.0.3", 2);
    again.Hold(1, first, now);
    int logins = 0;
    for (int i = 0; i < 100; ++i)
        if (again.Admits(second, now, 1))
        {
            again.Release(1, now, &second);
            again.Hold(1, second, now);
            ++logins;
        }
    EXPECT_EQ(logins, static_cast<int>(RelayComingBurst) - 1);
    EXPECT_TRUE(again.Admits(first, now));
    now += 0.5;
    EXPECT_TRUE(shares.Admits(member, now));
}

namespace
{
constexpr std::uint8_t Players = 4;
const std::vector<std::uint8_t> RelayKey(DatagramKeySize, 0x22);

class PositionRelayTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        UseDictionaryFile(RelayDictionary);
        for (std::uint8_t id = 1; id <= Players; ++id)
        {
            m_channels[id] = std::make_unique<ReliableChannel>(id, RelayKey, m_now, 0.05);
            m_channels[id]->Open(m_now, {}, m_now);
            m_recipients.push_back(
                {id, m_channels[id].get(), {At("127.0.0.1"), static_cast<std::uint16_t>(30000 + id)}, RelayKey});
            m_relay.Join(id);
        }
    }
    void Put(std::uint8_t from, float x)
    {
        QRXSeriC::MPosition m;
        m.header = {SCPos, from};
        m.pose.x = x;
        m_relay.Put(from, m, {});
    }
    // A round: what each recipient (by id) was sent, as (from, x).
    std::map<std::uint8_t, std::vector<std::pair<std::uint8_t, float>>> Round()
    {
        std::vector<OutgoingDatagram> out;
        m_relay.Fan(m_recipients, 0, 1, m_now, &out, {});
        m_relay.EndRound();
        std::map<std::uint8_t, std::vector<std::pair<std::uint8_t, float>>> sent;
        for (const OutgoingDatagram& d : out)
        {
            const auto m =
                MessageAs<QRXSeriC::MPosition>(std::span(*d.datagram).first(sizeof(QRXSeriC::MPosition)));
            // Copied out of the packed message: a reference to it would be misaligned.
            const float x = m.pose.x;
            const std::uint8_t from = m.header.mpid;
            sent[static_cast<std::uint8_t>(d.to.port() - 30000)].emplace_back(from, x);
        }
        return sent;
    }
    // Fills the recipient's window with a datagram it does not acknowledge.
    void Fill(std::uint8_t id)
    {
        const std::vector<std::uint8_t> payload(2000, 0);
        QRXSeriC::MPing m;
        m.header.mtype = SCPing;
        while (m_channels[id]->Room(0))
            m_channels[id]->Keep(m, payload, m_now);
    }
    // The recipient acknowledges everything.
    void Acknowledge(std::uint8_t id)
    {
        const auto counter = static_cast<std::uint16_t>(m_channels[id]->KeptCount() + 1);
        // Its own numbers go on from its login's, 1.
        m_channels[id]->Receive({CSPing, id, static_cast<std::uint16_t>(++m_heard[id] + 1), 0, counter},
                                m_now);
    }

    double m_now = 10.0;
    std::map<std::uint8_t, std::unique_ptr<ReliableChannel>> m_channels;
    std::map<std::uint8_t, std::uint16_t> m_heard;
    std::vector<PositionRelay::Recipient> m_recipients;
    PositionRelay m_relay;
};
} // namespace

TEST_F(PositionRelayTest, EachRecipientGetsEachPlayersNewestOnceAndNoneWithdrawn)
{
    Put(1, 1.0f);
    Put(1, 2.0f);
    Put(2, 5.0f);
    Put(3, 7.0f);
    m_relay.Withdraw(3);
    EXPECT_EQ(m_relay.Work(Players), 3u * Players);
    auto sent = Round();
    using Sent = std::vector<std::pair<std::uint8_t, float>>;
    EXPECT_EQ(sent[1], (Sent{{2, 5.0f}}));
    EXPECT_EQ(sent[2], (Sent{{1, 2.0f}}));
    EXPECT_EQ(sent[3], (Sent{{1, 2.0f}, {2, 5.0f}}));
    EXPECT_EQ(sent[4], (Sent{{1, 2.0f}, {2, 5.0f}}));
    EXPECT_EQ(m_relay.Thinned(), 1u);
    // Nothing twice, and a newcomer has nothing of what was read before it came.
    EXPECT_EQ(m_relay.Work(Players), 0u);
    EXPECT_TRUE(Round().empty());
    m_relay.Leave(4);
    m_relay.Join(4);
    Put(2, 6.0f);
    sent = Round();
    EXPECT_EQ(sent[4], (Sent{{2, 6.0f}}));
}

TEST_F(PositionRelayTest, WhatARecipientsWindowHoldsBackGoesLaterAsTheNewestOfEveryPlayerInTurn)
{
    Fill(4);
    for (std::uint8_t from = 1; from <= 3; ++from)
        Put(from, from);
    auto sent = Round();
    EXPECT_TRUE(sent[4].empty());
    EXPECT_EQ(sent[1].size(), 2u);
    EXPECT_EQ(m_relay.HeldBack(), 1u);
    // Held back, it is looked at in each round, with nothing new read.
    EXPECT_GT(m_relay.Work(Players), 0u);
    for (std::uint8_t from = 1; from <= 3; ++from)
        Put(from, 10.0f + from);
    Round();
    Acknowledge(4);
    EXPECT_TRUE(m_channels[4]->Room(100));
    sent = Round();
    using Sent = std::vector<std::pair<std::uint8_t, float>>;
    EXPECT_EQ(sent[4], (Sent{{1, 11.0f}, {2, 12.0f}, {3, 13.0f}}));
    EXPECT_EQ(m_relay.Work(Players), 0u);
}

TEST_F(PositionRelayTest, ARoundsDatagramsComeByTurnsOfTheirRecipients)
{
    for (std::uint8_t from = 1; from <= Players; ++from)
        Put(from, from);
    std::vector<OutgoingDatagram> out;
    m_relay.Fan(m_recipients, 0, 1, m_now, &out, {});
    ASSERT_EQ(out.size(), std::size_t{Players} * (Players - 1));
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        EXPECT_NE(out[i].to, out[i + 1].to) << i;
}
