// One player's reliable channel at the game server: what goes to the player is numbered,
// signed and kept until it acknowledges it, sent again when it asks or once overdue, and
// paced by what it acknowledges. The channel speaks the client's queue (ReliableQueue):
// the client acknowledges how far it has received without a gap (mrqlastokseq) and, while
// it misses one, asks for the first it misses (mrqreqresend) with each datagram it sends.
// What the channel asks of the player, and how it judges the player's answers: Asking and
// Answers, below. What the server asks counts in no judgement of the player's asking.
//
//     ReliableChannel channel(id, key, now, roundTrip);
//     channel.Open(loginTime, pingsNoted, now);               // after the login's proof
//     channel.DropsAtLogin(socketDrops);
//     if (channel.OwnMissingAfter(header, socketDrops) > MaxMissing) Drop(...);
//     bool repeat = channel.Receive(header, now, socketDrops); // each datagram it sent
//     SharedDatagram d = channel.Keep(message, payload, now); // stamped, signed, kept
//     if (channel.Room(bytes)) ...                            // a relayed position fits
//     if (SharedDatagram again = channel.TakeResend(now)) Send(again);
//     channel.ResendOverdue(now, send);
//     if (SharedDatagram prompt = channel.Prompt(now)) Send(prompt);    // each tick
//     channel.NotLeft(sequence, now); ... channel.Left(sequence, now);  // the socket's room
//     if (channel.Failed()) Drop(channel.Failure());
//
// Its rules:
//   - Read: only the player's newest datagram (numbered past all read before) tells what
//     it has received and asks for now. One that comes late, or again (the client sends
//     its stored datagram as it first went), acknowledges and asks for nothing: read as
//     of now, its old acknowledgement might even pass what was sent since (the probe its
//     proof acknowledged is numbered half the numbers behind once some 30,000 have gone).
//   - Kept: each datagram sent is kept until acknowledged. What the kept datagrams hold
//     (their bytes and KeptDatagramOverhead each) may not pass MaxUnacknowledgedBytes: the
//     channel fails ("N bytes in M datagrams not acknowledged"). An acknowledgement of a
//     number never sent fails it too.
//   - Acknowledged: a datagram acknowledged is let go; the round trip is measured on those
//     sent once (smoothed, 2 ms to 1 s), and on one sent again as the time since its last
//     copy went when that is longer than the measure (the round trip was that at least;
//     else copies that go before an acknowledgement can come would keep it short).
//   - Asked: the datagram the player asks for goes again once a datagram of the player's
//     asked for it since the last resend as asked, at most every ResendInterval; a request
//     behind what was acknowledged since asks for nothing. A resend counts as the player
//     asking only when the player asks on once the last that counted could have reached
//     it and its answer come back (OverdueAfter: 1.5 round trips and a frame); the asks
//     read before then were made before it could come. The MaxResendsOfOne-th ask counted
//     beyond that fails the channel ("asks for mrqseq:N again after 30 resends"). So a
//     player far away, or stalled a moment, or gone (it asks nothing more) is never failed
//     for asking; one that asks on in every datagram, however fast, is failed in about a
//     second near, and far away the lag limit ends it first (what it asks for is the oldest
//     it has not acknowledged). The server sends one player at most one datagram as asked
//     every ResendInterval, each for an ask the player sent.
//   - Overdue: while the player asks (its newest datagram, the request not stale), every
//     other datagram not acknowledged 1.5 round trips and a frame after it went goes again
//     unasked, and waits twice as long at each further resend, but never longer than half
//     the time it has left before it is late (Late, below; or the first wait, when that is
//     longer): a slow lossy link's losses are made good in about a round trip each, in
//     parallel, a copy lost too within the lag limit; a copy lost in an outage (of the
//     downlink: the player goes on acknowledging the same) is followed by one after it in
//     time; and a player that acknowledges nothing more is not sent the same datagrams over
//     and over.
//     A player heard again after a pause (PauseSeconds: its frame loop stalled, and its
//     full socket dropped what came meanwhile, the copies too) catches up on what went
//     until then: the waits start over once, as it is heard again (not at each step its
//     acknowledgement moves on). What goes again as overdue is paced, oldest first:
//     AgainPerFrame a ClientFrameSeconds at most, what a client's socket holds between two
//     reads with room to spare for what is new; and within a credit that each new datagram
//     and each acknowledged earns twice, up to twice what is kept (and AgainPerFrame): a
//     player that pauses and pauses, acknowledging nothing new, is sent twice what is new
//     to it at most. These resends, and those of introductions, never count as the player
//     asking. A player that asks nothing is sent again only the newest, once nothing new
//     went to it for TailAgainWait (or once overdue, when that is longer), within the
//     same credit: a loss at the tail, which it cannot ask for until something comes after
//     it (a lone player may be sent little), then shows; while new datagrams go, they show
//     it, and nothing goes again.
//   - Again: a datagram that goes again (asked, overdue, an introduction) is made to ask
//     and acknowledge what a new one would (Asking) and is signed anew when that differs
//     from what it did as it last went: the client reads what is asked of it from the last
//     datagram it reads in a frame, a repeat too, and times its lag from the furthest
//     acknowledgement it read.
//   - Asking: while numbers of the player's are missing two places or more behind its
//     newest (one a single place behind was probably just overtaken), each datagram that
//     goes asks for one of them in turn: the furthest behind first, each for a
//     ResendInterval (the client answers one ask in that time at most, in a frame that
//     reads one), then the next, and after the last the furthest again; a number passed
//     over, or whose answer was lost, is asked for in the next pass, for the client answers
//     what it still holds however far behind. It acknowledges the number before the one it
//     asks for; but once what the furthest acknowledgement told to the player acknowledged
//     came AcknowledgeNewestSeconds ago and more came since, a datagram acknowledges the
//     newest instead, asking nothing (the client times its lag from the furthest
//     acknowledgement it was told). None missing: the newest is acknowledged, or the one
//     before a number missing a single place behind. When nothing else goes to the player
//     a prompt does (Prompt): a datagram numbered as what the player acknowledged (a repeat
//     to it, dropped once its header is read) that asks and acknowledges so, once a frame
//     of the player's (PromptSeconds at least) passed since the last datagram while its
//     numbers are missing and it is heard (one a datagram of the player's at most: the
//     client answers in a frame, and sends one in each), and once its newest has gone
//     untold for AcknowledgeNewestSeconds; so every frame of the client's reads an ask
//     while it can answer one, whatever the server sends it, and a lone player's lag check
//     is fed. Not within a frame of the player's after another datagram: the client
//     acknowledges the number of the last datagram it read in a frame, a prompt's or a
//     resend's too, and what it received would go unacknowledged. And while what went to
//     it lately is on its way (the newest left less than the time it would be overdue
//     ago, or waits for the socket), that carries what is asked and told: no prompt asks,
//     and one tells only once the newest has gone untold for twice AcknowledgeNewestSeconds
//     (on a full uplink, or to a client whose frames come slowly, prompts would crowd what
//     is on its way and hold its acknowledgement back). Nor while the player's datagrams
//     wait for the server's socket (NotLeft: they go first).
//   - Answers: a number of its missing that comes (an answer, or one merely overtaken)
//     answers what the player was asked; nothing askable missing, nothing waits for an
//     answer. A player is dropped ("asks for its mrqseq:N unanswered for T s") once its
//     missing numbers have been asked for LagLimitSeconds and LagRoundTrips round trips
//     without an answer, judged by its own datagrams read as a late datagram is (Late,
//     below: its pauses and the server's apart). So a player whose answers keep coming is
//     repairing, however long its backlog takes at the client's answer rate, within the
//     queue's reach (Missing, below); one that stops answering while it is heard is
//     dropped, and one that sends nothing is judged by the silence limit.
//   - Late: a datagram is late when the player's datagrams read LagLimitSeconds and
//     LagRoundTrips round trips after it went (and what has been read of it by then,
//     Lagging's `heard`) still do not acknowledge it: a loss whose overdue copy is lost
//     too is made good by asking, behind what was lost before it, some three round trips
//     after it went. The player's own pauses since it went (what it sent nothing for
//     beyond PauseSeconds, before its first datagram after its proof apart) do not count,
//     up to LagLimitSeconds of them: a client whose frame loop stalls a moment reads
//     nothing meanwhile, and one that pauses and pauses is still judged. A player that
//     sends nothing is judged by the silence limit instead. What waits to be told to it
//     (GameServerCore.h: Told) and what it was asked (Answers) are judged so too
//     (WaitedPastLimit).
//   - Missing: of the player's numbers noted missing, those the owner's socket dropped are
//     not its own: a gap between two of its newest datagrams is its own only beyond what
//     the socket dropped (of any sender) between their arrivals, the gap at a login's
//     proof beyond what it dropped since the login (DropsAtLogin); a number that comes
//     late counts off its own first. The core drops a player whose own pass MaxMissing
//     (OwnMissingAfter); what is noted, its own or not, stays within the queue's capacity,
//     and all of it is asked for. One out of reach (ReliableQueue.h) is a sync error, and
//     the channel fails ("mrq sync error"), as it does at any sync error of its queue.
//   - Window: what it may be sent of relayed positions. They go only while the kept bytes
//     and theirs stay within the window: what the player acknowledges a second (the most
//     of the measures of the last second or so, each over two round trips and 0.1 s at
//     least) times WindowGain round trips and a frame, or times WindowStallSeconds (a
//     client that stalls a moment reads the rest from its buffer), whichever is more,
//     from WindowFloor to WindowCap. Measured on what it acknowledges, the window follows
//     what its link carries: on a link slower than what is sent, it holds what the link
//     carries in WindowStallSeconds and a few round trips, and no more waits on the way.
//     The cap leaves a quarter of the bound to the rest (spawns, kills and logouts, which
//     wait in order for room when need be, GameServerCore.h: Told; answers to its own
//     datagrams): a player is never dropped for positions the server chose to send it.
//     What the window holds back is the relaying's to thin.
//   - Introductions: the spawns that tell a newcomer of the others go IntroductionWindow in
//     flight at most and at first; the window halves (once a round trip, to
//     MinIntroductionWindow) when one is overdue, which goes again, and grows by one for
//     each acknowledged.
//   - Left: only what left the owner's socket was sent. A datagram the socket could not
//     take (NotLeft) waits there for room (GameServerCore.h: Sending) and is timed from
//     when it leaves (Left): its lag and round trip from when it first left, its next
//     copy's wait from when its last copy left, and the ask a copy answers counts from
//     when that copy left. While a copy waits, none more goes (asked, overdue, an
//     introduction). A datagram none of whose copies has left is not late, and the
//     server's own pauses count toward no datagram's lag, as the player's do not: while
//     datagrams of the player's waited for the socket, what passed beyond PauseSeconds
//     before one of them left (the player could receive nothing new meanwhile: neither
//     find a loss nor acknowledge what it had). What the server failed to send is neither
//     the player's asking nor its lag. It stays kept, within the same bound.
//
// One thread at a time: the server's, or the relay thread whose part holds the player.
#pragma once

