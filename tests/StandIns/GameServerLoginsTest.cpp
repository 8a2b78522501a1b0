// The game server's logins still proving (their table: who gives way, which login a
// datagram is) and its login work (turns, copies, shedding and the share of time it
// gets), each driven directly on a scripted clock.

#include "Network/Dictionary.h"
#include "StandIns/GameServer/LoginWork.h"
#include "StandIns/GameServer/ProvingLogins.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace
{
using Endpoint = ProvingLogins::Endpoint;

// A login as the tests make it: its endpoint, credential hash and key.
struct Credential
{
    Endpoint at;
    std::uint64_t credential = 0;
    std::array<std::uint8_t, DatagramKeySize> key{};
};

class LoginTable
{
public:
    ProvingLogins table{3.0};

    // A credential of its own from an endpoint of its own whose logins fall in `bucket`
    // (any bucket: SIZE_MAX).
    Credential Next(std::size_t bucket = SIZE_MAX)
    {
        for (;; ++m_next)
        {
            Credential c;
            c.at = Endpoint(boost::asio::ip::address_v4(0x7F100000u + m_next), 5000);
            c.credential = table.CredentialOf(static_cast<std::int32_t>(m_next), "Guest", "TOKEN");
            if (bucket != SIZE_MAX && table.BucketOf(c.credential) != bucket) continue;
            c.key.fill(static_cast<std::uint8_t>(m_next));
            c.key[1] = static_cast<std::uint8_t>(m_next >> 8);
            ++m_next;
            return c;
        }
    }
    // A login of `c` with `id` at `now`, room made as the server makes it.
    ProvingLogin& Start(const Credential& c, std::uint8_t id, double now)
    {
        const ProvingLogins::Room room = table.RoomFor(c.at, c.credential, id, now);
        if (room.alsoGoing) table.Forget(*room.alsoGoing);
        if (room.place->used) table.Forget(*room.place);
        table.Start(*room.place, c.at, c.credential, c.key, "Guest", 1, id, now);
        return *room.place;
    }
    // The login acknowledges its probe at `now`, in its newest datagram.
    void Answer(ProvingLogin& login, double now)
    {
        const auto sequence = static_cast<std::uint16_t>(login.newest + 1);
        const QRXSeriC::MessageHeader header{CSPing, login.id, sequence, 0,
                                             login.probes[static_cast<std::size_t>(login.Oldest())]};
        const ProvingLogins::Step step = table.Check(login, header, now);
        ASSERT_TRUE(step == ProvingLogins::Step::Passed || step == ProvingLogins::Step::Proved);
    }

private:
    std::uint32_t m_next = 1;
};

// A datagram of `id`, signed with `key`.
std::vector<std::uint8_t> Signed(std::span<const std::uint8_t> key, std::uint8_t id,
                                 std::uint16_t acknowledged = 0)
{
    QRXSeriC::MPing ping;
    ping.header = {CSPing, id, 2, 0, acknowledged};
    std::vector<std::uint8_t> bytes = MessageBytes(ping, {});
    return *SignDatagram(key, bytes);
}
} // namespace

