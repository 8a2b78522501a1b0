// A newcomer on a full game server, through Tarvoset's own game-server client
// (Network/NetClient): it logs in with guest credentials made from the stand-ins'
// default secret, then runs frames of 1/60 s as the game does (the network polled,
// the datagram asked for sent again, a ping), and keeps each player's name as the
// game keeps its records: from the login answer's list and each spawn, gone at a
// despawn or a logout. Prints when the answer came and how many players it named, and
// when the newcomer knew the name of every player of --ids-file (their ids, as
// bench/game-peers.py hold writes them), checked once a frame, or how many it knew
// after --seconds. With --spawns N instead of --ids-file, a newcomer is in once the
// spawns of N other players came (the server sends them to players only, so the login
// has proved itself); with both, once it knows every name and N spawns came (the answer
// names up to 101 players before the login has proved anything); with --times K, K
// newcomers log in one after the other, each with --seconds to get in, and the last line
// counts those that did. A newcomer that waited for spawns logs out once it is in. With --stay S a newcomer
// that is in runs frames S seconds more and is said to stay when datagrams of the server
// (it answers each ping) still came in the last second of them. --receive-buffer B sets
// the client socket's SO_RCVBUF to B (the kernel keeps twice that); the line gives the
// size the kernel reports. A login the server refuses is tried again as the game tries
// it (QRXNetClient::RefusalTriedAgain: RefusedLoginWaitSeconds later, RefusedLoginTries
// times at most, within the newcomer's --seconds); the refusal after the last try, or one
// of another reason, ends the newcomer's attempt as it ends the game's ("Continue offline:
// login refused: <reason>"), and the line gives the refusals and their reasons.
//
//     game_newcomer_bench --ids-file F [--server 127.77.0.1] [--seconds 5] [--stay S]
//                         [--receive-buffer B] [--log FILE] [--dictionary FILE]
//     game_newcomer_bench --spawns N [--times K] [--server 127.77.0.1] [--seconds 3]
//     game_newcomer_bench --ids-file F --spawns N ...
//
// The client's log goes to --log (default: nowhere); the dictionary of the answer's
// list is the build's unless --dictionary names another.
//
// Exit status 0 when every name was known (every newcomer was in) in time and, with
// --stay, the newcomer stayed; 1 when not; 2 on a bad option.
#include "Core/Log.h"
#include "Network/Dictionary.h"
#include "Network/NetClient.h"
#include "StandIns/Common/GuestCredentials.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace
{
double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the game keeps of the other players: a name and a ship per id.
struct Newcomer final : GameEvents
{
    QRXNetClient* client = nullptr;
    std::map<int, std::pair<std::string, int>> players;
    std::optional<double> answered;
    std::size_t listed = 0;
    std::size_t spawns = 0;
    bool offline = false;

    double Now() override { return Seconds(); }
    bool Headless() override { return true; }
    bool CockpitSpawned() override { return false; }
    std::uint8_t OwnShipType() override { return 0; }
    // As the game's: nothing unless the client is connected (a refused login's other
    // copies, read once its key is gone, end nothing).
    void ContinueOffline() override { offline = offline || client->connected; }
    void LoggedIn(std::int32_t, const std::vector<PlayerListEntry>& list) override
    {
        answered = Seconds();
        listed = list.size();
        for (const PlayerListEntry& entry : list)
            players[entry.id] = {entry.name, entry.shipType};
    }
    void Position(const PositionFields&) override {}
    void PlayerLoggedOut(std::uint8_t id) override { players.erase(id); }
    void Kill(int, int, float) override {}
    void Spawn(const SpawnFields& s) override
    {
        if (s.shadow || s.id == client->playerId) return;
        ++spawns;
        if (s.despawn)
            players.erase(s.id);
        else
            players[s.id] = {s.name, s.shipType};
    }
    void StateHistory(const std::vector<std::uint8_t>&, double, std::int32_t) override {}
    void LoggedOut(std::uint8_t) override {}

    std::size_t Known(const std::set<int>& expected) const
    {
        std::size_t known = 0;
        for (const int id : expected)
            if (const auto p = players.find(id); p != players.end() && !p->second.first.empty()) ++known;
        return known;
    }
};

// The client keeps its UDP socket to itself: the one of this process bound to `port`
// (the client's LocalPort) is found among the descriptors in /proc/self/fd and its
// receive buffer set to `bytes`. Returns the size the kernel reports, 0 when not found.
int SetReceiveBuffer(std::uint16_t port, int bytes)
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    int reported = 0;
    while (const dirent* entry = readdir(fds))
    {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != AF_INET ||
            getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
            type != SOCK_DGRAM || ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) != port)
            continue;
        socklen_t sizeLength = sizeof reported;
        if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
            getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &reported, &sizeLength) != 0)
            reported = 0;
        break;
    }
    closedir(fds);
    return reported;
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: game_newcomer_bench --ids-file F | --spawns N [--times K] [--server 127.77.0.1] "
                 "[--seconds 5] [--stay S] [--receive-buffer B] [--log FILE] [--dictionary FILE]\n");
    std::exit(2);
}

