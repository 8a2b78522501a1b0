// What goes to every player unthinned (spawns, kills, a player leaving and coming) beside
// players moving at their full share: a newcomer on a slow, lossy link stays. Seconds of
// the scripted clock with thousands of logins: run with the long tests.

#include "GameServerRelayFixture.h"

#include <functional>

TEST_F(GameServerRelayTest, WhatOthersSendToEveryPlayerNeverDropsARecipientOnASlowLink)
{
    // Beside 20 players moving with positions of a thousand bytes (its window full),
    // players of a few addresses do what goes to every player unthinned as fast as their
    // shares let them: what goes to a newcomer on a 300 ms link losing 5% each way stays
    // within what its window leaves of the bound, and it stays.
    struct Case
    {
        const char* what;
        int senders;
        std::function<void(Peer& sender)> send;
    };
    const auto comeAndGo = [&](Peer& sender)
    {
        for (int again = 0; again < 4; ++again)
        {
            QRXSeriC::MLogout bye;
            bye.header.mtype = CSLogout;
            Send(sender, bye);
            sender.queue = ReliableQueue{};
            sender.id = 0;
            // Refused once its comings are spent.
            TryJoin(sender);
        }
    };
    const auto again = [&](Peer& sender)
    {
        // From another port each time: its player replaced by the new login.
        for (int login = 0; login < 4; ++login)
        {
            sender.at.port(static_cast<std::uint16_t>(sender.at.port() + 16));
            sender.queue = ReliableQueue{};
            sender.id = 0;
            TryJoin(sender);
        }
    };
    const Case cases[] = {
        {"40 players of five addresses sending spawns", 40, [&](Peer& sender) { Spawn(sender); }},
        {"16 players of two addresses logging out and in again four times a frame", 16, comeAndGo},
        {"16 players of two addresses logging in again four times a frame", 16, again},
    };
    constexpr int Players = 20;
    constexpr std::size_t Bytes = 1000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        for (int i = 0; i < Players; ++i)
            Join(NewPeer());
        for (int i = 0; i < c.senders; ++i)
            Join(NewPeer(fmt::format("127.3.0.{}", i / 8 + 1)));
        Peer& newcomer = NewPeer();
        Join(newcomer);
        newcomer.loss = 0.05;
        newcomer.delay = 0.15;
        float x = 0.0f;
        for (int frame = 0; frame < 8 * 60; ++frame)
        {
            if (frame % 2 == 0)
            {
                x += 1.0f;
                for (int i = 0; i < Players; ++i)
                    Position(*m_peers[static_cast<std::size_t>(i)], x, Bytes);
            }
            for (int i = 0; i < c.senders; ++i)
                c.send(*m_peers[static_cast<std::size_t>(Players + i)]);
            Tick(1.0 / 60.0);
            Ping(newcomer);
            for (int i = 0; i < Players + c.senders; ++i)
                Ping(*m_peers[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(LinesWith(fmt::format("pid:{} dropped", newcomer.id)), 0u);
        for (int i = 0; i < Players; ++i)
        {
            const std::uint8_t id = m_peers[static_cast<std::size_t>(i)]->id;
            EXPECT_EQ(LinesWith(fmt::format("pid:{} dropped", id)), 0u);
            EXPECT_GT(newcomer.positions[id], 60) << "of pid:" << int(id);
        }
    }
}
