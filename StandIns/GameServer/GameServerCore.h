// The game server's core: the players, what each datagram is and who answers it, on no
// socket (tests and fuzzing drive it; StandInGameServer runs it on one).
//
//     GameServerCore core(options);
//     core.HandleDatagram(from, bytes, now);
//     core.Tick(now);                              // silence, lag, resends, the script
//     core.Send(core.TakeOutgoing(), send, now);   // what the socket takes, the rest waits
//     core.SendWaiting(send, now);                 // once the socket has room again
//
// Per player: its endpoint, id 1-255, key, reliable channel (ReliableChannel.h) and share
// (RelayShares.h). A login's key is derived from the guest secret and the login's own
// fields (GuestToken), so the server needs nothing from the web service. Every datagram
// is checked as the client checks: length, sender, tag, sequence, fixed part and payload
// lengths.
//
// Logins: a datagram's sender address can be forged, so a login holds no slot until its
// address proves that it receives (ProvingLogins.h tells the proof and the table the
// logins wait in): right after the login answer the server sends a probe, a datagram
// numbered at random behind the answer that the client drops as a repeat but still
// acknowledges; ProofProbes of them acknowledged make it a player (ProvingLogins.h: Probes).
// Until then the address gets no more than UnprovenReplyFactor times the bytes of the
// login's datagrams (the answer and the probe wait for more bytes in), nothing of the
// other players and no answers but the login's. A login that sends nothing with its id
// AnswerAgainSeconds after its answer may have lost it: the answer and the probe go
// again (AnswersAtMost in all), as the bytes in allow, and the login is timed from then.
// Before its proof a login reads only the proof, its pings and its spawns (ProvingLogin.h:
// the rest is asked for again once it is a player). Each probe has as long as a player to
// answer, the whole proof twice that (ProvingLogins.h: Time). Its key is derived once for a
// credential while the server keeps it (DerivedKeys). A login's id is one no player and no
// other login holds (ProvingLogins.h: Ids): drawn among the free ones, else taken from a
// login that holds it no longer (its time up, or it stopped answering by its own round
// trip), else given by the address whose logins that acknowledged no probe hold the most
// ids (the rule by address); either ends first. When every id is held so, the login is
// refused, told to try again in a few seconds.
// One credential holds one slot, one endpoint one player: a login that proves itself
// replaces an older player of its credential, and the player at its endpoint (a client
// that logs in again from the socket it played on, its logout lost). At a player's
// endpoint a datagram that fails the player's tag check and is a login, or carries the id
// of a login waiting there, is that login's, read as from anywhere else; a login of the
// player's own credential there is a copy of the one that made it and changes nothing.
//
// Slots: one address holds at most options.slotsPerAddress players. A login is weighed
// against the slots its address's players leave (those it would replace aside) before it
// is told it is in. A player keeps its slot until it leaves: its logout, its drop, or its
// silence for options.silenceSeconds (a client's frame loop stalls 2 s at most in ordinary
// play); a member whose program was killed is logged out silent 3 s after its last
// datagram, so its program started again is in at its second try (the client tries a
// refused login again 2, 4 and 6 s later).
// None left: it is refused. When the address's logins answered and counted against its
// slots that still count (ProvingLogins::Answering: one that has acknowledged a probe
// until its time is up, any other a moment after its answer last went,
// UnprovenSlotSeconds) and the address's logins held before it take up what is left, its
// answer waits (it is held, behind those held before it, and holds no id until it is
// answered) and the login is weighed again as the table is
// swept (every ProvingSweepSeconds): refused once the address's players hold every slot,
// answered and counted once a slot is free of them and of those held before it. Once it
// has waited SlotWaitSeconds, it is refused when the address's players and its counted
// logins that have acknowledged a probe (their address receives: no blind forger's has)
// hold every slot (the refusal counts those logins with the players); answered and
// counted when those and the counted logins that came before it and were answered since
// leave a slot (logins answered before it came that acknowledged nothing count no more,
// nor those held before it or come after it); once it has waited SlotWaitLongestSeconds
// while those hold the slots, refused (to try again) when any of them receives, else
// answered all the same. An address has HeldPerSlot logins held per slot at most; a
// login beyond them is refused as above or
// answered at once, not counted. So logins forged from an address (which never prove
// themselves) keep no newcomer of it out: a few a second hold its slots a moment each,
// and cost a newcomer SlotWaitSeconds and a sweep at most as a rule; a flood of them
// nothing but their answers; and a household's logins beyond its slots are refused
// before they are told they are in, as long as those answered before them acknowledge a
// probe within SlotWaitLongestSeconds and a moment (on a link of some 250 ms round trip
// and more, they may be answered and dropped at their proof). A login that proves itself
// when its address has filled up meanwhile is dropped. A login that replaces a player of
// its own address needs no slot. A login is refused too
// when the comings of its peer or of its address are spent (RelayShares.h: each leaving
// is told to every player), and dropped at its proof if they are by then; and when every
// id is held (above). A refusal is
// an SCCmd in place of the answer: numbered 1 as the answer, signed with the login's key
// (only its own client takes it), its reason a text (WriteInfoText); the client ends its
// attempt on it (NetClient.h). It goes RefusalCopies times at once (a login's copies came
// together, and one held is refused once), as far as what the login's bytes allow its
// address. A login ended after its answer went (its id given by the rule by address, its
// time up, its place given way, or dropped at its proof) is sent the same, its reason one
// the client tries again on ("... try again in a few seconds", or its address full): the
// client takes it in its answer's place while it has not read the answer (a far client,
// or one whose answer was lost); one that has read it ignores it.
//
// A login is its sender's first datagram, numbered 1 as the client numbers it; any other
// number is refused. A later datagram that would leave more than MaxMissing of its
// sender's numbers missing by its own doing drops it: a gap between two of its newest
// datagrams (between its login and its proof, for a login) is its own only beyond the
// datagrams that the owner's socket dropped between their arrivals (SocketDrops; the
// reliable channel keeps the count, ReliableChannel.h). A player that has not been heard
// for options.silenceSeconds, or whose channel fails or finds a datagram late by the
// player's own datagrams (its bounds: ReliableChannel.h), is dropped with a line, judged
// on what has been read (HeardUpTo: a datagram waiting in the owner's socket is the
// server's lateness, not the player's).
//
// Players: a ping is answered; a position is relayed to the others within its sender's
// share (RelayShares.h), else read and acknowledged and nothing more. A spawn or despawn
// is told to every player, the spawner answered with the state history, within its
// sender's spawns (RelayShares.h); beyond them it waits and goes once they have room
// (Tick), in order: SpawnsWaiting at most, one that repeats the last one waiting is
// answered by it, one more takes its place; meanwhile the player's positions are read and
// let go (they would come before it). A kill of a player the server holds as spawned (or
// of the bot) is told to every player and un-spawns its victim, whose positions read
// before it are withdrawn; a kill of any other costs nothing and changes nothing. A
// logout drops the player; its waiting spawns go with it (its logout tells every player
// it is gone). A newcomer is told of every other player (and the bot) once it is a
// player, each as a spawn with its name and ship, at the pace it acknowledges
// (ReliableChannel.h, introductions); first, each as a logout, of the players any login
// answer it was sent named that have gone, or come in the place of one named, since its
// first answer was made (the client keeps the first answer that reaches it, which may be
// any of them). The login answer's list names PlayerListLimit of them at most, as they
// were when it was made.
//
// Told: what a player is told of the others as it is (spawns, despawns, kills, logouts,
// the bot's messages, its own spawn's state history) goes in the order it was told, never
// thinned nor held back by its window; but what it keeps unacknowledged stays within
// ToldRoom, all of its bound (MaxUnacknowledgedBytes) but an eighth: what would pass it
// waits, in order, for its acknowledgements, however many players send at their shares,
// and a player for which something has waited as long as a datagram may wait for its
// acknowledgement (ReliableChannel.h: Late; its pauses and the server's apart) is
// dropped as lagging. Positions go within its window (WindowCap at most, lower than
// ToldRoom by more than a datagram: none goes while something waits); the answers to its
// own pings and its introductions take the last eighth. So a player is never dropped for
// what the others sent.
//
// Positions wait for a relay round (Relay.h) when relayInRounds is set (the owner runs
// the rounds, their parts on threads of their own: RelayPart, EndRelayRound); else each
// goes as it is read.
//
// Sending: only what left the owner's socket was sent. The owner sends what TakeOutgoing
// and the relay parts give (Send, or its own sends and Unsent for the rest); what its
// socket has no room for waits (SendTurns.h), each player's in the order it was made, and
// goes by fair turns between the players (equal bytes on the link, within a datagram and
// a turn) as the socket has room again (SendWaiting: the owner calls it then, and often,
// for the turns give the players their positions too). While anything waits, what is new
// waits behind it, the rounds make no positions, and a player whose turn finds nothing
// waiting for it is given then the positions it has not had (Relay.h: Pull); once no
// player has anything more to be given and the socket still has room, nothing waits and
// the rounds go on. So under a saturated uplink every player takes as many bytes as any
// other that wants more, what is shed is positions never made (each replaced by a newer
// one meanwhile), and what is numbered (spawns, kills, logouts, answers to pings,
// introductions, resends) is never dropped unsent and goes in its player's turn. (With
// the script's faults active the rounds go on for the players that have nothing waiting,
// and no turn gives positions.) A player's channel is told what did not leave and when
// it left (ReliableChannel.h: Left), so what the server failed to send is neither the
// player's asking nor its lag. What waits stays within the bounds of the players'
// channels (a copy of each kept datagram at most), and OthersWaitingBytes of the
// datagrams of no player (logins' answers and probes: beyond that they go as lost, and a
// login's answer goes again). The owner never blocks on its socket.
//
// Lines a peer can cause once per datagram go through the repeat limiter, the lines of
// players per player.
//
// One thread: the core is used by whoever owns it, but for the parts of a relay round,
// which may run at once on threads of their own while nothing else uses the core.
#pragma once

