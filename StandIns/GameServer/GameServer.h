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
// misses nothing. The login's datagrams must carry the id the answer gave and
// acknowledge the probe; then a new probe goes, drawn anew, until ProofProbes of them
// have been acknowledged one after the other. A sender that sees none of them passes
// one probe in ProofWindow tries and the proof once in 12,288^3 (over 2^40) whatever
// the ids, and has one try per probe: a datagram that acknowledges the answer or an
// earlier probe (sent before the probe came in, or overtaken) waits, and the one just
// before gets the probe again once ProbeInterval has passed; any other answer ends
// the login, and nothing else: no address is made to wait. A datagram is the login's
// only with its endpoint, the id its answer gave and the tag of its key, so only the
// login's own credential can end it, and one with another id is no login's.
// Until its proof the address gets no more than UnprovenReplyFactor times the bytes of
// the login's datagrams (the answer and the probe wait for more bytes in), nothing of
// the other players and no answers but the login's. A login that sends nothing with its
// id after its answer may have lost it: the answer and the probe go again
// (AnswerAgainSeconds, AnswersAtMost in all), as the bytes in allow.
//
// Logins still proving wait apart from the players, in a table of fixed size that a
// flood of forged logins cannot empty in a round trip (ProvingLogins.h): a login of
// another credential from the same endpoint waits beside one still proving, never in
// its place, and a new login that finds no room takes the place of a login whose time
// is up, else of one that has stopped answering, else of the one that has acknowledged
// the fewest probes for the time it has waited. One credential's logins share a bucket
// and a few of its places, and its key is derived once while the server keeps it
// (DerivedKeys): one login replayed from many forged endpoints costs a tag check, an
// answer and a probe each, and takes no other credential's place. Before its proof a login reads nothing
// but the proof and keeps no place in its sequence for what it did not read: its pings
// of that time count as received once it is a player, its other datagrams are asked
// for again then. A login's id is one no player holds, drawn among those no other login
// holds while there are such, else among those no login past its first probe holds:
// forgers almost never pass one, so honest newcomers proving at the same time rarely
// share an id. The first to prove itself takes it; the others are dropped when they
// prove. Of those, it is one no other login of its endpoint holds, when eight draws find
// one: logins of one endpoint and id share an index bucket (ProvingLogins.h). Logins
// still proving hold no slot and count against no address: only players do.
// A newcomer is told of every other player (and the bot) once it is a player, each as
// a spawn with its name and ship, sent reliably: the login answer's list names no more
// than PlayerListLimit of them, as they were when the answer was made; those it named
// that have left since are told of first, each as a logout.
// One credential holds one slot: a login that proves itself replaces an older player
// of the same credential. One address holds at most options.slotsPerAddress players:
// a login from an address that holds them is refused, and one that proves itself
// when its address has filled up meanwhile is dropped.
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
// Players first: StandInGameServer handles a player's datagram as it reads it, and
// leaves the datagrams of logins (new logins, and those of logins still proving) to
// LoginWork (LoginWork.h): the key derivations, tag checks, answers, probes and proofs
// of logins. Login work runs when no datagram waits to be read (after a batch read
// that emptied the socket, at a tick, and again after each slice of a millisecond), and
// however busy the socket is, a slice at least every 4 ms (a floor of a fifth of the
// time: a server full of players still lets newcomers in), so the players' datagrams
// that come meanwhile wait a slice at most; and it takes at most LoginWorkShare, three
// quarters, of the server's time. So login work has the time the
// players and the reading leave, up to three quarters; when the server falls behind it
// has less, and what has no time waits and is shed, never a player's position or ping.
// Three quarters: under a crowd of real addresses logging in 22,000 times a second
// (bench/README.md) half let 13 of 16 newcomers in, three quarters all 16; the last
// quarter stays free for the ticks, resends and what comes in a burst.
// Reading the socket is no login work: a forged login costs the read and a look-up until
// its turn.
//
// Positions are relayed in rounds: those read since the last round wait, the newest of
// each player only (so when rounds come slower than positions, each player's are thinned
// evenly for every recipient), and a round signs each for every other player. The rounds
// of StandInGameServer run once the socket is found empty, or while it never is, once
// reading has had 10 ms and as long as the last round took (RelayPacing: the players'
// acknowledgements are read in time, and none is lost in an overflowing socket), and
// split the recipients over up to RelayThreads threads (no more than the server's cores)
// when a round is large, each signing and sending (sendmmsg) for players of its own; the
// core used alone relays each position as it is read. A player's positions beyond PositionRate a second
// (twice the client's pace, its shots included) and a window of PositionBurst are read and
// acknowledged but not relayed: one player's flood costs its reading and a tag check.
//
// A player is judged lagging or silent on what the server has read: StandInGameServer
// tells the core when it last found its socket empty (HeardUpTo), and a datagram waiting
// in the socket since then is the server's lateness, not the player's. While it has not
// found it empty for 50 ms, a recipient past three quarters of MaxUnacknowledgedBytes is
// sent no positions rather than dropped at the bound.
//
// A newcomer is told of the others at the pace it acknowledges: a window of its spawns in
// flight, IntroductionWindow at first, that halves when one is lost and grows back by one
// for each acknowledged; one not acknowledged within 1.5 round trips (measured from the
// proof, then from acknowledgements) and a frame is sent again at once. Spawns held back are not sent yet, so
// they count in no lag.
//
// One thread: the core is used by whoever owns it; StandInGameServer runs everything in
// its io_context's handlers, but for the parts of a relay round, which run on the relay
// threads while the server's thread waits for them.
#pragma once

