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
// A datagram's sender address can be forged, so a login holds no slot until its
// address proves that it receives. Right after the login answer the server sends a
// probe: a datagram numbered at random among the ProofWindow numbers before 0 (the
// answer is 1), which the client drops as a repeat but still acknowledges, as it
// acknowledges the number of every datagram that passes its tag check, while it
// misses nothing. The login's next datagram with a client id must carry the id the
// answer gave (drawn at random from those no player holds) and acknowledge the
// probe's number; a sender that never sees them passes by chance about once in three
// million tries on a server with most ids free. One that acknowledges only the answer
// (sent before the probe came in) waits, and gets the probe again; any other answer
// ends the login and makes its address wait before its next login is answered
// (LoginBackOff). Until its proof the address gets no more than UnprovenReplyFactor
// times the bytes it sent (what is over waits for more bytes in), nothing of the
// other players and no answers but the login's.
//
// Unproven logins hold no slot: they wait apart from the players, at most
// MaxUnprovenLogins of them (the oldest gives way), each for at most the lag limit.
// Their ids are kept apart while there are enough; beyond, some share one, and the
// first to prove itself takes it. One credential holds one slot: a login that proves
// itself replaces an older one of the same credential, and a new login replaces an
// unproven one of it. One address holds at most options.slotsPerAddress logins,
// proven or not: beyond that its oldest unproven login gives way, or, when all of
// them are players, the new login is refused.
//
// A login is its sender's first datagram: numbered 1, as the client numbers it; any
// other number is refused, so a login makes no missing numbers. A later datagram
// that would leave more than MaxMissing numbers missing drops its peer before the
// queue notes any of them.
//
// A player goes on proving it: it must acknowledge each datagram within the link's
// lag limit (3 s, as the client holds the server to) and never acknowledge one that
// was not sent. Each datagram sent is kept until the peer acknowledges it, for
// resends. A peer is dropped, with a line, when what its unacknowledged datagrams
// hold passes MaxUnacknowledgedBytes, when it asks for one datagram more than
// MaxResendsOfOne times, or when more than MaxMissing of its own datagrams are
// missing. Lines a peer can cause once per datagram go through the repeat limiter,
// the lines of logged-in peers per peer.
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
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// How many logins one address may hold: a household or a small LAN party behind one
// NAT plays together, while no fewer than 32 addresses can fill the 255 slots.
inline constexpr std::size_t DefaultSlotsPerAddress = 8;

struct GameServerOptions
{
    std::string address = "127.0.0.1";
    std::uint16_t port = GameServerPort;
    std::string guestSecret;      // empty: DefaultGuestSecret
    double silenceSeconds = 3.0;  // a client not heard of for this long is logged out
    std::string script;           // the script's text (see ParseGameScript)
    std::uint32_t seed = 1;       // of the faults' random choices
    std::size_t slotsPerAddress = DefaultSlotsPerAddress; // logins of one address, 1-255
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

// Bytes sent to an address that has not proved it receives, per byte received from it.
inline constexpr std::uint64_t UnprovenReplyFactor = 3;
// What one peer's sent datagrams may hold while it has not acknowledged them (their
// bytes and their bookkeeping).
inline constexpr std::size_t MaxUnacknowledgedBytes = 512 * 1024;
// How often one datagram is sent again to a peer that keeps asking for it (one
// second at the queue's resend rate).
inline constexpr int MaxResendsOfOne = 30;
// How many of a peer's own sequence numbers may be missing at once.
inline constexpr std::size_t MaxMissing = 1024;
// How many logins may wait for their proof at once (a few KB each): a flood of 10,000
// logins a second leaves each some 0.4 s, where the client proves itself a frame after
// the answer.
inline constexpr std::size_t MaxUnprovenLogins = 4096;
// The probe's number is drawn from the ProofWindow numbers before 0 (65535 down to
// 53248): far enough within the client's limit of 16383 behind its newest that a late
// copy of the probe is still a repeat to it after 4,000 more datagrams.
inline constexpr std::uint16_t ProofWindow = 12288;
// The probe goes again when the login acknowledges only its answer this long after it.
inline constexpr double ProbeInterval = 0.25;

// Wrong answers to the login proof, per address: each makes the address wait before
// its next login is answered, twice as long as after the one before (from 1 s, at most
// 64 s). An address is remembered until 10 minutes after its wait ended; at most
// MaxAddresses of them, the one longest without a wrong answer forgotten first.
class LoginBackOff
{
public:
    static constexpr double FirstWaitSeconds = 1.0;
    static constexpr double LongestWaitSeconds = 64.0;
    static constexpr double MemorySeconds = 600.0;
    static constexpr std::size_t MaxAddresses = 4096;