#include "Network/GameMessages.h"
#include "Network/ReliableQueue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What one peer's kept datagrams may hold while it has not acknowledged them.
inline constexpr std::size_t MaxUnacknowledgedBytes = 512 * 1024;
// How often one datagram is sent again to a peer that keeps asking for it (one second
// at the queue's resend rate).
inline constexpr int MaxResendsOfOne = 30;
// How many of a newcomer's introductory spawns may be in flight at most (and at first).
inline constexpr std::size_t IntroductionWindow = 160;
// A newcomer's introductions in flight never fall below this many.
inline constexpr std::size_t MinIntroductionWindow = 4;
// What a datagram kept for resends costs beyond its own bytes: its entry, the shared
// block with the vector, and the allocator's rounding.
inline constexpr std::size_t KeptDatagramOverhead = 128;
// The window of relayed positions: its floor (a round of every player's position, at
// first too), its cap, its gain over what the player acknowledges in a round trip, and
// the seconds of what it acknowledges that it holds at least.
inline constexpr std::size_t WindowFloor = 64 * 1024;
inline constexpr std::size_t WindowCap = MaxUnacknowledgedBytes / 4 * 3;
inline constexpr double WindowGain = 4.0;
inline constexpr double WindowStallSeconds = 0.5;
// The round trips a datagram may wait for its acknowledgement beyond the lag limit: what
// its losses on the way take to make good.
inline constexpr double LagRoundTrips = 3.0;
// The client reads and acknowledges once a frame.
inline constexpr double ClientFrameSeconds = 1.0 / 60.0;
// A player that sent nothing for this long paused (the client sends a datagram each
// frame: a quarter of a second is a frame loop stalled, not a slow one).
inline constexpr double PauseSeconds = 0.25;
// While the player's numbers are missing: at most how long no datagram goes to it (a
// prompt goes, Prompt), and how long after what the furthest acknowledgement told to it
// came the newest is acknowledged (asking nothing).
inline constexpr double PromptSeconds = 1.0 / 60.0;
inline constexpr double AcknowledgeNewestSeconds = 0.25;
// To a player that asks nothing, the newest goes again once nothing new went to it for
// this long (or once overdue, when that is longer).
inline constexpr double TailAgainWait = 0.75;
// What goes again to one player as overdue in a frame of its at most: its socket holds
// some 200 of these datagrams by default (208 KiB), so that much leaves room for what is
// new in the frame (a position of each of 100 players every other frame is 50).
inline constexpr double AgainPerFrame = 64.0;

