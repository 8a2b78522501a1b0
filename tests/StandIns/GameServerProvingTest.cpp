// A login still proving: what it takes of what its client sends meanwhile, what its probes
// acknowledge and ask for, the probes that go a datagram of the client's apart, how long
// each may wait; and the same attacked from 127.7.x addresses of their own: logins that
// answer as late as they may, logins that leave gaps to make the server ask, spawns asked
// for before the proof. Driven directly on a scripted clock.

#include "GameServerRelayFixture.h"
#include "StandIns/GameServer/ProvingLogin.h"

namespace
{
// A datagram of the login's as the client numbers it: a ping, a spawn (of `ship`, or a
// despawn), or a text.
struct Sent
{
    std::uint16_t number;
    std::uint8_t type = CSPing;
    double at = 0.0;
    std::uint8_t ship = 1;
    bool despawn = false;
};

std::vector<std::uint8_t> BodyOf(const Sent& sent)
{
    if (sent.type == CSSpawn)
    {
        QRXSeriC::MSpawn m;
        m.header = {CSSpawn, 7, sent.number, 0, 1};
        m.shipType = sent.ship;
        m.despawn = sent.despawn ? 1 : 0;
        return MessageBytes(m, {});
    }
    QRXSeriC::MPing m;
    m.header = {sent.type, 7, sent.number, 0, 1};
    return MessageBytes(m, {});
}

using GameServerProvingTest = GameServerRelayTest;
} // namespace