TEST(GameServerLoginsTest, AFullBucketGivesWayByTimeStoppingAndStanding)
{
    // Eight logins fill one bucket, each logged in at its time and acknowledging its
    // probes at the times given; a ninth comes at `at`. The one that gives way:
    struct Case
    {
        const char* what;
        std::vector<std::pair<double, std::vector<double>>> logins; // login time, answers
        double at;
        std::size_t goes;
        const char* why;
    };
    // `count` logins from `from` on that answer nothing.
    const auto fresh = [](double from, int count = 7)
    {
        std::vector<std::pair<double, std::vector<double>>> logins;
        for (int i = 0; i < count; ++i)
            logins.push_back({from + 0.01 * i, {}});
        return logins;
    };
    // Seven logins 0.1 s apart that answer their first probe at once, and one that has
    // answered nothing for 0.3 s (a newcomer on a 300 ms link).
    const auto crowd = []
    {
        std::vector<std::pair<double, std::vector<double>>> logins;
        for (int i = 0; i < 7; ++i)
            logins.push_back({0.1 * i, {0.1 * i + 0.005}});
        logins.push_back({0.7, {}});
        return logins;
    };
    const auto with = [](std::pair<double, std::vector<double>> first, auto rest)
    {
        rest.insert(rest.begin(), first);
        return rest;
    };
    const Case cases[] = {
        {"none answered: the oldest", with({0.05, {}}, fresh(0.1)), 0.3, 0, "gave way to a new login"},
        {"its time is up, though it answers", with({0.0, {0.01, 0.02}}, fresh(2.5)), 3.05, 0,
         "did not answer in time"},
        // Two probes answered at once, then 1.08 s of nothing: it stands above the
        // newcomers (3 / 1.35 against 1 / 0.8), but it has stopped answering.
        {"stopped answering, above newcomers within their first round trip",
         with({0.0, {0.01, 0.02}}, fresh(0.5)), 1.1, 0, "stopped answering, gave way to a new login"},
        // The same 0.02 s earlier: still answering, it stands above them.
        {"answering, above newcomers", with({0.0, {0.01, 0.02}}, fresh(0.5)), 1.0, 1,
         "gave way to a new login"},
        // On a 300 ms link: 3 / 1.2 against forged logins' 1 / (0.25 + 0.19) at most.
        {"a slow link answering, above forged logins", with({0.0, {0.33, 0.66}}, fresh(0.7)), 0.95, 1,
         "gave way to a new login"},
        // Of logins that answered their first probe at once and no more, those older
        // than 2w + 0.25 stand below a newcomer that has waited w, and the oldest goes.
        {"a crowd answering the first probe", crowd(), 1.0, 0, "gave way to a new login"},
        {"of two that stopped, the lower standing",
         with({0.0, {0.01, 0.02}}, with({0.0, {0.01}}, fresh(1.2, 6))), 1.5, 1,
         "stopped answering, gave way to a new login"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoginTable t;
        const Credential newcomer = t.Next();
        const std::size_t bucket = t.table.BucketOf(newcomer.credential);
        ASSERT_EQ(c.logins.size(), ProvingBucketSize);
        std::vector<ProvingLogin*> logins;
        std::uint8_t id = 1;
        for (const auto& [loginTime, answers] : c.logins)
        {
            ProvingLogin& login = t.Start(t.Next(bucket), id++, loginTime);
            for (const double answer : answers)
                t.Answer(login, answer);
            logins.push_back(&login);
        }
        const ProvingLogins::Room room = t.table.RoomFor(newcomer.at, newcomer.credential, id, c.at);
        ASSERT_TRUE(room.place->used);
        EXPECT_EQ(room.alsoGoing, nullptr);
        EXPECT_EQ(std::find(logins.begin(), logins.end(), room.place) - logins.begin(), c.goes);
        EXPECT_EQ(t.table.WhyItGoes(*room.place, c.at), c.why);
    }
}

TEST(GameServerLoginsTest, ALoginsPlaceIsItsFirstEndpointsUntilItStopsAnswering)
{
    // One credential's logins from other endpoints (one login replayed): they hold its
    // share of places, never that of its first login while it answers.
    LoginTable t;
    const Credential first = t.Next();
    const auto copyFrom = [&](std::uint32_t n)
    {
        Credential c = first;
        c.at = Endpoint(boost::asio::ip::address_v4(0x7F200000u + n), 6000);
        return c;
    };
    ProvingLogin& login = t.Start(first, 1, 0.0);
    t.Answer(login, 0.3); // a 300 ms link
    for (std::uint32_t n = 1; n < ProvingPerCredential; ++n)
        t.Start(copyFrom(n), static_cast<std::uint8_t>(n + 1), 0.1 * n);
    // The share is held and all answer: a copy is refused.
    EXPECT_TRUE(t.table.Refuses(first.credential, 0.5));
    EXPECT_EQ(t.table.RoomFor(copyFrom(9).at, first.credential, 9, 0.5).place, nullptr);
    // Once the copies have stopped answering (a second after their logins), a copy takes
    // the place of the oldest of them, never the first login's, which answers.
    EXPECT_FALSE(t.table.Refuses(first.credential, 1.35));
    ProvingLogin* place = t.table.RoomFor(copyFrom(9).at, first.credential, 9, 1.35).place;
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->endpoint, copyFrom(1).at);

    // In a bucket full of other credentials' logins younger than it, the first login
    // stands lowest: a copy of it takes another's place, not its.
    LoginTable u;
    const Credential lone = u.Next();
    ProvingLogin& own = u.Start(lone, 1, 0.0);
    for (std::uint8_t id = 2; id <= ProvingBucketSize; ++id)
        u.Start(u.Next(u.table.BucketOf(lone.credential)), id, 0.5 + 0.01 * id);
    Credential copy = lone;
    copy.at = Endpoint(boost::asio::ip::address_v4(0x7F200001u), 6000);
    place = u.table.RoomFor(copy.at, lone.credential, 20, 0.7).place;
    ASSERT_NE(place, nullptr);
    EXPECT_NE(place, &own);
}