class ReliableChannel
{
public:
    enum class Kind : std::uint8_t
    {
        Other,
        Introduction,
        Position,
    };

    // `roundTrip`: the first measure (the proof's).
    ReliableChannel(std::uint8_t id, std::span<const std::uint8_t> key, double now, double roundTrip);

    // Where the queue's lines go.
    void SetLog(std::function<void(const std::string&)> log) { m_queue.log = std::move(log); }
    // The channel starts where the login left it: its login (number 1) received at
    // `loginTime`, the answer (number 1) sent, and the login's own `pings` (numbers noted
    // while it proved itself) received.
    void Open(double loginTime, std::span<const std::uint16_t> pings, double now);

    // How many numbers a login's proof numbered `proof` leaves missing since the login
    // (numbered 1: as if nothing came between) beyond what the owner's socket dropped
    // meanwhile (from `dropsAtLogin` to `socketDrops` in all); jumps of the queue's
    // capacity or more note nothing.
    static std::size_t OwnMissingAtProof(std::uint16_t proof, std::uint64_t dropsAtLogin,
                                         std::uint64_t socketDrops);
    // The owner's socket had dropped `socketDrops` datagrams in all when the player's
    // login came: what is missing at its proof (the first Receive) is judged from then.
    void DropsAtLogin(std::uint64_t socketDrops) { m_socketDrops = socketDrops; }
    // A datagram of the player's whose tag passed, that came when the owner's socket had
    // dropped `socketDrops` datagrams in all: true when it is a repeat. The acknowledgement
    // of its newest datagram lets go of what it acknowledges; one of a number never sent
    // fails the channel.
    bool Receive(const QRXSeriC::MessageHeader& header, double now, std::uint64_t socketDrops = 0);
    // How many of the player's numbers would be missing by its own doing once `header`
    // is received, that came when the socket had dropped `socketDrops` in all.
    std::size_t OwnMissingAfter(const QRXSeriC::MessageHeader& header, std::uint64_t socketDrops) const;

