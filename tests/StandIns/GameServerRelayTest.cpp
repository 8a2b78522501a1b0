// How the stand-in game server relays positions and introduces a newcomer: a player's
// positions beyond its rate are read but not relayed (its spawns wait), a round sends each player's newest
// position only and its parts run on threads of their own, and a newcomer behind a small
// receive buffer is told of every player at the pace it acknowledges and stays. The core
// is driven directly on a scripted clock by peers that keep a reliable queue as the
// client does: each acknowledges how far it has received without a gap and asks for
// what it misses.

#include "GameServerRelayFixture.h"

TEST_F(GameServerRelayTest, WhatAPlayerSendsBeyondItsShareIsReadAndNotRelayedOrWaits)
{
    // The player sends `count` messages, `interval` apart, the server ticking at 120 Hz:
    // what the other reads in its name is what went within its share (a burst of
    // RelayBurst datagrams and RelayBytesBurst bytes at once, then RelayRate and
    // RelayBytesRate a second; spawns RelaySpawnBurst at once, then RelaySpawnRate a
    // second). A position beyond it is read and let go; a spawn waits, and is answered
    // once the share has room.
    constexpr std::size_t Full = MaximumDatagramSize - sizeof(QRXSeriC::MPosition) - DatagramTagSize;
    struct Case
    {
        const char* what;
        int count;
        double interval;
        std::function<void(Peer& sender, int i)> send;
        int relayedAtLeast;
        int relayedAtMost;
        // Whether it sends spawns (which wait) rather than positions (let go).
        bool spawns = false;
    };
    const auto position = [&](Peer& sender, int i) { Position(sender, static_cast<float>(i)); };
    const Case cases[] = {
        {"positions at the client's pace for two seconds", 60, 1.0 / 30.0, position, 60, 60},
        {"twice its pace, as when it fires, for two seconds", 120, 1.0 / 60.0, position, 120, 120},
        {"three hundred positions at once", 300, 0.0, position, 30, 30},
        {"5,000 positions over a second", 5000, 1.0 / 5000.0, position, 89, 90},
        {"full-size positions at 60 a second for two seconds", 120, 1.0 / 60.0,
         [&](Peer& sender, int i) { Position(sender, static_cast<float>(i), Full); }, 26, 28},
        // Spawns go to every player as they are: a few a second.
        {"3,000 spawns over a second", 3000, 1.0 / 3000.0, [&](Peer& sender, int) { Spawn(sender); }, 7, 8,
         true},
        // A kill needs a spawned victim: one a spawn.
        {"3,000 kills of itself and spawns over a second", 3000, 1.0 / 3000.0,
         [&](Peer& sender, int i)
         {
             if (i % 2 == 0)
                 Spawn(sender);
             else
                 Kill(sender, sender.id);
         },
         14, 16, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        Peer& sender = NewPeer();
        Peer& other = NewPeer();
        Join(sender);
        Join(other);
        const int before = other.relayed[sender.id];
        double tick = m_now;
        for (int i = 0; i < c.count; ++i)
        {
            c.send(sender, i);
            m_now += c.interval;
            if (m_now - tick >= 1.0 / 120)
            {
                tick = m_now;
                Tick(0.0);
            }
            // Each ping acknowledges what the other heard: it stays, and takes it all.
            if (i % 10 == 0) Ping(other);
        }
        Ping(other);
        const int relayed = other.relayed[sender.id] - before;
        EXPECT_GE(relayed, c.relayedAtLeast);
        EXPECT_LE(relayed, c.relayedAtMost);
        if (c.spawns)
        {
            // Nothing let go. One more spawn, its share spent: it waits, and is answered
            // within the half second its share takes to refill.
            EXPECT_EQ(m_core->OverShare(), 0u);
            const std::uint64_t waited = m_core->SpawnsWaited();
            const int told = sender.relayed[sender.id];
            Spawn(sender);
            EXPECT_EQ(m_core->SpawnsWaited(), waited + 1);
            for (int i = 0; i < 60; ++i)
            {
                Tick(1.0 / 120);
                Ping(sender);
                Ping(other);
            }
            EXPECT_EQ(sender.relayed[sender.id], told + 1);
        }
        else
        {
            EXPECT_EQ(m_core->OverShare(), static_cast<std::uint64_t>(c.count - relayed));
        }
        // Read and acknowledged all the same: nothing of the sender's is missing, and it
        // is not dropped.
        EXPECT_EQ(m_core->MissingCount(), 0u);
        EXPECT_EQ(m_core->ClientCount(), 2u);
        EXPECT_EQ(LinesWith("dropped"), 0u);
    }
}

TEST_F(GameServerRelayTest, WhatEveryPlayerIsToldWaitsInOrderWithinItsBoundForItsAcknowledgements)
{
    // A recipient that stops acknowledging keeps what it was sent; its own pings' answers
    // take it near the room left to what it is told of the others. The others spawn at
    // their shares: what passes that room waits, the recipient is not dropped for it, and
    // once it acknowledges again it gets all of it, in the order it was told.
    Peer& recipient = NewPeer();
    Join(recipient);
    std::vector<Peer*> others;
    for (int i = 0; i < 20; ++i)
    {
        others.push_back(&NewPeer());
        Join(*others.back());
    }
    std::vector<std::uint8_t> told;
    onTake = [&](Peer& peer, const QRXSeriC::MessageHeader& h, std::span<const std::uint8_t>)
    {
        if (&peer == &recipient && h.mtype == SCSpawn) told.push_back(h.mpid);
    };
    // The others have acknowledged what they were sent: what is kept is the recipient's.
    for (Peer* other : others)
        Ping(*other);
    recipient.frozenAcknowledgement = recipient.queue.NewestReceived();
    const std::size_t answer = MinimumDatagramSize + KeptDatagramOverhead;
    while (m_core->KeptBytes() + answer < ToldRoom - 8 * 1024)
        Ping(recipient);
    std::vector<std::uint8_t> spawned;
    for (int round = 0; round < static_cast<int>(RelaySpawnBurst); ++round)
        for (Peer* other : others)
        {
            Spawn(*other);
            spawned.push_back(other->id);
        }
    const std::size_t first = told.size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, spawned.size());
    for (int i = 0; i < 60; ++i)
    {
        Tick(1.0 / 60);
        Ping(recipient);
    }
    EXPECT_EQ(m_core->ClientCount(), 21u);
    EXPECT_EQ(told.size(), first);
    // It acknowledges again: the rest comes, in order.
    recipient.frozenAcknowledgement.reset();
    for (int i = 0; i < 60; ++i)
    {
        Tick(1.0 / 60);
        Ping(recipient);
        for (Peer* other : others)
            Ping(*other);
    }
    EXPECT_EQ(told, spawned);
    EXPECT_EQ(LinesWith("dropped"), 0u) << ::testing::PrintToString(m_lines);

    // One that never acknowledges again is dropped for its lag, not for its bytes.
    recipient.frozenAcknowledgement = recipient.queue.NewestReceived();
    for (int i = 0; i < 4 * 60 && m_core->ClientCount() == 21; ++i)
    {
        for (Peer* other : others)
            Spawn(*other);
        Tick(1.0 / 60);
        Ping(recipient);
        for (Peer* other : others)
            Ping(*other);
    }
    EXPECT_EQ(m_core->ClientCount(), 20u);
    EXPECT_EQ(LinesWith(fmt::format("pid:{} dropped", recipient.id)), 1u)
        << ::testing::PrintToString(m_lines);
    EXPECT_EQ(LinesWith("bytes in"), 0u);
}