TEST(GameServerLoginsTest, ALoginAnsweredAgainIsTimedFromThatAnswer)
{
    // A login whose answer went again at 0.5 s (the first may have been lost): at 1.2 s it
    // has not stopped answering, and stands as a login made at 0.5 s.
    LoginTable t;
    ProvingLogin& login = t.Start(t.Next(), 1, 0.0);
    EXPECT_TRUE(ProvingLogins::Stopped(login, 1.2));
    t.table.AnsweredAgain(login, 0.5);
    EXPECT_FALSE(ProvingLogins::Stopped(login, 1.2));
    EXPECT_TRUE(ProvingLogins::Stopped(login, 1.6));
    EXPECT_DOUBLE_EQ(ProvingLogins::Standing(login, 1.2), 1.0 / (0.7 + RoundTripFloor));
    EXPECT_FALSE(t.table.TimeIsUp(login, 3.2));
    EXPECT_TRUE(t.table.TimeIsUp(login, 3.6));
}

TEST(GameServerLoginsTest, AFullIndexBucketMakesRoomByTheSameRanking)
{
    // Eight logins whose endpoint and id fall in one index bucket, from eight buckets of
    // the table; a ninth of that index bucket ends the lowest standing of them besides
    // taking its own place (unless its place is that login's).
    LoginTable t;
    const Credential first = t.Next();
    const std::size_t index = t.table.IndexOf(first.at, 7);
    std::vector<ProvingLogin*> logins;
    std::vector<Credential> made;
    std::set<std::size_t> buckets;
    while (logins.size() < ProvingBucketSize)
    {
        Credential c = t.Next();
        for (std::uint8_t id = 1; id != 0; ++id)
            if (t.table.IndexOf(c.at, id) == index && buckets.insert(t.table.BucketOf(c.credential)).second)
            {
                logins.push_back(&t.Start(c, id, 0.01 * static_cast<double>(logins.size())));
                made.push_back(c);
                break;
            }
    }
    // The oldest answers its probe: the second oldest stands lowest.
    t.Answer(*logins[0], 0.2);
    Credential ninth;
    std::uint8_t id = 0;
    while (id == 0)
    {
        ninth = t.Next();
        if (buckets.contains(t.table.BucketOf(ninth.credential))) continue;
        for (int i = 1; i < 256 && id == 0; ++i)
            if (t.table.IndexOf(ninth.at, static_cast<std::uint8_t>(i)) == index)
                id = static_cast<std::uint8_t>(i);
    }
    const ProvingLogins::Room room = t.table.RoomFor(ninth.at, ninth.credential, id, 0.3);
    EXPECT_FALSE(room.place->used);
    EXPECT_EQ(room.alsoGoing, logins[1]);
    EXPECT_EQ(t.table.Count(), ProvingBucketSize);
    t.table.Forget(*room.alsoGoing);
    t.table.Start(*room.place, ninth.at, ninth.credential, ninth.key, "Guest", 1, id, 0.3);
    EXPECT_TRUE(t.table.Holds(ninth.at, id));
    EXPECT_FALSE(t.table.Holds(made[1].at, logins[1]->id));
    EXPECT_EQ(t.table.Count(), ProvingBucketSize);
}