    // Stamps, signs and keeps the message: what goes (null: nothing, the channel failed
    // or is closed).
    template <typename M>
    SharedDatagram Keep(M message, std::span<const std::uint8_t> payload, double now, Kind kind = Kind::Other)
    {
        if (Closed()) return nullptr;
        Stamp(message.header, now);
        return KeepBytes(MessageBytes(message, payload), now, kind);
    }
    // The same of a message's bytes (the header first).
    SharedDatagram KeepMessage(std::vector<std::uint8_t> message, double now, Kind kind = Kind::Other);
    // Whether a relayed position of `bytes` fits the window now.
    bool Room(std::size_t bytes) const { return m_keptBytes + bytes + KeptDatagramOverhead <= m_window; }
    // How many more introductions may be in flight now.
    std::size_t IntroductionRoom() const
    {
        return m_introductionsInFlight < m_introductionWindow ? m_introductionWindow - m_introductionsInFlight
                                                              : 0;
    }
    std::size_t IntroductionsInFlight() const { return m_introductionsInFlight; }

    // The datagram the player asked for since the last resend as asked, when one is due.
    SharedDatagram TakeResend(double now);
    // A datagram that only asks for one of the player's missing numbers (Asking, above),
    // when one is due: none went to it for PromptSeconds while it is heard.
    SharedDatagram Prompt(double now);
    // While the player asks, what else is overdue goes again through `send`.
    void ResendOverdue(double now, const std::function<void(const SharedDatagram&)>& send);
    // The introductions overdue go again through `send`, halving their window.
    void ResendOverdueIntroductions(double now, const std::function<void(const SharedDatagram&)>& send);

