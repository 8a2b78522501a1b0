// The stand-in game server: the multiplayer server Tarvoset logs into, on UDP port
// 1234 of a loopback address, speaking the game-server datagrams with the same
// message, queue, codec and signing code as the client. A script file adds a second
// player (spawn, a path flown at 30 Hz, kills, a shadow spawn, logout) and faults
// (loss, duplicates, reordering, a wrong key, silence, a sequence jump, an oversize
// datagram, garbage).
//
//     GameServerCore core(options);                // no socket: tests and fuzzing
//     core.HandleDatagram(from, bytes, now);
//     core.Tick(now);                              // silence, resends, the script
//     for (auto& out : core.TakeOutgoing()) Send(out.to, *out.datagram);
//
//     StandInGameServer server(io, options);       // the core on a bound socket
//     server.Start();                              // runs in io's handlers
//
// Per client: its endpoint, id 1-255, key and reliable queue. A login's key is
// derived from the guest secret and the login's own fields (GuestToken), so the
// server needs nothing from the web service. Every datagram is checked as the
// client checks: length, sender, tag, sequence, fixed part and payload lengths.
//
// One thread: the core is used by whoever owns it; StandInGameServer runs everything in
// its io_context's handlers.
#pragma once

#include "Core/RepeatLimiter.h"
#include "Network/GameMessages.h"
#include "Network/ReliableQueue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct GameServerOptions
{
    std::string address = "127.0.0.1";
    std::uint16_t port = GameServerPort;
    std::string guestSecret;      // empty: DefaultGuestSecret
    double silenceSeconds = 3.0;  // a client not heard of for this long is logged out
    std::string script;           // the script's text (see ParseGameScript)
    std::uint32_t seed = 1;       // of the faults' random choices
};

// One line of a script: "<seconds> <command> [arguments]"; the seconds count from
// the first spawn of a client. Commands:
//   bot <id> <name> <ship>            the second player (logged in from the start)
//   spawn <location>                  the bot spawns
//   path <until> <x y z> <x y z>...   flies from point to point until <until>, 30 Hz
//   kill                              the bot kills the newest client
//   shadow                            the bot is shadow-spawned for every client
//   logout                            the bot logs out
//   loss|duplicate|reorder <fraction> that share of later datagrams to clients
//   wrongkey <count>                  the next datagrams are signed with a wrong key
//   silence                           nothing more is sent
//   seqjump                           one datagram 20000 numbers ahead
//   oversize                          one datagram of 3000 bytes
//   garbage <count>                   datagrams of random bytes and lengths
// "#" starts a comment. Every argument is checked here, so a script that parses
// runs: ids and counts are whole decimal numbers (a bot id 1-255, a ship 0-4, a
// location of 32 bits, counts from 0, garbage at most MaxGarbageCount), times and
// coordinates finite decimal numbers (coordinates within float), fractions from 0
// to 1. A line that does not parse throws std::invalid_argument naming the line.
inline constexpr long long MaxGarbageCount = 10000;
struct GameScriptStep
{
    double at = 0.0;
    std::string command;
    std::vector<std::string> arguments;
    // The numeric arguments in order, as checked (the bot's name is not one).
    std::vector<double> values;
};
std::vector<GameScriptStep> ParseGameScript(const std::string& text);

// A ship's time since its spawn as its position messages carry it: whole microseconds
// in 32 bits, held at the largest value after about 35 minutes.
std::int32_t SpawnAgeMicroseconds(double seconds);

