// What the game-server client hands the game of one player when the server's datagrams
// arrive out of order (lost ones come again after later ones): each row is an order of
// arrival of numbered messages, and what reaches the game, in turn.

#include "Network/Dictionary.h"
#include "Network/NetClient.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// The login answer carries this id in its header, so rows about player 9 are about the own player,
// and the other ids belong to other players.
constexpr std::uint8_t OwnId = 9;

// Writes each event down as a short text, so that a row can compare everything the game was told,
// in turn, with one list. ContinueOffline, StateHistory and LoggedOut leave no text, so no row can
// notice them.
struct RecordedNews final : GameEvents
{
    std::vector<std::string> news;

    // The clock stands still, at the same 50.0 that Arrive gives the queue for skipped pings, so
    // the rows differ by order of arrival and not by time.
    double Now() override { return 50.0; }
    bool Headless() override { return false; }
    bool CockpitSpawned() override { return false; }
    std::uint8_t OwnShipType() override { return 0; }
    void ContinueOffline() override {}
    void LoggedIn(std::int32_t, const std::vector<PlayerListEntry>&) override { news.push_back("login"); }
    void Position(const PositionFields& p) override { news.push_back(fmt::format("pos {}", p.id)); }
    void PlayerLoggedOut(std::uint8_t id) override { news.push_back(fmt::format("logout {}", id)); }
    void Kill(int victim, int, float) override { news.push_back(fmt::format("kill {}", victim)); }
    // Worded differently from Kill, so that a row shows which of the two was called: here the kill
    // counts for the own player without ending the victim's newer life.
    void OwnKillOfALifeOver(int victim) override { news.push_back(fmt::format("own kill of a life over {}", victim)); }
    void Spawn(const SpawnFields& s) override
    {
        // `shadow` is looked at first, so a shadow spawn is never recorded as a plain spawn or a
        // despawn.
        news.push_back(fmt::format("{} {}", s.shadow ? "shadow" : s.despawn ? "despawn" : "spawn", s.id));
    }
    void StateHistory(const std::vector<std::uint8_t>&, double, std::int32_t) override {}
    void LoggedOut(std::uint8_t) override {}
};

// One arrival: the server's number and what it says ("spawn 5", "despawn 5", "shadow 5",
// "kill 5" (by another player), "ownkill 5" (by the own player), "logout 5", "pos 5",
// "login" for the answer to the login). "skip N" stands for
// N pings, which reach the game as nothing: the server's numbers move on. "login again" is
// the client's own logout and a fresh login, answered at the arrival's number.
struct Arrival
{
    // 16 bits wide, as in the message header: after 65535 comes 0, which the row across the wrap
    // uses.
    std::uint16_t seq;
    std::string what;
};

// Fills in the sender and the number, signs the bytes with the key the client holds at that
// moment, and hands them over without a socket. The caller must have set `mtype`, as only the
// other two header fields are written here.
template <typename M>
void Deliver(QRXNetClient& client, M message, std::uint8_t id, std::uint16_t seq)
{
    message.header.mpid = id;
    message.header.mrqseq = seq;
    std::vector<std::uint8_t> bytes = MessageBytes(message, {});
    client.HandleDatagram(*SignDatagram(client.key, bytes));
}

// Fixed credentials for a login. The `qrxId` of 4 is not the player id the rows use: Arrive puts
// OwnId into the header of the answer.
GuestCredentials Guest()
{
    GuestCredentials guest;
    guest.qrxId = 4;
    guest.authGCT = "ABCDEFGHIJKLMNOPQRSTUV";
    guest.authIp = "127.0.0.1";
    guest.authLogin = "Order";
    guest.authTok = "00112233445566778899aabbccddeeff";
    return guest;
}