#include "Core/RepeatLimiter.h"
#include "Network/GameMessages.h"
#include "StandIns/GameServer/DerivedKeys.h"
#include "StandIns/GameServer/Faults.h"
#include "StandIns/GameServer/GameScript.h"
#include "StandIns/GameServer/ProvingLogins.h"
#include "StandIns/GameServer/Relay.h"
#include "StandIns/GameServer/ReliableChannel.h"
#include "StandIns/GameServer/ScriptedBot.h"
#include "StandIns/GameServer/SendTurns.h"

#include <array>
#include <bitset>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct GameServerOptions
{
    std::string address = "127.0.0.1";
    std::uint16_t port = GameServerPort;
    std::string guestSecret;                              // empty: DefaultGuestSecret
    double silenceSeconds = 3.0;                          // a client not heard of for this long is logged out
    std::string script;                                   // the script's text (see ParseGameScript)
    std::uint32_t seed = 1;                               // of the faults' random choices
    std::uint64_t loginSeed = 0;                          // of the logins' draws (0: the system's random source)
    std::size_t slotsPerAddress = DefaultSlotsPerAddress; // players of one address, 1-255
};

// Bytes sent to an address that has not proved it receives, per byte received from it.
inline constexpr std::uint64_t UnprovenReplyFactor = 3;
// How many of a peer's own sequence numbers may be missing at once.
inline constexpr std::size_t MaxMissing = 1024;
// How long a login's answer waits for a slot of its address before only what has shown
// that it receives, or came after it, holds the slots against it (Slots, above), and how
// long at most before it is answered (or refused) whatever holds them. With a sweep, a
// login beside forged logins of its address is answered within 0.6 s of its login as a
// rule, so its client 500 ms away has its first datagram acknowledged before its own lag
// check, timed from its login, gives up at 3 s; and the longest wait is above the time an
// address's logins answered before it take to acknowledge a probe on a slow link (a round
// trip of 300 ms, its answer lost twice), and below the client's wait for its answer (4 s)
// less a sweep, a round trip and an answer sent again.
inline constexpr double SlotWaitSeconds = 0.35;
inline constexpr double SlotWaitLongestSeconds = 2.0;
// How many logins of an address wait for its slots at most, per slot.
inline constexpr std::size_t HeldPerSlot = 4;
// The copies of a refusal that go at once, as far as what its login sent allows: a link
// losing 5% loses all four once in 160,000.
inline constexpr int RefusalCopies = 4;
// A player's spawns and despawns that wait for its share, at most.
inline constexpr std::size_t SpawnsWaiting = 4;
// What a player may keep unacknowledged of what it is told of the others: its bound but
// an eighth, above its window of positions by more than a datagram.
inline constexpr std::size_t ToldRoom = MaxUnacknowledgedBytes - MaxUnacknowledgedBytes / 8;
static_assert(ToldRoom >= WindowCap + MaximumDatagramSize + KeptDatagramOverhead);