// Logs one newcomer in and prints its line; true when it was in within `seconds` (and,
// with `stay`, still answered that long after).
bool OneNewcomer(const std::string& server, const std::set<int>& expected, std::size_t spawnsWanted,
                 double seconds, double stay, int receiveBuffer)
{
    // An id above those the holders draw (bench/game-peers.py).
    std::random_device random;
    GuestCredentials guest;
    guest.qrxId = std::uniform_int_distribution<int>(1'100'000'000, 2'000'000'000)(random);
    guest.authLogin = fmt::format("Guest{}", guest.qrxId);
    guest.authGCT = "ABCDEFGHIJKLMNOPQRSTUV";
    guest.authIp = "127.0.0.1";
    guest.authTok = GuestToken(DefaultGuestSecret, guest.qrxId, guest.authLogin, guest.authGCT);

    QRXNetClient client;
    Newcomer newcomer;
    newcomer.client = &client;
    client.events = &newcomer;
    client.serverAddress = server;
    const int buffer = receiveBuffer > 0 ? SetReceiveBuffer(client.LocalPort(), receiveBuffer) : 0;
    if (receiveBuffer > 0 && buffer == 0)
    {
        std::printf("newcomer: the client's socket not found, its receive buffer not set\n");
        return false;
    }
    const double start = Seconds();
    client.Login(guest);
    // Refused logins, those tried again and when the next try goes, the reasons given.
    int refusals = 0, retries = 0;
    double retryAt = std::numeric_limits<double>::infinity(); // none waits
    std::string refusedFor, shown;
    std::optional<double> allKnown;
    // When a datagram of the server last came (the client counts their bytes).
    double heard = start;
    std::uint64_t received = 0;
    constexpr double Frame = 1.0 / 60.0;
    for (double frame = start; !newcomer.offline;)
    {
        const double now = Seconds();
        if (now - (allKnown ? *allKnown : start) >= (allKnown ? stay : seconds)) break;
        // The game's frame: resends and a ping, then the network polled.
        if (client.connected || client.playerId != 0)
        {
            client.TakeResend(now);
            client.SendPing();
        }
        while (client.IoContext().poll() > 0)
        {
        }
        if (client.receivedCount != received)
        {
            received = client.receivedCount;
            heard = Seconds();
        }
        if (!client.loginRefusal.empty())
        {
            const std::string reason = std::exchange(client.loginRefusal, {});
            ++refusals;
            if (refusedFor.find(reason) == std::string::npos)
                refusedFor += (refusedFor.empty() ? "" : " | ") + reason;
            if (QRXNetClient::RefusalTriedAgain(reason) && retries < QRXNetClient::RefusedLoginTries)
            {
                ++retries;
                retryAt = Seconds() + QRXNetClient::RefusedLoginWaitSeconds;
                LogLine("C: Login refused: {}; trying again in {:.0f} s ({} of {})", reason,
                        QRXNetClient::RefusedLoginWaitSeconds, retries, QRXNetClient::RefusedLoginTries);
            }
            else
            {
                shown = "Continue offline: login refused: " + reason;
                LogLine("C: {}", shown);
                newcomer.offline = true;
                break;
            }
        }
        if (Seconds() >= retryAt)
        {
            retryAt = std::numeric_limits<double>::infinity();
            client.Login(guest);
        }
        if (!allKnown && newcomer.spawns >= spawnsWanted && newcomer.Known(expected) == expected.size())
        {
            allKnown = Seconds();
            if (stay <= 0) break;
        }
        frame += Frame;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, frame - Seconds())));
    }
    const double end = Seconds();
    const bool stayed = allKnown && !newcomer.offline && end - heard <= 1.0;

    const int playerId = client.playerId;
    // Its slot is free again for the next newcomer of the address.
    if (spawnsWanted > 0 && allKnown)
    {
        client.Logout();
        while (client.IoContext().poll() > 0)
        {
        }
    }
    const auto ms = [&](double at) { return (at - start) * 1000.0; };
    std::string line = "newcomer: ";
    if (buffer > 0) line += fmt::format("receive buffer {} B; ", buffer);
    if (refusals > 0)
        line += fmt::format("refused {} time{} ({}), tried again {} time{}{}; ", refusals, refusals == 1 ? "" : "s",
                            refusedFor, retries, retries == 1 ? "" : "s",
                            shown.empty() ? "" : fmt::format(", showing \"{}\"", shown));
    if (newcomer.answered)
        line += fmt::format("answer after {:.0f} ms (pid:{}) listing {} players; ", ms(*newcomer.answered),
                            playerId, newcomer.listed);
    else
        line += "no answer; ";
    // With an ids file too: the names it knows.
    const std::string names =
        expected.empty() ? ""
                         : fmt::format(", {} of the {} names known", newcomer.Known(expected), expected.size());
    if (allKnown && spawnsWanted > 0)
        line += fmt::format("in (the spawns of {} players came{}) after {:.0f} ms", spawnsWanted, names,
                            ms(*allKnown));
    else if (spawnsWanted > 0)
        line += fmt::format("not in after {:.1f} s ({} spawns came{}){}", Seconds() - start, newcomer.spawns, names,
                            newcomer.offline ? " (went offline)" : "");
    else if (allKnown)
        line +=
            fmt::format("knows every name of the {} players after {:.0f} ms", expected.size(), ms(*allKnown));
    else
        line += fmt::format("knows {} of the {} players' names after {:.1f} s{}", newcomer.Known(expected),
                            expected.size(), end - start, newcomer.offline ? " (went offline)" : "");
    if (allKnown && stay > 0 && stayed)
        line += fmt::format("; still answered after {:.1f} s more", end - *allKnown);
    else if (allKnown && stay > 0)
        line += fmt::format("; not answered for {:.1f} s (dropped{}), {:.1f} s after all were known",
                            end - heard, newcomer.offline ? ", went offline" : "", heard - *allKnown);
    else if (!allKnown && newcomer.answered && end - heard > 1.0)
        line += fmt::format("; not answered for {:.1f} s (dropped), {:.1f} s after the login", end - heard,
                            heard - start);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return allKnown.has_value() && (stay <= 0 || stayed);
}
} // namespace