// Turns one arrival into the message it stands for and gives it to the client. A failed ASSERT or
// FAIL in here leaves only this function: the test is marked failed, but the row goes on with its
// next arrival.
void Arrive(QRXNetClient& client, const Arrival& a)
{
    using namespace QRXSeriC;
    // `kind` takes the first word only and `id` the number after it. For "login" and "login again"
    // there is no number to read and `id` is 0, which that branch does not use.
    std::istringstream words(a.what);
    std::string kind;
    int id = 0;
    words >> kind >> id;
    const auto player = static_cast<std::uint8_t>(id);
    // The end is not included: "skip 40000" at 3 takes 3 to 40002, and the row goes on at 40003.
    // The sum is cast back to 16 bits because it is computed as an int, which `s` could never
    // equal once past 65535. False from CheckReceive means the number was new and not dropped.
    if (kind == "skip")
    {
        // Straight into the queue: thousands of them, each as a ping would pass it.
        for (std::uint16_t s = a.seq; s != static_cast<std::uint16_t>(a.seq + id); ++s)
            ASSERT_FALSE(client.queue.CheckReceive({SCPing, 0, s, 0, 0}, 50.0));
    }
    else if (kind == "login")
    {
        if (a.what == "login again")
        {
            client.Logout();
            client.Login(Guest());
        }
        MLogin answer;
        answer.header.mtype = SCLogin;
        Deliver(client, answer, OwnId, a.seq);
    }
    else if (kind == "spawn" || kind == "despawn" || kind == "shadow")
    {
        // Spawn, despawn and shadow are one message type, told apart by two flags; a plain spawn
        // has both false.
        MSpawn m;
        m.header.mtype = SCSpawn;
        m.despawn = kind == "despawn";
        m.shadow = kind == "shadow";
        Deliver(client, m, player, a.seq);
    }
    else if (kind == "kill" || kind == "ownkill")
    {
        MKill m;
        m.header.mtype = SCKill;
        m.victim = id;
        // The header names the killer, not the victim: "kill 5" comes from player 3 and "ownkill
        // 5" from player 9. The client therefore has to judge its age by the victim's news, not by
        // the sender's. Victim 3 gets killer 4, so that nobody kills himself.
        m.killer = kind == "ownkill" ? OwnId : id == 3 ? 4 : 3;
        Deliver(client, m, static_cast<std::uint8_t>(m.killer), a.seq);
    }
    else if (kind == "logout")
    {
        MLogout m;
        m.header.mtype = SCLogout;
        Deliver(client, m, player, a.seq);
    }
    else if (kind == "pos")
    {
        MPosition m;
        m.header.mtype = SCPos;
        Deliver(client, m, player, a.seq);
    }
    else
    {
        // A misspelt word in a row fails here instead of passing as an arrival without news.
        FAIL() << "unknown arrival " << a.what;
    }
}
} // namespace