TEST_F(GameServerRelayTest, APlayerThatLogsInAgainFindsItsAddresssShareAsItLeftIt)
{
    // A player spends its share at once and logs out; a player of another credential from
    // the same address at once, one of the same credential replacing it, and one from
    // another address, each send as much.
    Peer& other = NewPeer();
    Join(other);
    const auto flood = [&](Peer& sender)
    {
        const int before = other.relayed[sender.id];
        for (int i = 0; i < 300; ++i)
            Position(sender, static_cast<float>(i));
        return other.relayed[sender.id] - before;
    };
    const auto logOut = [&](Peer& peer)
    {
        QRXSeriC::MLogout bye;
        bye.header.mtype = CSLogout;
        Send(peer, bye);
    };
    Peer& first = NewPeer("127.2.9.1");
    Join(first);
    EXPECT_EQ(flood(first), static_cast<int>(RelayBurst));
    logOut(first);
    Peer& again = NewPeer("127.2.9.1");
    Join(again);
    m_now += 0.1;
    // What refilled in 0.1 s, not a new burst.
    EXPECT_LE(flood(again), static_cast<int>(0.1 * RelayRate) + 1);
    // The same credential again from the address, replacing its player still there.
    Peer& replacing = NewPeer("127.2.9.1");
    replacing.guest = again.guest;
    replacing.key = again.key;
    Join(replacing);
    EXPECT_LE(flood(replacing), 1);
    Peer& elsewhere = NewPeer("127.2.9.2");
    Join(elsewhere);
    EXPECT_EQ(flood(elsewhere), static_cast<int>(RelayBurst));
    // Two players of the address at once each have a share.
    Peer& beside = NewPeer("127.2.9.1");
    Join(beside);
    m_now += 1.0;
    EXPECT_EQ(flood(beside), static_cast<int>(RelayBurst));
    EXPECT_EQ(flood(replacing), static_cast<int>(RelayBurst));
    EXPECT_EQ(m_core->ClientCount(), 4u);
}