TEST(GameServerProvingLoginTest, ALoginTakesItsPingsAndSpawnsAcknowledgesThemAndAsksForWhatItMisses)
{
    // What the login's datagrams make of it as they come (`sent`, in the order they come):
    // the probes that go (each the acknowledgement it carries, and whether it asks), what
    // it has taken in the end, and the spawns it keeps.
    struct Probe
    {
        std::uint16_t acknowledged;
        bool asks;
        bool operator==(const Probe&) const = default;
    };
    struct Case
    {
        const char* what;
        std::vector<Sent> sent;
        std::vector<Probe> probes;
        std::vector<std::uint16_t> taken;
        std::vector<std::uint16_t> spawns = {};
    };
    const double hold = AskHoldSeconds;
    const Case cases[] = {
        {"in order: acknowledged as they come, nothing asked", {{2}, {3}, {4}, {5}}, {}, {2, 3, 4, 5}},
        {"one lost: asked for once one two past it came, again a while after, and told when it comes",
         {{2}, {4}, {5}, {6, CSPing, 0.1}, {7, CSPing, ProbeInterval}, {3, CSPing, ProbeInterval + 0.1}},
         {{2, true}, {2, true}, {2, true}, {7, false}},
         {2, 3, 4, 5, 6, 7}},
        {"several lost: each asked for in turn, held a while and in three probes; one passed over is taken "
         "when it comes",
         {{2},
          {4},
          {5},
          {7, CSPing, 0.05},
          {8, CSPing, 0.05},
          {9, CSPing, AskAgainSeconds},
          {10, CSPing, hold + 0.01},
          {11, CSPing, hold + 0.02},
          {3, CSPing, hold + 0.05},
          {6, CSPing, hold + 0.1}},
         {{2, true}, {2, true}, {2, true}, {5, true}, {11, false}},
         {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"one asked for in a single probe (which may have been lost) is not passed over, however long it "
         "was held",
         {{2}, {4}, {5}, {7, CSPing, 0.05}, {8, CSPing, 0.05}, {9, CSPing, hold}, {3, CSPing, hold + 0.05}},
         {{2, true}, {2, true}, {5, true}},
         {2, 3, 4, 5, 7, 8, 9}},
        {"one not taken (a text): acknowledged up to it, nothing asked at or past it",
         {{2}, {3, CSInfo}, {4}, {6}, {7}},
         {},
         {2, 4, 6, 7}},
        {"spawns kept by their numbers, one of an unknown ship taken and not, the fifth not taken",
         {{2, CSSpawn},
          {4, CSSpawn, 0.0, 1, true},
          {5, CSSpawn, 0.0, 9},
          {3, CSSpawn, 0.0, 2},
          {6, CSSpawn, 0.0, 3},
          {7, CSSpawn, 0.0, 4},
          {8}},
         {{2, true}, {5, false}},
         {2, 3, 4, 5, 6, 8},
         {2, 3, 4, 6}},
        {"past its window: not taken; what is missing before it is asked for",
         {{2}, {static_cast<std::uint16_t>(3 + TakenWindow)}},
         {{2, true}},
         {2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ProvingLogin login;
        login.drawn = 1;
        std::vector<Probe> probes;
        for (const Sent& sent : c.sent)
        {
            const std::vector<std::uint8_t> body = BodyOf(sent);
            login.NoteNewest(sent.number);
            login.Take(HeaderOf(body), body, sent.at);
            if (!login.probeOwed) continue;
            probes.push_back({login.Acknowledged(), login.Asks()});
            login.ProbeWent(sent.at);
        }
        EXPECT_EQ(probes, c.probes);
        EXPECT_EQ(login.Taken(0), c.taken);
        std::vector<std::uint16_t> spawns;
        for (std::size_t i = 0; i < login.spawnCount; ++i)
            spawns.push_back(login.spawns[i].number);
        EXPECT_EQ(spawns, c.spawns);
    }
}

TEST(GameServerProvingLoginTest, TheLaterProbesGoAClientsDatagramApartAndEachWaitsTheLimitAtMost)
{
    // A login made at 0 (its first probe went then), and its datagrams: each acknowledges
    // the answer (-1) or one of its probes (0-2, or 3: a number never sent) at `at`,
    // numbered `number`. What each makes of the proof, and which probe then goes (-1: none).
    using Step = ProvingLogins::Step;
    struct Datagram
    {
        double at;
        std::uint16_t number;
        int acknowledges;
        Step step;
        int goes = -1;
    };
    struct Case
    {
        const char* what;
        std::vector<Datagram> datagrams;
        // When its time is up, as the sweep would find it (< 0: not within 10 s).
        double up = -1.0;
    };
    const Case cases[] = {
        {"a second away: the third goes with the second datagram after the one that passed the first",
         {{1.0, 2, 0, Step::Passed, 1},
          {1.02, 3, 0, Step::None},
          {1.03, 4, 0, Step::Again, 2},
          {2.02, 5, 1, Step::Passed},
          {2.05, 6, 2, Step::Proved}}},
        {"the third acknowledged first (the two came in one frame): the second goes again at once",
         {{1.0, 2, 0, Step::Passed, 1},
          {1.03, 4, 0, Step::Again, 2},
          {2.03, 5, 2, Step::Passed, 1},
          {2.04, 6, 2, Step::None},
          {3.05, 7, 1, Step::Proved}}},
        {"only its newest datagram tells what it acknowledged",
         {{1.0, 3, 0, Step::Passed, 1},
          {1.1, 2, 1, Step::None},
          {1.2, 1, 3, Step::None},
          {2.0, 4, 1, Step::Passed, 2}}},
        {"a number it was never sent ends it", {{1.0, 2, 0, Step::Passed, 1}, {1.1, 3, 3, Step::Wrong}}},
        {"answering nothing: up at the limit", {{1.0, 2, -1, Step::Again, 0}}, 3.0},
        {"each probe answered as late as it may: up at twice the limit, its third probe young",
         {{2.9, 2, 0, Step::Passed, 1}, {5.8, 3, 1, Step::Passed, 2}},
         6.0},
        {"a probe unanswered the limit after it was drawn: up though the proof is young",
         {{0.5, 2, 0, Step::Passed, 1}},
         3.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ProvingLogins table(3.0);
        const Endpoint at(boost::asio::ip::make_address_v4("127.7.0.1"), 5000);
        const std::uint64_t credential = table.CredentialOf(1, "Guest", "TOKEN");
        const ProvingLogins::Room room = table.RoomFor(at, credential, 1, 0.0);
        ASSERT_NE(room.place, nullptr);
        ProvingLogin& login = *room.place;
        table.Start(login, at, credential, std::array<std::uint8_t, DatagramKeySize>{}, "Guest", 1, 1, 0.0);
        login.ProbeWent(0.0);
        for (const Datagram& d : c.datagrams)
        {
            SCOPED_TRACE(d.at);
            const std::uint16_t acknowledged = d.acknowledges < 0 ? AnswerSequence
                                               : d.acknowledges < ProofProbes
                                                   ? login.probes[static_cast<std::size_t>(d.acknowledges)]
                                                   : static_cast<std::uint16_t>(login.probes[0] + 1);
            EXPECT_EQ(table.Check(login, {CSPing, 1, d.number, 0, acknowledged}, d.at), d.step);
            if (d.step == Step::Proved || d.step == Step::Wrong) break;
            EXPECT_EQ(login.probeOwed ? login.owedProbe : -1, d.goes);
            if (login.probeOwed) login.ProbeWent(d.at);
        }
        if (c.up < 0) continue;
        EXPECT_FALSE(table.TimeIsUp(login, c.up - 0.01));
        EXPECT_TRUE(table.TimeIsUp(login, c.up + 0.01));
    }
}

TEST_F(GameServerProvingTest, LoginsAnsweringAsLateAsTheyMayGoWithinTwiceTheLimitAndGiveWayToANewcomer)
{
    // A newcomer's bucket filled by logins of real addresses (127.7.0.x) that keep sending
    // but acknowledge each probe only 2.9 s after it came, as late as they may: never
    // stopped answering by their own round trip, each stands ever lower.
    Peer& newcomer = NewPeer("127.0.0.3");
    const std::size_t bucket = m_core->BucketOf(BuildLogin(newcomer.guest));
    std::vector<Peer*> late;
    while (late.size() < ProvingBucketSize)
    {
        Peer& p = NewPeer(fmt::format("127.7.0.{}", late.size() + 1));
        while (m_core->BucketOf(BuildLogin(p.guest)) != bucket)
            p.guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        p.key = DatagramKeyOf(p.guest.authTok);
        p.frozenAcknowledgement = AnswerSequence;
        Send(p, BuildLogin(p.guest));
        ASSERT_NE(p.id, 0);
        late.push_back(&p);
    }
    const double start = m_now;
    bool newcomerIn = false;
    for (int frame = 1; m_now - start < 2 * 3.0 + ProvingSweepSeconds + 0.1; ++frame)
    {
        Tick(0.05);
        const double t = m_now - start;
        for (Peer* p : late)
        {
            // What it acknowledges moves to the probe it holds at 2.9 s and at 5.8 s.
            if (std::abs(t - 2.9) < 0.025 || std::abs(t - 5.8) < 0.025)
                p->frozenAcknowledgement = p->queue.LastReceived().mrqseq;
            if (p->id != 0) Ping(*p);
        }
        // The newcomer comes when the bucket is full of them, and answers at once.
        if (!newcomerIn && t >= 4.0)
        {
            Join(newcomer);
            newcomerIn = true;
            EXPECT_EQ(m_core->ClientCount(), 1u);
            EXPECT_EQ(m_core->UnprovenLoginCount(), ProvingBucketSize - 1);
        }
        // None has its time up before twice the limit (one gave way to the newcomer).
        if (t < 2 * 3.0 - 0.05)
        {
            EXPECT_EQ(m_core->UnprovenLoginCount() + m_core->ClientCount(), ProvingBucketSize);
        }
    }
    EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
    EXPECT_EQ(m_core->ClientCount(), 1u);
    EXPECT_EQ(LinesWith("gave way to a new login"), 1u) << ::testing::PrintToString(m_lines);
}

TEST_F(GameServerProvingTest, WhatALoginsGapsMakeTheServerAskStaysWithinWhatItsAddressSent)
{
    // A login from 127.7.1.1 (its own credential; it need not receive) sends pings with its
    // id numbered 2, 4, 6...: each leaves a number missing, which the server asks for with
    // a probe that goes again. What goes to the address stays within UnprovenReplyFactor
    // times what came from it, and the login ends at the limit.
    Peer& forger = NewPeer("127.7.1.1");
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    int asks = 0;
    const auto take = [&]
    {
        for (const auto& o : m_core->TakeOutgoing())
        {
            if (o.to != forger.at) continue;
            out += o.datagram->size();
            const QRXSeriC::MessageHeader h = HeaderOf(*o.datagram);
            if (h.mtype == SCLogin) forger.id = h.mpid;
            if (h.mrqreqresend != 0) ++asks;
        }
    };
    QRXSeriC::MLogin loginMessage = BuildLogin(forger.guest);
    loginMessage.header.mrqseq = 1;
    std::vector<std::uint8_t> loginBytes = MessageBytes(loginMessage, {});
    const SharedDatagram login = SignDatagram(forger.key, loginBytes);
    for (int copy = 0; copy < 11; ++copy)
    {
        in += login->size();
        m_core->HandleDatagram(forger.at, *login, m_now);
    }
    take();
    ASSERT_NE(forger.id, 0);
    for (std::uint16_t number = 2; number < 400; number += 2)
    {
        QRXSeriC::MPing ping;
        ping.header = {CSPing, forger.id, number, 0, AnswerSequence};
        std::vector<std::uint8_t> bytes = MessageBytes(ping, {});
        const SharedDatagram datagram = SignDatagram(forger.key, bytes);
        in += datagram->size();
        m_core->HandleDatagram(forger.at, *datagram, m_now);
        m_now += 1.0 / 60;
        m_core->Tick(m_now);
        take();
    }
    EXPECT_GT(asks, 10);
    EXPECT_LE(out, UnprovenReplyFactor * in);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
    EXPECT_EQ(m_core->ClientCount(), 0u);
}

TEST_F(GameServerProvingTest, WhatALoginAskedForBeforeItsProofGoesOnceItIsAPlayerAndTheRestIsReadThen)
{
    // Two players in; a newcomer asks for its spawn and sends a text before its proof (each
    // acknowledging a probe). The others hear nothing of it until it is a player; then its
    // spawn goes at once, and its text is asked for and read.
    Peer& a = NewPeer();
    Peer& b = NewPeer();
    Join(a);
    Join(b);
    Peer& newcomer = NewPeer();
    Send(newcomer, BuildLogin(newcomer.guest));
    ASSERT_NE(newcomer.id, 0);
    QRXSeriC::MSpawn spawn;
    spawn.header.mtype = CSSpawn;
    spawn.shipType = 2;
    Send(newcomer, spawn);
    QRXSeriC::MInfo info;
    info.header.mtype = CSInfo;
    const std::vector<std::uint8_t> text = WriteInfoText("hello");
    info.payloadLength = static_cast<std::uint16_t>(text.size());
    Send(newcomer, info, text);
    EXPECT_EQ(m_core->ClientCount(), 2u);
    EXPECT_FALSE(a.known.contains(newcomer.id));
    EXPECT_EQ(LinesWith(fmt::format("pid:{} spawned", newcomer.id)), 0u);
    // Its proof: the spawn goes with it, told to the others too.
    Ping(newcomer);
    EXPECT_EQ(m_core->ClientCount(), 3u);
    EXPECT_EQ(LinesWith(fmt::format("I: pid:{} spawned", newcomer.id)), 1u);
    EXPECT_EQ(a.known[newcomer.id], newcomer.guest.authLogin);
    EXPECT_EQ(b.known[newcomer.id], newcomer.guest.authLogin);
    EXPECT_EQ(LinesWith("CSInfo"), 0u);
    for (int frame = 0; frame < 10; ++frame)
    {
        Resend(newcomer);
        Ping(newcomer);
        Tick(1.0 / 60);
    }
    EXPECT_EQ(LinesWith(fmt::format("I: CSInfo pid:{} hello", newcomer.id)), 1u)
        << ::testing::PrintToString(m_lines);
    EXPECT_EQ(m_core->MissingCount(), 0u);
}