    // Why a datagram is late by the player's datagrams read, up to `heard` (what has been
    // read of the player); empty when none is.
    std::string Lagging(double heard, double now) const;
    // The player's pauses and the server's so far (Late, above), as they stand at `now`.
    struct Pauses
    {
        double player = 0.0;
        double server = 0.0;
    };
    Pauses PausesAt(double now) const;
    // Whether what waited for the player since `since` (the pauses as they stood `then`)
    // waited past the lag limit by the player's datagrams read up to `heard` (Late, above).
    bool WaitedPastLimit(double since, Pauses then, double heard) const;
    // When the player's last datagram was read.
    double LastHeard() const { return m_queue.LastReceiveTime(); }

    // ---- What left the owner's socket (Left, above) ----
    // The datagram numbered `sequence`, as it last went (first or again), did not leave
    // the owner's socket at `now`: it waits there for room.
    void NotLeft(std::uint16_t sequence, double now);
    // It left at `now` after all.
    void Left(std::uint16_t sequence, double now);

    // Nothing more is kept or sent (the player goes).
    void Close() { m_closed = true; }
    bool Closed() const { return m_closed || !m_failure.empty(); }
    bool Failed() const { return !m_failure.empty(); }
    // Why the channel failed.
    const std::string& Failure() const { return m_failure; }

    std::size_t KeptBytes() const { return m_keptBytes; }
    std::size_t KeptCount() const { return m_kept.size(); }
    std::size_t MissingCount() const { return m_queue.MissingCount(); }
    std::size_t Window() const { return m_window; }
    double RoundTrip() const { return m_roundTrip; }

private:
    struct Sent
    {
        std::uint16_t sequence = 0;
        Kind kind = Kind::Other;
        // Times sent again in all; of them, those since the waits last started over (as
        // they stood at `waitsFrom`: the overdue rule waits longer each time);
        // the asks counted (MaxResendsOfOne) and when the last of them was.
        int resends = 0;
        int waits = 0;
        std::uint64_t waitsFrom = 0;
        int asked = 0;
        SharedDatagram datagram;
        double time = 0.0;
        double lastSent = 0.0;
        double askCounted = 0.0;
        // The player's pauses in all when it went (what it had paused so far apart).
        double paused = 0.0;
        // A copy of it waits for room in the owner's socket (Left); the server's pauses in
        // all when it first left.
        bool waiting = false;
        double serverPaused = 0.0;
    };

    SharedDatagram KeepBytes(std::vector<std::uint8_t> bytes, double now, Kind kind);
    // Numbers a new datagram and fills what it asks (Ask).
    void Stamp(QRXSeriC::MessageHeader& header, double now);
    // Fills what a datagram that goes now acknowledges and asks for (Asking, above).
    void Ask(QRXSeriC::MessageHeader& header, double now);
    // The player's missing number furthest behind its newest that may be asked for (two
    // places or more behind it, within reach), if any.
    std::optional<std::uint16_t> FurthestAskable() const;
    // `sent` as it goes again: while the channel asks, asking what a new datagram would
    // (ReliableQueue::Ask), signed anew and kept so when that differs from what it
    // asked as it last went; else as it went.
    SharedDatagram Again(Sent& sent, double now);
    // The numbers `header` leaves missing beyond the player's newest so far.
    std::size_t Skipped(const QRXSeriC::MessageHeader& header) const;
    // Of `missing` numbers noted, those the socket's drops explain once a datagram that
    // skips `skipped` numbers came when it had dropped `socketDrops`.
    std::size_t Excused(std::size_t skipped, std::uint64_t socketDrops, std::size_t missing) const;
    void ForgetAcknowledged(double now);
    // The number the player asks for, when it asks and the request is not stale.
    bool Asks(std::uint16_t& wanted) const;
    void Measure(double now);
    // After how long a datagram is overdue (1.5 round trips and a frame), and whether
    // `sent` is: that long since it last went, twice as long at each further resend since
    // the waits last started over, but no longer than half what it has left before it is
    // late (LeftBeforeLate; once overdue at least).
    double OverdueAfter() const;
    // How long the player has sent nothing beyond PauseSeconds, when it has paused since
    // its first datagram after its proof; else negative.
    double PausedBeyond(double now) const;
    bool IsOverdue(const Sent& sent, double overdue, double now) const;
    // What is left at `by` of the time what waited since `since` (the pauses as they stood
    // `then`) may wait before it is late (Late, above); below 0 once it is.
    double LeftBeforeLate(double since, Pauses then, double by) const;
    // `sent` goes again now.
    void WentAgain(Sent& sent, double now);
    // Whether one more may go again as overdue now (AgainPerFrame); its room is taken.
    bool TakeAgainRoom(double now);
    // `sent` goes again as overdue through `send` when the credit and the frame's room
    // allow (both taken); whether it went.
    bool GoAgainOverdue(Sent& sent, double now, const std::function<void(const SharedDatagram&)>& send);
    void Fail(std::string why);
    // The kept datagram numbered `sequence` (null: none is).
    Sent* KeptNumbered(std::uint16_t sequence);
    // The server's pauses in all up to `by`: beyond PauseSeconds, the times datagrams of
    // the player's waited for the owner's socket and none left.
    double ServerPausedAt(double by) const;
    // `datagrams` new or acknowledged earn room to go again as overdue (m_againCredit).
    void EarnAgain(double datagrams);