TEST(GameServerLoginsTest, ADatagramIsTheLoginsOfItsEndpointIdAndKey)
{
    LoginTable t;
    // Three credentials at one endpoint, two of them given the same id; one more with
    // that id at another endpoint.
    Credential a = t.Next(), b = t.Next(), c = t.Next(), d = t.Next();
    b.at = c.at = a.at;
    for (Credential* x : {&b, &c})
        x->credential = t.table.CredentialOf(static_cast<std::int32_t>(x->key[0]), "Guest", "TOKEN");
    ProvingLogin& loginA = t.Start(a, 5, 0.0);
    ProvingLogin& loginB = t.Start(b, 5, 0.0);
    ProvingLogin& loginC = t.Start(c, 9, 0.0);
    ProvingLogin& loginD = t.Start(d, 5, 0.0);
    EXPECT_EQ(t.table.Count(), 4u);
    struct Case
    {
        const char* what;
        const Credential& from;
        const Credential& signer;
        std::uint8_t id;
        const ProvingLogin* is;
    };
    const Case cases[] = {
        {"its key and id", a, a, 5, &loginA},
        {"its key and id, another login beside it with that id", a, b, 5, &loginB},
        {"the key of a login that holds another id", a, c, 5, nullptr},
        {"that id", a, c, 9, &loginC},
        {"another endpoint's login's key", a, d, 5, nullptr},
        {"from another endpoint", d, a, 5, nullptr},
        {"no login's id", a, a, 6, nullptr},
        {"no id", a, a, 0, nullptr},
    };
    for (const Case& x : cases)
    {
        SCOPED_TRACE(x.what);
        EXPECT_EQ(t.table.Match(x.from.at, Signed(x.signer.key, x.id)), x.is);
    }
    EXPECT_EQ(t.table.Find(a.at, b.credential), &loginB);
    EXPECT_EQ(t.table.Find(d.at, b.credential), nullptr);
    EXPECT_TRUE(t.table.Holds(a.at, 9));
    EXPECT_FALSE(t.table.Holds(d.at, 9));
    t.table.Forget(loginB);
    EXPECT_EQ(t.table.Match(a.at, Signed(b.key, 5)), nullptr);
    EXPECT_TRUE(t.table.Holds(a.at, 5));
    EXPECT_EQ(t.table.Count(), 3u);
    // The other endpoint's login of the same id is still found.
    EXPECT_EQ(t.table.Match(d.at, Signed(d.key, 5)), &loginD);
    EXPECT_TRUE(t.table.Holds(d.at, 5));
}

namespace
{
// Login work on a scripted clock: each datagram's handling takes `cost` seconds.
struct ScriptedWork
{
    double now = 100.0;
    double cost = 0.0001;
    LoginWork work{[this] { return now; }};
    std::vector<std::string> handled; // port:first byte

    bool Run()
    {
        return work.Run(
            [&](const Endpoint& from, std::span<const std::uint8_t> datagram)
            {
                handled.push_back(fmt::format("{}:{}", from.port(), datagram[0]));
                now += cost;
            });
    }
    void Push(LoginWork::Kind kind, std::uint16_t port, std::uint8_t first = 0, std::size_t size = 64)
    {
        std::vector<std::uint8_t> bytes(size, 1);
        bytes[0] = first;
        work.Push(kind, Endpoint(boost::asio::ip::address_v4(0x7F000002u), port), bytes);
    }
};
} // namespace

TEST(GameServerLoginsTest, LoginWorkTakesKindsInTurnEachCopyInAnEntryOfItsOwn)
{
    ScriptedWork w;
    using enum LoginWork::Kind;
    // A login sent three times in a row is three entries, handled one by one.
    for (int i = 0; i < 3; ++i)
        w.Push(Login, 1);
    w.Push(Login, 2);
    w.Push(Login, 1, 7);
    // The proving kind's three, in between.
    w.Push(Proving, 3);
    w.Push(Proving, 4);
    w.Push(Proving, 5);
    EXPECT_EQ(w.work.Waiting(), 8u);
    EXPECT_FALSE(w.Run());
    const std::vector<std::string> expected = {"3:0", "1:0", "4:0", "1:0", "5:0", "1:0", "2:0", "1:7"};
    EXPECT_EQ(w.handled, expected);
    EXPECT_EQ(w.work.Shed(), 0u);
}