#include "Core/RepeatLimiter.h"
#include "Network/GameMessages.h"
#include "Network/ReliableQueue.h"
#include "StandIns/GameServer/LoginWork.h"
#include "StandIns/GameServer/ProvingLogins.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <algorithm>
#include <array>
#include <bitset>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

// How many players one address may hold: a household or a small LAN party behind one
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
    std::size_t slotsPerAddress = DefaultSlotsPerAddress; // players of one address, 1-255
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
// Credentials whose keys are kept once derived (one a place, by a keyed hash of the
// credential): 300 KiB.
inline constexpr std::size_t DerivedKeys = 4096;
// How many of a peer's own sequence numbers may be missing at once.
inline constexpr std::size_t MaxMissing = 1024;
// Positions a second a player may have relayed (twice the client's 30, for its shots),
// and how many more it may send at once.
inline constexpr double PositionRate = 60.0;
inline constexpr double PositionBurst = 30.0;
// How many of a newcomer's introductory spawns may be in flight at most (and at first).
inline constexpr std::size_t IntroductionWindow = 160;
// Threads that sign and send a relay round at most (the server's own among them).
inline constexpr std::size_t RelayThreads = 4;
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

    // `copies`: how many times the datagram came in a row (a login's copies): as many
    // times its bytes count in what its address may be sent before its proof.
    void HandleDatagram(const Endpoint& from, std::span<const std::uint8_t> datagram, double now,
                        std::size_t copies = 1);
    // Whose work the datagram is: a player's, a login's (of a login still proving at its
    // endpoint, or a new one), or no one's (HandleDatagram would read nothing of it).
    enum class Work
    {
        None,
        Player,
        Proving,
        Login,
    };
    Work WorkOf(const Endpoint& from, std::span<const std::uint8_t> datagram) const;
    void Tick(double now);
    std::vector<Outgoing> TakeOutgoing();
    // Where the server's lines go (default: nowhere). Lines a peer can cause once per
    // datagram (a forged login, a bad tag, a message cut short) are limited to a few
    // a second per kind, the rest counted in a summary line (Core/RepeatLimiter.h).
    std::function<void(const std::string&)> log;
    // Writes `line` unless lines of `kind` are flooding the log at `now`.
    void LogLimited(std::string_view kind, double now, const std::string& line);
    // The same with the line made by makeLine() only when it is written.
    template <typename MakeLine>
        requires std::is_invocable_r_v<std::string, MakeLine>
    void LogLimited(std::string_view kind, double now, MakeLine&& makeLine)
    {
        const RepeatLimiter::Verdict verdict = m_logLimiter.Offer(kind, now);
        if (!verdict.summary.empty()) Log(verdict.summary);
        if (verdict.write) Log(makeLine());
    }
    // Writes the counts of the lines still held back (the server stops).
    void FlushLog();

    // The server stops sending (as the script's "silence").
    void Silence() { m_silent = true; }
    // Logged-in players: the logins whose addresses proved that they receive.
    std::size_t ClientCount() const;
    // Logins still waiting for that proof.
    std::size_t UnprovenLoginCount() const { return m_proving.Count(); }
    // Keys derived for logins, since the start.
    std::uint64_t KeysDerived() const { return m_keysDerived; }
    // The bucket of the table of logins still proving that `login` falls in, from any
    // endpoint (tests aim at one).
    std::size_t BucketOf(const QRXSeriC::MLogin& login) const;
    // What the sent datagrams kept for resends hold, over all players.
    std::size_t KeptBytes() const;
    // The players' own sequence numbers noted missing, over all players.
    std::size_t MissingCount() const;

    // Positions wait for a round run by the owner (RelayPart, EndRelayRound) when set;
    // else each is relayed as it is read.
    bool relayInRounds = false;
    // The datagrams the waiting round makes (positions times their recipients).
    std::size_t RelayWork() const;
    // Relays the waiting positions to the players of the part-th of `parts` sets of
    // recipients, into `out` (null: as any datagram is sent, through the faults). Parts
    // may run at once on threads of their own, each with its own `out`, while nothing else
    // uses the core; with faults active (FaultsActive) one part only, with a null `out`.
    void RelayPart(std::size_t part, std::size_t parts, double now, std::vector<Outgoing>* out);
    // Ends the round once its parts have run.
    void EndRelayRound(double now);
    // Whether the script's faults change what is sent.
    bool FaultsActive() const;
    // Everything that came before `time` has been read (the owner found its socket empty):
    // players are judged lagging or silent at that time, not later.
    void HeardUpTo(double time) { m_heardUpTo = time; }
    // Positions read and not relayed: beyond a player's rate, or thinned by a round.
    std::uint64_t PositionsOverRate() const { return m_positionsOverRate; }
    std::uint64_t PositionsThinned() const { return m_positionsThinned; }