    // Seconds the address has still to wait; 0 when it may log in.
    double WaitLeft(const boost::asio::ip::address& address, double now) const;
    // A wrong answer from the address at `now`; returns the wait it now has.
    double Penalise(const boost::asio::ip::address& address, double now);
    std::size_t Size() const { return m_entries.size(); }

private:
    struct Entry
    {
        double until = 0.0;
        double wait = 0.0;
        std::list<boost::asio::ip::address>::iterator order;
    };
    std::unordered_map<boost::asio::ip::address, Entry> m_entries;
    // Oldest wrong answer first.
    std::list<boost::asio::ip::address> m_order;
};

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
    // Logged-in players: the logins whose addresses proved that they receive.
    std::size_t ClientCount() const;
    // Logins still waiting for that proof.
    std::size_t UnprovenLoginCount() const { return m_unproven.size(); }
    // What the sent datagrams kept for resends or waiting to be sent hold, over all peers.
    std::size_t KeptBytes() const;
    // The peers' own sequence numbers noted missing, over all peers.
    std::size_t MissingCount() const;
    // Addresses remembered for their wrong answers to the login proof.
    std::size_t BackOffAddressCount() const { return m_backOff.Size(); }

private:
    struct Sent
    {
        std::uint16_t sequence = 0;
        SharedDatagram datagram;
        double time = 0.0;
        int resends = 0;
    };
    struct Client
    {
        Endpoint endpoint;
        std::uint8_t id = 0;
        std::vector<std::uint8_t> key;
        // The server keeps its own send times (below): none in the queue.
        ReliableQueue queue{ReliableQueue::SendTimes::NotKept};
        std::string name;
        std::int32_t loginId = 0;
        bool spawned = false;
        std::uint8_t shipType = 0;
        std::int32_t historyIndex = 0;
        // Counts the logins: the oldest has the lowest.
        std::uint64_t loginNumber = 0;
        double loginTime = 0.0;
        // The login answer's number and the probe's, which the proof acknowledges.
        std::uint16_t answerSequence = 0;
        std::uint16_t probe = 0;
        double probeTime = 0.0;
        // The address has shown that it receives what is sent to it.
        bool proven = false;
        // Until then: the bytes from and to the address, and what waits for more bytes in.
        std::uint64_t bytesIn = 0;
        std::uint64_t bytesOut = 0;
        std::deque<SharedDatagram> held;
        std::size_t heldBytes = 0;
        // Sent and not acknowledged yet, oldest first.
        std::deque<Sent> unacknowledged;
        std::size_t unacknowledgedBytes = 0;
        double lastResendTime = 0.0;
        // Set when the client is to go; it goes once no loop over the clients runs.
        std::string dropKind;
        std::string dropLine;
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
    std::optional<std::uint8_t> FreeId();
    // What the unproven login's datagram `header` makes of it: true when it proves the
    // address; otherwise it is not read, and a wrong answer ends the login.
    bool Proves(Client& client, const QRXSeriC::MessageHeader& header, double now);
    // The unproven login that proved itself becomes a player, when its address has a
    // slot left and its id is still free; null when it is dropped instead.
    Client* Admit(const Endpoint& from, double now);
    void SendProbe(Client& client, double now);
    // Players of an address, but those of `key`.
    std::size_t PlayersFrom(const boost::asio::ip::address& address, const std::vector<std::uint8_t>& key) const;
    std::size_t UnprovenFrom(const boost::asio::ip::address& address) const;
    // The unproven logins' table and its indexes change only through these (which take
    // the endpoint by value: it may be an entry of an index they change).
    Client& AddUnproven(const Endpoint& from, std::uint8_t id, double now);
    Client TakeUnproven(Endpoint from);
    void DropUnproven(Endpoint from, std::string_view why, double now);
    // Drops the oldest unproven login when it came before `olderThan`.
    bool DropOldestUnproven(double olderThan, std::string_view why, double now);
    static std::string KeyText(const std::vector<std::uint8_t>& key);
    // How many of the peer's numbers the datagram would leave missing.
    std::size_t MissingAfter(const Client& client, const QRXSeriC::MessageHeader& header) const;
    // The login answer's payload: the player list, compressed once per list.
    const std::vector<std::uint8_t>& AnswerPayload();
    void Dispatch(Client& client, const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body,
                  double now);
    template <typename M>
    void SendTo(Client& client, M message, std::span<const std::uint8_t> payload, double now);
    void Emit(Client& client, SharedDatagram datagram);
    // Sends to an unproven address what its bytes in allow; the rest waits.
    void SendWithinBudget(Client& client, SharedDatagram datagram);
    void ReleaseHeld(Client& client);
    void ForgetAcknowledged(Client& client);
    SharedDatagram TakeResend(Client& client, double now);
    void DropLater(Client& client, std::string_view kind, std::string line);
    // Drops the client for `why`, with the line of a player or of an unproven login.
    void DropPeer(Client& client, const std::string& why);
    static std::string UnprovenDropLine(const Client& client, std::string_view why);
    void DropMarked(double now);
    void Drop(std::uint8_t id, std::string_view kind, const std::string& line, double now);
    // Calls f(client) for every logged-in player.
    template <typename F>
    void ForEachPlayer(F f);
    QRXSeriC::MSpawn SpawnMessageOf(std::uint8_t id, const std::string& name, std::uint8_t shipType, bool despawn,
                                    std::int32_t location) const;
    void SendStateHistory(Client& client, double now);
    void RunScript(double now);
    void FlyBot(double now);
    std::vector<PlayerListEntry> Players(std::uint8_t except) const;

    GameServerOptions m_options;
    // The players, by id.
    std::map<std::uint8_t, Client> m_clients;
    // Logins waiting for their proof. Each was given an id no player holds; while ids
    // last, one no other unproven login was given either.
    std::unordered_map<Endpoint, Client> m_unproven;
    // Their order of arrival (login number, endpoint): an entry whose login has gone
    // is passed over.
    std::deque<std::pair<std::uint64_t, Endpoint>> m_unprovenOrder;
    // Per address, its unproven logins, oldest first.
    std::unordered_map<boost::asio::ip::address, std::vector<Endpoint>> m_unprovenFrom;
    // The unproven login of each credential, by key.
    std::unordered_map<std::string, Endpoint> m_unprovenOfKey;
    // How many unproven logins hold each id.
    std::array<std::uint16_t, 256> m_tentative{};
    // Client ids and probe numbers must not be guessed: they are drawn from the
    // system's random source.
    std::random_device m_idSource;
    LoginBackOff m_backOff;
    std::uint64_t m_logins = 0;
    std::vector<PlayerListEntry> m_answerList;
    std::vector<std::uint8_t> m_answerPayload;
    bool m_answerReady = false;
    double m_now = 0.0;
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