    std::uint8_t m_id;
    std::vector<std::uint8_t> m_key;
    // The server keeps its own send times (below): none in the queue. What a datagram asks
    // the channel fills itself (Ask).
    ReliableQueue m_queue{ReliableQueue::SendTimes::NotKept};
    // Sent and not acknowledged yet, oldest first, and what they hold.
    std::deque<Sent> m_kept;
    std::size_t m_keptBytes = 0;
    double m_lastResendTime = 0.0;
    // How many times the player was heard again after a pause (the waits start over).
    std::uint64_t m_advances = 0;
    // How many more may go again as overdue, earned by what is new and acknowledged.
    double m_againCredit = AgainPerFrame;
    // Asking: the place of the number asked for (0: none) and since when; when a datagram
    // was last made (stamped, again or a prompt), and a prompt; the furthest
    // acknowledgement told and when the number it acknowledges came; when the player's
    // newest number came. Since when, and with what pauses, the player's missing numbers
    // have been asked for without an answer (none: nothing waits for one).
    std::int64_t m_askPlace = 0;
    double m_askSince = 0.0;
    double m_lastMade = 0.0;
    double m_lastPrompt = -1.0;
    std::uint16_t m_toldAcknowledged = 1;
    double m_toldAt = 0.0;
    double m_newestAt = 0.0;
    // The player's frame as its newest datagrams come.
    double m_frame = ClientFrameSeconds;
    struct AskWait
    {
        double since = 0.0;
        Pauses pauses;
    };
    std::optional<AskWait> m_askWait;
    // Whether a datagram of the player's was read since the channel opened; its pauses in
    // all since (the seconds it sent nothing for beyond PauseSeconds).
    bool m_heard = false;
    double m_paused = 0.0;
    // How many may go again as overdue now, and when that was reckoned.
    double m_againRoom = AgainPerFrame;
    double m_againTime = 0.0;
    // The header of the player's newest datagram read.
    QRXSeriC::MessageHeader m_newest{};
    // The socket's drops when that datagram came (its login's until then); of its numbers
    // missing, those the socket's drops explain, and those noted since its login not yet
    // judged (until its proof).
    std::uint64_t m_socketDrops = 0;
    std::size_t m_excused = 0;
    std::size_t m_unjudged = 0;
    // The number the player asked for in a datagram read since the last resend as asked,
    // and when the last such datagram was read.
    std::uint16_t m_askedFor = 0;
    bool m_asked = false;
    double m_askTime = 0.0;
    double m_roundTrip;
    // The window of relayed positions, the bytes acknowledged since `m_measureStart`, and
    // the last measures (bytes a second), the newest at m_rates[m_rateNext - 1].
    std::size_t m_window = WindowFloor;
    std::size_t m_measured = 0;
    double m_measureStart;
    std::array<double, 8> m_rates{};
    std::size_t m_rateNext = 0;
    std::size_t m_introductionsInFlight = 0;
    std::size_t m_introductionWindow = IntroductionWindow;
    double m_lastWindowCut = 0.0;
    bool m_closed = false;
    std::string m_failure;
    // Datagrams (copies) waiting for the owner's socket; since when none of them left; the
    // server's pauses so far (ServerPausedAt).
    std::size_t m_unsent = 0;
    double m_unsentSince = 0.0;
    double m_serverPaused = 0.0;
};