class GameServerCore
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using Outgoing = OutgoingDatagram;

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
    void Silence() { m_faults.Silence(); }
    // Logged-in players: the logins whose addresses proved that they receive.
    std::size_t ClientCount() const { return m_clients.size(); }
    // Logins still waiting for that proof.
    std::size_t UnprovenLoginCount() const { return m_proving.Count(); }
    // Whether a login still proving at `at`, or the player there, holds `id`.
    bool HoldsId(const Endpoint& at, std::uint8_t id) const;
    // The players of `address`, but those on their way out.
    std::size_t PlayersAt(const boost::asio::ip::address& address) const;
    // Keys derived for logins, since the start.
    std::uint64_t KeysDerived() const { return m_keys.Derived(); }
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
    // The datagrams the waiting round makes at most (0: no round due).
    std::size_t RelayWork() const { return m_positions.Work(m_clients.size()); }
    // Relays the waiting positions to the players of the part-th of `parts` sets of
    // recipients, into `out` (null: as any datagram is sent, through the faults). Parts
    // may run at once on threads of their own, each with its own `out`, while nothing else
    // uses the core; with faults active (FaultsActive) one part only, with a null `out`.
    void RelayPart(std::size_t part, std::size_t parts, double now, std::vector<Outgoing>* out);
    // Ends the round once its parts have run.
    void EndRelayRound(double now);
    // Whether the script's faults change what is sent.
    bool FaultsActive() const { return m_faults.Active(); }

    // Sends what it can of `datagrams`, in order: how many of them, from the first, left
    // the owner's socket or went for good (an address that takes nothing); fewer than all
    // when the socket had no room for the next.
    using Sender = std::function<std::size_t(std::span<const Outgoing> datagrams)>;
    // `datagrams` (TakeOutgoing's) go through `send` as far as it takes them, the rest
    // wait; while anything waits, all of them wait behind it.
    void Send(std::span<const Outgoing> datagrams, const Sender& send, double now);
    // `datagrams` (a relay part's) did not leave the owner's socket: they wait.
    void Unsent(std::span<const Outgoing> datagrams, double now);
    // What waits goes, by turns, as far as `send` takes it: true when nothing waits now.
    bool SendWaiting(const Sender& send, double now);
    bool Waiting() const { return !m_waiting.Empty(); }
    // What waits for the owner's socket: datagrams and their bytes; the datagrams of no
    // player shed for want of room to wait.
    std::size_t WaitingCount() const { return m_waiting.Count(); }
    std::size_t WaitingBytes() const { return m_waiting.Bytes(); }
    std::uint64_t UnsentShed() const { return m_unsentShed; }
    // Everything that came before `time` has been read (the owner found its socket empty):
    // players are judged lagging or silent at that time, not later.
    void HeardUpTo(double time) { m_heardUpTo = time; }
    // The owner's socket had dropped `dropped` datagrams in all (of any sender) when the
    // datagrams handed over from now on came: those are no player's missing datagrams.
    void SocketDrops(std::uint64_t dropped) { m_socketDrops = dropped; }
    // Positions read and not relayed for being over their sender's share (or before a
    // spawn of theirs that waits); spawns and despawns that waited for their sender's
    // share; positions replaced before a round relayed them; rounds in which a
    // recipient's window held positions back.
    std::uint64_t OverShare() const { return m_overShare; }
    std::uint64_t SpawnsWaited() const { return m_spawnsWaited; }
    std::uint64_t PositionsThinned() const { return m_positions.Thinned(); }
    std::uint64_t PositionsHeldBack() const { return m_positions.HeldBack(); }