private:
    struct Sent
    {
        std::uint16_t sequence = 0;
        SharedDatagram datagram;
        double time = 0.0;
        int resends = 0;
        // A spawn that introduces another player to a newcomer, and when it last went.
        bool introduction = false;
        double lastSent = 0.0;
    };
    // A player: a login whose address proved that it receives.
    struct Client
    {
        Endpoint endpoint;
        std::uint8_t id = 0;
        std::vector<std::uint8_t> key;
        // The server keeps its own send times (below): none in the queue.
        ReliableQueue queue{ReliableQueue::SendTimes::NotKept};
        std::string name;
        bool spawned = false;
        std::uint8_t shipType = 0;
        std::int32_t historyIndex = 0;
        // Sent and not acknowledged yet, oldest first.
        std::deque<Sent> unacknowledged;
        std::size_t unacknowledgedBytes = 0;
        double lastResendTime = 0.0;
        // Its positions' token bucket.
        double positionTokens = PositionBurst;
        double positionsRefilled = 0.0;
        // The others it is still to be told of, and the bot; its introductions in flight
        // and how many may be.
        std::deque<std::uint8_t> toIntroduce;
        bool botToIntroduce = false;
        std::size_t introductionsInFlight = 0;
        std::size_t introductionWindow = IntroductionWindow;
        double lastWindowCut = 0.0;
        // Seconds from a datagram sent to its acknowledgement read, smoothed.
        double roundTrip = 0.2;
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
    const Client* FindClient(const Endpoint& from) const;
    // A login datagram's fields, and the hash of its credential.
    struct LoginFields
    {
        QRXSeriC::MLogin message;
        std::string login;
        std::string gct;
        std::uint64_t credential = 0;
    };
    std::optional<LoginFields> LoginFieldsOf(std::span<const std::uint8_t> datagram) const;
    // The login's key: derived once for a credential while it is kept (DerivedKeys).
    std::array<std::uint8_t, DatagramKeySize> KeyOf(const LoginFields& fields);
    // A new login from `from`, beside any other still proving there; it came `copies` times.
    void Login(const Endpoint& from, std::span<const std::uint8_t> datagram, const LoginFields& fields,
               std::size_t copies, double now);
    // An id for a new login from `from`.
    std::optional<std::uint8_t> FreeId(const Endpoint& from);
    // What the proving login's datagram `header` makes of it: true when it acknowledged
    // the last probe; a wrong answer ends the login.
    bool Proves(ProvingLogin& login, const QRXSeriC::MessageHeader& header, double now);
    // The login that proved itself with its datagram numbered `proof` becomes a player,
    // when its address has a slot left and its id is still free; null when it is
    // dropped instead.
    Client* Admit(ProvingLogin& login, std::uint16_t proof, double now);
    // Tells a newcomer of every other player and of the bot as their arrivals: the
    // login answer names PlayerListLimit of them at most, as they were when it was made.
    void Introduce(Client& newcomer, double now);
    // Sends the newcomer the introductions its window has room for.
    void SendIntroductions(Client& newcomer, double now);
    // After how long a datagram sent to the client is overdue (1.5 round trips and a
    // frame), and whether `sent` is: that long since it last went, twice as long at each
    // further resend.
    static double OverdueAfter(const Client& client);
    static bool IsOverdue(const Sent& sent, double overdue, double now);
    // Sends again the introductions overdue (1.5 round trips), halving the window.
    void ResendOverdueIntroductions(Client& newcomer, double now);
    // Whether the player's position may be relayed now (its token bucket).
    bool PositionAllowed(Client& client, double now);
    // The position joins the waiting round, in the place of the player's older one.
    void QueuePosition(const Client& client, const QRXSeriC::MPosition& message,
                       std::span<const std::uint8_t> payload);
    // Tells a newcomer of the players its login answer `named` (the answer made when
    // `answerArrivals` players had come) that have left since.
    void TellGone(Client& newcomer, const std::bitset<256>& named, std::uint64_t answerArrivals, double now);
    // Sends the proving login what its address's bytes in allow of what it is owed.
    void ServeProving(ProvingLogin& login, double now);
    void EndProving(ProvingLogin& login, std::string_view why, double now);
    // The line of a datagram whose tag is not its sender's.
    void LogBadTag(const QRXSeriC::MessageHeader& header, std::size_t bytes, double now);
    // Players of an address, but those of `key`.
    std::size_t PlayersFrom(const boost::asio::ip::address& address, std::span<const std::uint8_t> key) const;
    // How many of the peer's numbers the datagram would leave missing.
    static std::size_t MissingAfter(std::uint16_t newest, std::size_t missing, const QRXSeriC::MessageHeader& header);
    // The login answer's payload: the player list, compressed once per list.
    const std::vector<std::uint8_t>& AnswerPayload();
    void Dispatch(Client& client, const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body,
                  double now);
    template <typename M>
    void SendTo(Client& client, M message, std::span<const std::uint8_t> payload, double now);
    // Stamps, signs and keeps the message for resends: what SendTo sends (null: nothing).
    template <typename M>
    SharedDatagram Keep(Client& client, M message, std::span<const std::uint8_t> payload, double now);
    void Emit(Client& client, SharedDatagram datagram);
    void ForgetAcknowledged(Client& client, double now);
    SharedDatagram TakeResend(Client& client, double now);
    // While the client asks for a datagram it misses, sends again what is overdue.
    void ResendOverdue(Client& client, double now);
    void DropLater(Client& client, std::string_view kind, std::string line);
    void DropPeer(Client& client, const std::string& why);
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
    // The players, by id, and their ids by endpoint.
    std::map<std::uint8_t, Client> m_clients;
    std::unordered_map<Endpoint, std::uint8_t> m_playerAt;
    ProvingLogins m_proving;
    // Client ids must not be guessed: they are drawn from the system's random source.
    std::random_device m_idSource;
    // The answers' player list, made again when a player comes, goes or changes ship.
    std::vector<std::uint8_t> m_answerPayload;
    bool m_answerReady = false;
    // The ids the answers' list names, and how many players had come when it was made.
    std::bitset<256> m_answerNamed;
    std::uint64_t m_answerArrivals = 0;
    // Players come so far, and the arrival each id's player was.
    std::uint64_t m_arrivals = 0;
    std::array<std::uint64_t, 256> m_arrivedAt{};
    // Keys derived, by credential hash: a credential's logins from many endpoints derive
    // its key once while it is kept.
    struct DerivedKey
    {
        bool used = false;
        std::uint64_t credential = 0;
        std::int32_t loginId = 0;
        // The name and token as cut for the key (15 and 22 characters), and their lengths.
        std::array<char, 15> login{};
        std::array<char, 22> gct{};
        std::uint8_t loginSize = 0;
        std::uint8_t gctSize = 0;
        std::array<std::uint8_t, DatagramKeySize> key{};
    };
    std::vector<DerivedKey> m_derivedKeys = std::vector<DerivedKey>(DerivedKeys);
    std::uint64_t m_keysDerived = 0;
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
    // The waiting relay round: one position per player, and where each player's is.
    struct RelayedPosition
    {
        std::uint8_t from = 0;
        QRXSeriC::MPosition message;
        std::vector<std::uint8_t> payload;
    };
    std::vector<RelayedPosition> m_round;
    std::array<std::int16_t, 256> m_roundPlace = MakeRoundPlaces();
    static std::array<std::int16_t, 256> MakeRoundPlaces()
    {
        std::array<std::int16_t, 256> places{};
        places.fill(-1);
        return places;
    }
    double m_heardUpTo = std::numeric_limits<double>::infinity();
    std::uint64_t m_positionsOverRate = 0;
    std::uint64_t m_positionsThinned = 0;
};