TEST_F(GameServerRelayTest, ARoundSendsEachPlayersNewestPositionOnThreadsOfDisjointRecipients)
{
    m_core->relayInRounds = true;
    Peer& a = NewPeer();
    Peer& b = NewPeer();
    Peer& c = NewPeer();
    Peer& d = NewPeer();
    for (Peer* p : {&a, &b, &c, &d})
        Join(*p);
    Position(a, 1.0f);
    Position(a, 2.0f);
    Position(a, 3.0f);
    Position(b, 7.0f);
    // Nothing goes before the round.
    for (Peer* p : {&a, &b, &c, &d})
        EXPECT_TRUE(p->positions.empty());
    EXPECT_EQ(m_core->RelayWork(), 2u * 4u);
    std::vector<GameServerCore::Outgoing> parts[2];
    std::thread other([&] { m_core->RelayPart(1, 2, m_now, &parts[1]); });
    m_core->RelayPart(0, 2, m_now, &parts[0]);
    other.join();
    m_core->EndRelayRound(m_now);
    std::set<Endpoint> recipients[2];
    for (int part = 0; part < 2; ++part)
    {
        for (const auto& out : parts[part])
            recipients[part].insert(out.to);
        Deliver(parts[part]);
    }
    // Two parts of two recipients each, none in both.
    EXPECT_EQ(recipients[0].size(), 2u);
    EXPECT_EQ(recipients[1].size(), 2u);
    for (const Endpoint& at : recipients[0])
        EXPECT_FALSE(recipients[1].contains(at));
    // a's three positions thinned to its newest, for everyone alike; none to its sender.
    EXPECT_EQ(m_core->PositionsThinned(), 2u);
    for (Peer* p : {&c, &d})
    {
        EXPECT_EQ(p->positions[a.id], 1);
        EXPECT_EQ(p->positions[b.id], 1);
        EXPECT_TRUE(std::find(p->xs.begin(), p->xs.end(), 3.0f) != p->xs.end());
    }
    EXPECT_EQ(b.xs, std::vector<float>{3.0f});
    EXPECT_EQ(a.xs, std::vector<float>{7.0f});
    // The round is over: nothing is sent twice.
    EXPECT_EQ(m_core->RelayWork(), 0u);
    for (Peer* p : {&a, &b, &c, &d})
        Ping(*p);
    EXPECT_EQ(m_core->ClientCount(), 4u);
}

TEST_F(GameServerRelayTest, ARoundsDatagramsComeByTurnsOfTheirRecipients)
{
    // Five players each move: each of the others is sent four positions. When the system
    // cannot take a batch of them, every recipient loses alike: in the round's order no
    // recipient comes twice before each of the others has come once.
    m_core->relayInRounds = true;
    constexpr int Players = 5;
    for (int i = 0; i < Players; ++i)
        Join(NewPeer());
    for (auto& peer : m_peers)
        Position(*peer, 1.0f);
    std::vector<GameServerCore::Outgoing> out;
    m_core->RelayPart(0, 1, m_now, &out);
    m_core->EndRelayRound(m_now);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(Players * (Players - 1)));
    for (std::size_t turn = 0; turn < out.size(); turn += Players)
    {
        std::set<Endpoint> recipients;
        for (std::size_t i = turn; i < turn + Players; ++i)
            recipients.insert(out[i].to);
        EXPECT_EQ(recipients.size(), static_cast<std::size_t>(Players)) << "turn " << turn / Players;
    }
    Deliver(out);
    for (auto& peer : m_peers)
        EXPECT_EQ(peer->positions.size(), static_cast<std::size_t>(Players - 1));
}