int main(int argc, char** argv)
{
    std::string server = "127.77.0.1";
    std::string dictionary = QRX_BENCH_DICTIONARY;
    std::set<int> expected;
    std::size_t spawnsWanted = 0;
    int times = 1;
    double seconds = 5.0;
    double stay = 0.0;
    int receiveBuffer = 0;
    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            if (i + 1 >= argc) Usage();
            const std::string value = argv[++i];
            if (arg == "--server")
                server = value;
            else if (arg == "--dictionary")
                dictionary = value;
            else if (arg == "--log")
            {
                if (!OpenLogFile(value)) throw std::runtime_error("cannot write " + value);
            }
            else if (arg == "--seconds")
                seconds = std::stod(value);
            else if (arg == "--stay")
                stay = std::stod(value);
            else if (arg == "--receive-buffer")
                receiveBuffer = std::stoi(value);
            else if (arg == "--spawns")
                spawnsWanted = std::stoul(value);
            else if (arg == "--times")
                times = std::stoi(value);
            else if (arg == "--ids-file")
            {
                std::ifstream in(value);
                if (!in) throw std::runtime_error("cannot read " + value);
                for (int id = 0; in >> id;)
                    expected.insert(id);
            }
            else
                Usage();
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "game_newcomer_bench: %s\n", e.what());
        Usage();
    }
    if ((expected.empty() && spawnsWanted == 0) || times < 1 || !(stay >= 0) || receiveBuffer < 0) Usage();
    UseDictionaryFile(dictionary);

    int failed = 0;
    for (int n = 0; n < times; ++n)
        if (!OneNewcomer(server, expected, spawnsWanted, seconds, stay, receiveBuffer)) ++failed;
    if (times > 1) std::printf("newcomers: %d of %d in\n", times - failed, times);
    return failed == 0 ? 0 : 1;
}