private:
    // A player spawns at its id modulo this.
    static constexpr std::size_t SpawnLocations = 8;
    // A message's bytes (header first, not yet numbered), shared by the players told it.
    using SharedMessage = std::shared_ptr<const std::vector<std::uint8_t>>;
    // A player: a login whose address proved that it receives.
    struct Client
    {
        Endpoint endpoint;
        std::uint8_t id = 0;
        std::array<std::uint8_t, DatagramKeySize> key{};
        std::unique_ptr<ReliableChannel> channel;
        std::string name;
        bool spawned = false;
        std::uint8_t shipType = 0;
        std::int32_t historyIndex = 0;
        // The others it is still to be told of, and the bot.
        std::deque<std::uint8_t> toIntroduce;
        bool botToIntroduce = false;
        // Its spawns and despawns waiting for its share, oldest first.
        std::deque<QRXSeriC::MSpawn> waitingSpawns;
        // What it is told that waits for room among what it keeps unacknowledged (ToldRoom),
        // oldest first, each with when it was told.
        struct Waiting
        {
            SharedMessage message;
            double time = 0.0;
            ReliableChannel::Pauses pauses;
        };
        std::deque<Waiting> told;
        // Set when the client is to go; it goes once no loop over the clients runs.
        std::string dropKind;
        std::string dropLine;
    };
    // A login datagram's fields, and the hash of its credential.
    struct LoginFields
    {
        QRXSeriC::MLogin message;
        std::string login;
        std::string gct;
        std::uint64_t credential = 0;
    };

    void Log(const std::string& line);
    Client* FindClient(const Endpoint& from);
    const Client* FindClient(const Endpoint& from) const;
    std::optional<LoginFields> LoginFieldsOf(std::span<const std::uint8_t> datagram) const;
    // A datagram from an endpoint that holds no player: a login's, or no one's. The
    // player its login became when the datagram proved it; null otherwise.
    Client* HandleProving(const Endpoint& from, std::span<const std::uint8_t> datagram,
                          const QRXSeriC::MessageHeader& header, std::size_t copies, double now);
    // A new login from `from`, beside any other still proving there; it came `copies` times.
    void Login(const Endpoint& from, std::span<const std::uint8_t> datagram, const LoginFields& fields,
               std::size_t copies, double now);
    // An id for a new login, and the login that holds it and must go first.
    ProvingLogins::IdDraw FreeId(const boost::asio::ip::address& from, double now);
    // What the proving login's datagram `header` makes of it: true when it acknowledged
    // the last probe; a wrong answer ends the login.
    bool Proves(ProvingLogin& login, const QRXSeriC::MessageHeader& header, double now);
    // The login that proved itself with its datagram numbered `proof` becomes a player,
    // when its address has a slot and a coming left and its id is still free; null when
    // it is dropped instead.
    Client* Admit(ProvingLogin& login, std::uint16_t proof, double now);
    // The players a login of `key` at `at` would replace: of its credential, or at its
    // endpoint.
    std::vector<std::uint8_t> Replacing(const Endpoint& at, std::span<const std::uint8_t> key) const;
    // Why a login of `key` at `at` is refused now: its address's slots (`players`: those
    // of its address it would not replace), or its comings.
    enum class Refusal
    {
        None,
        Slots,
        Comings,
        Ids,
        // A login ended after its answer, for its time or its place (ProvingLogins.h).
        Ended,
    };
    Refusal RefusalOf(const Endpoint& at, std::span<const std::uint8_t> key, std::size_t players, double now);
    // Writes the refusal's line and sends it (when `mayGo` lets its bytes go).
    void Refuse(const Endpoint& at, std::span<const std::uint8_t> key, std::string_view name, Refusal refusal,
                std::size_t players, const std::function<bool(std::size_t)>& mayGo, double now);
    // Sends the refusal: RefusalCopies of it as far as `mayGo` lets their bytes go.
    void SendRefusal(const Endpoint& at, std::span<const std::uint8_t> key, Refusal refusal,
                     std::size_t players, const std::function<bool(std::size_t)>& mayGo);
    // Whether bytes may go to the login's address (UnprovenReplyFactor), and that they went.
    static std::function<bool(std::size_t)> MayGoTo(ProvingLogin& login);
    // Weighs the login, new or held, against its address's slots: answered (and counted),
    // held, or refused and ended.
    void WeighLogin(ProvingLogin& login, double now);
    // Tells a newcomer of every other player and of the bot as their arrivals.
    void Introduce(Client& newcomer, double now);
    // Sends the newcomer the introductions its window has room for.
    void SendIntroductions(Client& newcomer, double now);
    // Tells a newcomer of the players its login answers named (the first made when
    // `answerArrivals` players had come) that are no longer the ones named.
    void TellGone(Client& newcomer, const std::bitset<256>& named, std::uint64_t answerArrivals, double now);
    // What the owner's socket had dropped when the login came (noted as it starts).
    void NoteDropsAtLogin(const ProvingLogin& login)
    {
        if (m_socketDrops > 0 && m_loginDrops.empty()) m_loginDrops.resize(ProvingPlaces);
        if (login.place < m_loginDrops.size()) m_loginDrops[login.place] = m_socketDrops;
    }
    std::uint64_t DropsAtLogin(const ProvingLogin& login) const
    {
        return login.place < m_loginDrops.size() ? m_loginDrops[login.place] : 0;
    }
    // Sends the proving login what its address's bytes in allow of what it is owed.
    void ServeProving(ProvingLogin& login, double now);
    // Ends the login with a line; one that was answered is sent the refusal `told` (but
    // None: a wrong answer), its address holding `players` slots.
    void EndProving(ProvingLogin& login, std::string_view why, double now, Refusal told = Refusal::None,
                    std::size_t players = 0);
    // The line of a datagram whose tag is not its sender's.
    void LogBadTag(const QRXSeriC::MessageHeader& header, std::size_t bytes, double now);
    // Players of the address of `at`, but those of `key`, the one at `at` and those on their
    // way out: those a login of `key` at `at` would not replace.
    std::size_t PlayersFrom(const Endpoint& at, std::span<const std::uint8_t> key) const;
    // The login answer's payload: the player list, compressed once per list.
    const std::vector<std::uint8_t>& AnswerPayload();
    void Dispatch(Client& client, const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body,
                  double now);
    template <typename M>
    void SendTo(Client& client, M message, std::span<const std::uint8_t> payload, double now,
                ReliableChannel::Kind kind = ReliableChannel::Kind::Other)
    {
        if (SharedDatagram datagram = client.channel->Keep(message, payload, now, kind)) Emit(client, datagram);
    }
    // Sends a datagram to the player through the script's faults.
    void Emit(const Client& client, const SharedDatagram& datagram);
    void Emit(const Endpoint& to, std::span<const std::uint8_t> key, std::uint8_t id,
              const SharedDatagram& datagram);
    // The channel of the player an outgoing datagram goes to (null: no player's, or its
    // player is gone).
    ReliableChannel* ChannelOf(const Outgoing& out);
    // Player `id`'s turn at the socket found nothing waiting for it: it is given the
    // positions it has not had (Relay.h: Pull), to wait in its turn.
    void Fill(std::uint8_t id, double now);
    // Tells the player the message, or keeps it waiting in order (Told, above).
    void Tell(Client& client, const SharedMessage& message, double now);
    template <typename M>
    void Tell(Client& client, const M& message, std::span<const std::uint8_t> payload, double now)
    {
        Tell(client, std::make_shared<const std::vector<std::uint8_t>>(MessageBytes(message, payload)), now);
    }
    template <typename M> void TellAll(const M& message, double now)
    {
        const auto shared = std::make_shared<const std::vector<std::uint8_t>>(MessageBytes(message, {}));
        for (auto& entry : m_clients)
            Tell(entry.second, shared, now);
    }
    // Sends the player what waits to be told as far as ToldRoom takes it.
    void SendTold(Client& client, double now);
    // A spawn or despawn the player asked for: told now within its share, else it waits.
    void RequestSpawn(Client& client, const QRXSeriC::MSpawn& request, double now);
    void TellSpawn(Client& client, const QRXSeriC::MSpawn& request, double now);
    // The player's kill of `m.victim`.
    void Kill(Client& killer, QRXSeriC::MKill m, double now);
    // The waiting spawns whose shares have room, and what waits to be told.
    void SendWaiting(double now);
    void DropLater(Client& client, std::string_view kind, std::string line);
    void DropPeer(Client& client, const std::string& why);
    void DropMarked(double now);
    void Drop(std::uint8_t id, std::string_view kind, const std::string& line, double now);
    // The relay's recipients: every player, made again when one comes or goes.
    void ListRecipients();
    void SendStateHistory(Client& client, double now);
    // The script's steps due, and the bot's flight.
    void RunBot(double now);
    std::vector<PlayerListEntry> Players(std::uint8_t except) const;

    GameServerOptions m_options;
    // The players, by id, and their ids by endpoint.
    std::map<std::uint8_t, Client> m_clients;
    std::unordered_map<Endpoint, std::uint8_t> m_playerAt;
    std::vector<PositionRelay::Recipient> m_recipients;
    ProvingLogins m_proving;
    RelayShares m_shares;
    PositionRelay m_positions;
    // The answers' player list, made again when a player comes, goes or changes ship.
    std::vector<std::uint8_t> m_answerPayload;
    bool m_answerReady = false;
    // The ids the answers' list names, and how many players had come when it was made.
    std::bitset<256> m_answerNamed;
    std::uint64_t m_answerArrivals = 0;
    // Players come so far, and the arrival each id's player was.
    std::uint64_t m_arrivals = 0;
    std::array<std::uint64_t, 256> m_arrivedAt{};
    // Keys derived, by credential: a credential's logins from many endpoints derive its
    // key once while it is kept.
    DerivedKeyCache m_keys;
    double m_now = 0.0;
    std::vector<Outgoing> m_outgoing;
    // What waits for room in the owner's socket, and the datagrams of no player that had
    // no room to wait.
    SendTurns m_waiting;
    std::uint64_t m_unsentShed = 0;
    std::vector<Outgoing> m_pulled;
    double m_startTime = -1.0;
    ScriptedBot m_bot;
    // The newest player to spawn (the bot's "kill" takes it).
    std::uint8_t m_lastSpawned = 0;
    Faults m_faults;
    RepeatLimiter m_logLimiter;
    double m_heardUpTo = std::numeric_limits<double>::infinity();
    // What the owner's socket had dropped when the datagram being handled came, and when
    // the login of each place of the logins still proving came (made once it drops any).
    std::uint64_t m_socketDrops = 0;
    std::vector<std::uint64_t> m_loginDrops;
    std::uint64_t m_overShare = 0;
    std::uint64_t m_spawnsWaited = 0;
};