TEST_F(GameServerRelayTest, ARecipientIsKeptNoMoreThanItsWindowAndGetsEachPlayersNewest)
{
    // A newcomer on a 300 ms link losing 5% each way, beside 20 players that move at the
    // client's pace with positions of a thousand bytes: more than its link holds in flight
    // within the bound of kept bytes. What its window cannot take is thinned; it is never
    // dropped for what the server chose to send it, and it hears every player's newest.
    constexpr int Players = 20;
    constexpr std::size_t Bytes = 1000;
    for (int i = 0; i < Players; ++i)
        Join(NewPeer());
    Peer& newcomer = NewPeer();
    Join(newcomer);
    newcomer.loss = 0.05;
    newcomer.delay = 0.15;
    std::size_t kept = 0;
    float x = 0.0f;
    for (int frame = 0; frame < 20 * 60; ++frame)
    {
        if (frame % 2 == 0)
        {
            x += 1.0f;
            for (int i = 0; i < Players; ++i)
                Position(*m_peers[static_cast<std::size_t>(i)], x, Bytes);
        }
        Tick(1.0 / 60.0);
        Ping(newcomer);
        // The players acknowledge all they have: what is kept is the newcomer's.
        for (int i = 0; i < Players; ++i)
            Ping(*m_peers[static_cast<std::size_t>(i)]);
        kept = std::max(kept, m_core->KeptBytes());
    }
    // The last positions, and a while for them to arrive.
    for (int frame = 0; frame < 3 * 60; ++frame)
    {
        Tick(1.0 / 60.0);
        Ping(newcomer);
        for (int i = 0; i < Players; ++i)
            if (frame % 6 == 0) Ping(*m_peers[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(m_core->ClientCount(), static_cast<std::size_t>(Players) + 1);
    EXPECT_EQ(LinesWith("dropped"), 0u);
    EXPECT_GT(m_core->PositionsHeldBack(), 0u);
    // Within its window's cap, and what is no position (the answers to the pings).
    EXPECT_LE(kept, WindowCap + 64 * 1024);
    for (int i = 0; i < Players; ++i)
    {
        const std::uint8_t id = m_peers[static_cast<std::size_t>(i)]->id;
        EXPECT_EQ(newcomer.greatestX[id], x) << "of pid:" << int(id);
        EXPECT_GE(newcomer.positions[id], 60) << "of pid:" << int(id);
    }
}

TEST_F(GameServerRelayTest, ANewcomerBehindASmallBufferOrALossyLinkLearnsEveryPlayerAndStays)
{
    struct Case
    {
        const char* what;
        std::size_t perFrame;
        double loss;
        double delay;
    };
    // A newcomer that reads once a frame (60 Hz) and whose buffer holds eight datagrams:
    // of a burst of 120 spawns, 112 asked for one at a time, 30 a second, would take
    // longer than the 3 s a datagram may wait for its acknowledgement. On a slow link,
    // each of the losses (some three a second of the answers to its pings) asked for
    // one at a time, a round trip each, would fall further behind until one waited 3 s.
    const Case cases[] = {
        {"eight datagrams a frame", 8, 0.0, 0.0},
        {"eight datagrams a frame, 5% lost", 8, 0.05, 0.0},
        {"a link losing 20%", 0, 0.2, 0.0},
        {"a 300 ms link losing 5% each way", 0, 0.05, 0.15},
    };
    constexpr int Players = 120;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        m_peers.clear();
        for (int i = 0; i < Players; ++i)
            Join(NewPeer());
        Peer& newcomer = NewPeer();
        // Its login and proof get through; what comes after is limited.
        Send(newcomer, BuildLogin(newcomer.guest));
        ASSERT_NE(newcomer.id, 0);
        for (int probe = 0; probe + 1 < ProofProbes; ++probe)
            Ping(newcomer);
        newcomer.perFrame = c.perFrame;
        newcomer.loss = c.loss;
        newcomer.delay = c.delay;
        newcomer.takenThisFrame = 0;
        Ping(newcomer); // the proof: the spawns follow at once
        int frames = 0;
        for (; frames < 5 * 60 && newcomer.known.size() < static_cast<std::size_t>(Players); ++frames)
        {
            Tick(1.0 / 60.0);
            Ping(newcomer);
            if (frames % 6 == 0)
                for (int i = 0; i < Players; ++i)
                    Ping(*m_peers[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(newcomer.known.size(), static_cast<std::size_t>(Players)) << "after " << frames << " frames";
        // It stays, a while longer.
        for (int more = 0; more < 30 * 60; ++more)
        {
            Tick(1.0 / 60.0);
            Ping(newcomer);
            if (more % 6 == 0)
                for (int i = 0; i < Players; ++i)
                    Ping(*m_peers[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(m_core->ClientCount(), static_cast<std::size_t>(Players) + 1);
        EXPECT_EQ(LinesWith("dropped"), 0u);
    }
}