class GameServerCore
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    struct Outgoing
    {
        Endpoint to;
        SharedDatagram datagram;
    };

    explicit GameServerCore(GameServerOptions options);

    void HandleDatagram(const Endpoint& from, std::span<const std::uint8_t> datagram, double now);
    void Tick(double now);
    std::vector<Outgoing> TakeOutgoing();
    // Where the server's lines go (default: nowhere). Lines a peer can cause once per
    // datagram (a forged login, a bad tag, a message cut short) are limited to a few
    // a second per kind, the rest counted in a summary line (Core/RepeatLimiter.h).
    std::function<void(const std::string&)> log;
    // Writes `line` unless lines of `kind` are flooding the log at `now`.
    void LogLimited(std::string_view kind, double now, const std::string& line);
    // Writes the counts of the lines still held back (the server stops).
    void FlushLog();

    // The server stops sending (as the script's "silence").
    void Silence() { m_silent = true; }
    std::size_t ClientCount() const { return m_clients.size(); }

private:
    struct Client
    {
        Endpoint endpoint;
        std::uint8_t id = 0;
        std::vector<std::uint8_t> key;
        ReliableQueue queue;
        std::string name;
        std::int32_t loginId = 0;
        bool spawned = false;
        std::uint8_t shipType = 0;
        std::int32_t historyIndex = 0;
    };
    struct Bot
    {
        std::uint8_t id = 0;
        std::string name;
        std::uint8_t shipType = 0;
        bool present = false;
        bool spawned = false;
        double spawnTime = 0.0;
        std::uint16_t pseq = 0;
        std::vector<std::array<float, 3>> path;
        double pathStart = 0.0;
        double pathEnd = 0.0;
    };

    void Log(const std::string& line);
    Client* FindClient(const Endpoint& from);
    void Login(const Endpoint& from, std::span<const std::uint8_t> datagram, double now);
    void Dispatch(Client& client, const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body,
                  double now);
    template <typename M>
    void SendTo(Client& client, M message, std::span<const std::uint8_t> payload, double now);
    void Emit(Client& client, SharedDatagram datagram);
    void Drop(std::uint8_t id, const char* why, double now);
    QRXSeriC::MSpawn SpawnMessageOf(std::uint8_t id, const std::string& name, std::uint8_t shipType, bool despawn,
                                    std::int32_t location) const;
    void SendStateHistory(Client& client, double now);
    void RunScript(double now);
    void FlyBot(double now);
    std::vector<PlayerListEntry> Players(std::uint8_t except) const;

    GameServerOptions m_options;
    std::map<std::uint8_t, Client> m_clients;
    std::vector<Outgoing> m_outgoing;
    std::vector<GameScriptStep> m_script;
    std::size_t m_nextStep = 0;
    std::optional<double> m_scriptStart;
    double m_startTime = -1.0;
    double m_lastBotSend = 0.0;
    Bot m_bot;
    std::uint8_t m_lastSpawned = 0;
    // Faults.
    std::mt19937 m_random;
    double m_loss = 0.0, m_duplicate = 0.0, m_reorder = 0.0;
    int m_wrongKey = 0;
    bool m_silent = false;
    bool m_sequenceJump = false;
    bool m_oversize = false;
    int m_garbage = 0;
    std::optional<Outgoing> m_heldBack;
    RepeatLimiter m_logLimiter;
};

// The core on a UDP socket bound to options.address:options.port; ticks at 120 Hz.
class StandInGameServer
{
public:
    StandInGameServer(boost::asio::io_context& io, GameServerOptions options);
    ~StandInGameServer();
    StandInGameServer(const StandInGameServer&) = delete;
    StandInGameServer& operator=(const StandInGameServer&) = delete;
    // With `ownTicks` false the owner calls Step instead of the 120 Hz timer.
    void Start(bool ownTicks = true);
    void Stop();
    // One tick of the core at `now`, and what it sends.
    void Step(double now);
    GameServerCore& Core() { return m_core; }
    // The clock the core is given (default: the steady clock in seconds).
    std::function<double()> clock;

private:
    void Receive();
    void ScheduleTick();
    void Flush();

    GameServerCore m_core;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::ip::udp::endpoint m_sender;
    std::array<std::uint8_t, MaximumDatagramSize + 1> m_buffer{};
    bool m_running = false;
    // Handlers that run after the server is gone see this expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