// The client is expected to pass news on at once or drop it, never to hold it back for sorting.
// News is dropped when a spawn, kill or logout of the same player with a later number was already
// applied; a position does not count as such, so a spawn numbered 2 still applies after a position
// numbered 3. An own kill that is too late is reported separately.
TEST(NetClientOrder, WhatTheServerSaysOfOnePlayerAppliesInTheOrderItSaidIt)
{
    // Two rows test the comparing of numbers. Across the wrap, kill 65535 is one behind spawn 0
    // and is dropped. In the row with 40000 pings, kill 40003 is 40001 after spawn 2, more than
    // half of 65536, so comparing the bare 16-bit numbers would take it for the older one; it must
    // still apply.
    const struct
    {
        const char* what;
        std::vector<Arrival> arrivals;
        // Arrivals that are dropped, and skipped pings, have no entry here.
        std::vector<std::string> news;
    } cases[] = {
        {"in order: a life, its end, the next life",
         {{1, "login"}, {2, "spawn 5"}, {3, "pos 5"}, {4, "kill 5"}, {5, "spawn 5"}, {6, "pos 5"}, {7, "logout 5"}},
         {"login", "spawn 5", "pos 5", "kill 5", "spawn 5", "pos 5", "logout 5"}},
        {"a kill that comes after the victim's newer spawn",
         {{1, "login"}, {2, "spawn 5"}, {4, "spawn 5"}, {5, "pos 5"}, {3, "kill 5"}, {6, "pos 5"}},
         {"login", "spawn 5", "spawn 5", "pos 5", "pos 5"}},
        {"the own player's kill that comes after the victim's newer spawn still counts for it",
         {{1, "login"}, {2, "spawn 5"}, {4, "spawn 5"}, {3, "ownkill 5"}, {5, "pos 5"}},
         {"login", "spawn 5", "spawn 5", "own kill of a life over 5", "pos 5"}},
        {"a logout that comes after a newer player's spawn under the same id",
         {{1, "login"}, {2, "spawn 5"}, {4, "spawn 5"}, {3, "logout 5"}, {5, "pos 5"}},
         {"login", "spawn 5", "spawn 5", "pos 5"}},
        {"a despawn that comes after the newer spawn",
         {{1, "login"}, {2, "spawn 5"}, {4, "spawn 5"}, {3, "despawn 5"}},
         {"login", "spawn 5", "spawn 5"}},
        {"a spawn that comes after the newer kill: the kill stands",
         {{1, "login"}, {3, "kill 5"}, {2, "spawn 5"}, {4, "spawn 5"}},
         {"login", "kill 5", "spawn 5"}},
        {"a spawn that comes after the newer logout",
         {{1, "login"}, {2, "spawn 5"}, {4, "logout 5"}, {3, "spawn 5"}},
         {"login", "spawn 5", "logout 5"}},
        {"a position of the last life after the newer spawn and after the kill",
         {{1, "login"}, {2, "spawn 5"}, {4, "kill 5"}, {5, "spawn 5"}, {3, "pos 5"}, {6, "pos 5"}},
         {"login", "spawn 5", "kill 5", "spawn 5", "pos 5"}},
        {"late news of one player passes news of another",
         {{1, "login"}, {2, "spawn 5"}, {4, "spawn 6"}, {5, "pos 6"}, {3, "kill 5"}, {6, "pos 5"}},
         {"login", "spawn 5", "spawn 6", "pos 6", "kill 5", "pos 5"}},
        {"late news older than nothing of its player still applies",
         {{1, "login"}, {3, "pos 5"}, {2, "spawn 5"}, {4, "kill 5"}},
         {"login", "pos 5", "spawn 5", "kill 5"}},
        {"a kill after the newer spawn across the wrap of the numbers",
         {{1, "login"}, {2, "skip 65532"}, {65534, "spawn 5"}, {0, "spawn 5"}, {65535, "kill 5"}, {1, "pos 5"}},
         {"login", "spawn 5", "spawn 5", "pos 5"}},
        {"a kill in order half the numbers and more after the spawn",
         {{1, "login"}, {2, "spawn 5"}, {3, "skip 40000"}, {40003, "kill 5"}, {40005, "spawn 5"}, {40004, "pos 5"}},
         {"login", "spawn 5", "kill 5", "spawn 5"}},
        {"the own player: its kill after its newer spawn, its spawn after its newer kill",
         {{1, "login"}, {2, "spawn 9"}, {4, "spawn 9"}, {3, "kill 9"}, {6, "kill 9"}, {5, "spawn 9"}},
         {"login", "spawn 9", "spawn 9", "kill 9"}},
        {"a shadow spawn: in order, late within its life, late after the kill, late after the newer one",
         {{1, "login"}, {2, "spawn 5"}, {3, "shadow 5"}, {5, "pos 5"}, {4, "shadow 5"}, {7, "kill 5"},
          {6, "shadow 5"}, {8, "spawn 5"}, {10, "shadow 5"}, {9, "shadow 5"}},
         {"login", "spawn 5", "shadow 5", "pos 5", "shadow 5", "kill 5", "spawn 5", "shadow 5"}},
        {"a login again: the new login's numbers start afresh",
         {{1, "login"}, {2, "skip 3000"}, {3002, "spawn 5"}, {3003, "kill 5"}, {1, "login again"}, {2, "spawn 5"},
          {3, "pos 5"}},
         {"login", "spawn 5", "kill 5", "login", "spawn 5", "pos 5"}},
    };
    for (const auto& c : cases)
    {
        // The news outlives the client, which logs out as it goes.
        RecordedNews recorded;
        QRXNetClient client;
        // Nobody there: the logins and logouts of a row go nowhere.
        client.serverAddress = "127.0.33.1";
        client.events = &recorded;
        for (const Arrival& a : c.arrivals)
            Arrive(client, a);
        // The whole lists are compared, so missing, additional and swapped news all fail. EXPECT
        // lets the remaining rows run.
        EXPECT_EQ(recorded.news, c.news) << c.what;
    }
}