TEST(GameServerLoginsTest, LoginWorkShedsOneDrawnAtRandomAndWhatIsTooLong)
{
    ScriptedWork w;
    using enum LoginWork::Kind;
    w.Push(Login, 1, 0, LoginWork::SlotBytes + 1);
    EXPECT_EQ(w.work.Waiting(), 0u);
    EXPECT_EQ(w.work.Shed(), 1u);
    // Twice what the queue holds: each datagram past a full queue sheds one, drawn among
    // those waiting and itself, so of the first half about a third stay (1 - 1/(n + 1)
    // for each of n more), where shedding the oldest kept none of them.
    for (std::uint16_t port = 1; port <= 2 * LoginWorkQueue; ++port)
        w.Push(Login, port);
    EXPECT_EQ(w.work.Waiting(), LoginWorkQueue);
    EXPECT_EQ(w.work.Shed(), 1u + LoginWorkQueue);
    w.cost = 0.0;
    w.Run();
    ASSERT_EQ(w.handled.size(), LoginWorkQueue);
    // Each at most once, none that was not pushed.
    const std::set<std::string> distinct(w.handled.begin(), w.handled.end());
    EXPECT_EQ(distinct.size(), LoginWorkQueue);
    const auto firstHalf =
        std::count_if(w.handled.begin(), w.handled.end(),
                      [](const std::string& h) { return std::stoul(h) <= LoginWorkQueue; });
    // Binomial(n, 0.37): 0.37 n on average, more than 16 standard deviations from either
    // bound.
    EXPECT_GT(firstHalf, static_cast<std::ptrdiff_t>(LoginWorkQueue * 15 / 100));
    EXPECT_LT(firstHalf, static_cast<std::ptrdiff_t>(LoginWorkQueue * 59 / 100));
}

TEST(GameServerLoginsTest, UnderSheddingEachCopyOfALoginIsAChanceOfItsOwn)
{
    // Logins come at more than twice the rate their budget lets them be handled (seven
    // a round, three handled), and the queue is full. Every 50 of them, a newcomer sends
    // its login eleven times in a row, as the client does. Each copy waits in its own
    // entry, so a newcomer goes unhandled only when all eleven are shed (about 0.6^11,
    // 4 in 1,000), where one entry for the eleven, or shedding the oldest, leaves it
    // one chance, some 40%.
    ScriptedWork w;
    w.cost = 0.0001;
    using enum LoginWork::Kind;
    constexpr int Newcomers = 200;
    std::uint16_t flood = 0;
    int newcomers = 0;
    while (w.work.Waiting() < LoginWorkQueue)
        w.Push(Login, static_cast<std::uint16_t>(10000 + flood++ % 50000));
    for (int round = 0; newcomers < Newcomers || w.work.Waiting() > 0; ++round)
    {
        if (newcomers < Newcomers)
            for (int i = 0; i < 6; ++i)
            {
                w.Push(Login, static_cast<std::uint16_t>(10000 + flood++ % 50000));
                if (flood % 50 == 0 && newcomers < Newcomers)
                {
                    ++newcomers;
                    for (int copy = 0; copy < 11; ++copy)
                        w.Push(Login, static_cast<std::uint16_t>(newcomers), 9);
                }
            }
        w.Run();
        w.now += 0.0001;
    }
    EXPECT_GT(w.work.Shed(), (flood + 11u * Newcomers) / 3);
    std::set<std::string> handled;
    for (const std::string& h : w.handled)
        if (h.ends_with(":9")) handled.insert(h);
    // At most a few of the 200 missed: one chance each lets some 80 in.
    EXPECT_GE(handled.size(), 190u) << w.work.Shed() << " shed of " << flood;
}

TEST(GameServerLoginsTest, LoginWorkTakesItsShareOfTheTimeAndSlicesOfIt)
{
    // Each datagram takes 0.5 ms; the server does 0.1 ms of other work between runs.
    ScriptedWork w;
    w.cost = 0.0005;
    const double start = w.now;
    std::size_t pushed = 0;
    for (int round = 0; round < 20000; ++round)
    {
        while (w.work.Waiting() < 10)
            w.Push(LoginWork::Kind::Login, static_cast<std::uint16_t>(++pushed % 60000));
        const std::size_t before = w.handled.size();
        w.Run();
        // A run stops once its slice is over: a millisecond and the datagram under way.
        EXPECT_LE(w.handled.size() - before, 3u);
        w.now += 0.0001;
    }
    const double elapsed = w.now - start;
    EXPECT_LE(w.work.Spent(), LoginWorkShare * elapsed + LoginWorkBurst + w.cost);
    EXPECT_GE(w.work.Spent(), (LoginWorkShare - 0.05) * elapsed);
    EXPECT_NEAR(w.work.Spent(), w.cost * static_cast<double>(w.handled.size()), 1e-6);
}