// When a relay round is due: once the socket has been found empty since the last round,
// or once reading has had Interval (10 ms) and as long as the last round took. So
// relaying never starves reading: however long rounds grow, the players' datagrams
// (their acknowledgements among them) have half the thread at least, and do not wait in
// the socket until it overflows and loses them.
class RelayPacing
{
public:
    static constexpr double Interval = 0.01;
    // The socket was found empty.
    void Drained() { m_drained = true; }
    bool Due(double now) const { return m_drained || now - m_ended >= std::max(Interval, m_took); }
    // A round ran from `started` to `ended`.
    void Ran(double started, double ended)
    {
        m_drained = false;
        m_ended = ended;
        m_took = ended - started;
    }

private:
    bool m_drained = false;
    double m_ended = -std::numeric_limits<double>::infinity();
    double m_took = 0.0;
};

// The core on a UDP socket bound to options.address:options.port; ticks at 120 Hz.
// A player's datagram is handled as it is read; the logins' wait for their share of the
// time (LoginWork), measured on the steady clock whatever `clock` gives the core.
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
    const LoginWork& Logins() const { return m_logins; }
    // The clock the core is given (default: the steady clock in seconds).
    std::function<double()> clock;

private:
    void Receive();
    // Takes the datagram of `count` bytes in the buffer: a player's is handled, a
    // login's waits for its turn.
    void Take(std::size_t count);
    // Handles the datagram (that came `copies` times in a row), and sends what comes of it.
    void Handle(const boost::asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram,
                std::size_t copies = 1);
    // The login work the budget allows now, when no datagram waits to be read; more soon
    // when the slice ran out.
    void RunLoginWork();
    void ScheduleTick();
    void Flush();
    // Relays the waiting positions, over the relay threads when the round is large, when
    // a round is due (RelayPacing).
    void RelayRound();
    // Sends the datagrams in batches (sendmmsg); what the system cannot take is dropped.
    void SendBatch(std::span<const GameServerCore::Outgoing> datagrams);
    // Notes that the socket was found empty now.
    void Drained();

    GameServerCore m_core;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::ip::udp::endpoint m_sender;
    std::array<std::uint8_t, MaximumDatagramSize + 1> m_buffer{};
    LoginWork m_logins;
    // A run of login work is posted to the io_context.
    bool m_loginsPosted = false;
    // When login work last ran while datagrams waited (its floor of the time).
    double m_lastLoginRun = 0.0;
    // When the next relay round is due (steady seconds).
    RelayPacing m_pacing;
    class RelayPool;
    std::unique_ptr<RelayPool> m_relay;
    std::vector<std::vector<GameServerCore::Outgoing>> m_relayOut;
    bool m_running = false;
    // Handlers that run after the server is gone see this expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
