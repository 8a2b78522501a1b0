// What a connection is ranked by when places or memory run short, among the connections
// of one address (which address gives way, rank never decides: Places.h): its standing (Standing.h), the
// round trip its peer is given, and whether the service waits for the peer's answer to
// its hello. Its connection tells it
// what the peer moves and when the service waits on it, on the connection's strand;
// the registries read it from any thread.
//
//     ConnectionRank rank;                 // times: seconds since the accept
//     rank.WaitBegins(t0);                 // a read or write on the socket begins
//     rank.Read(t1, 250);                  // the peer's hello
//     rank.WaitEnds(t1);
//     rank.HelloAnswered(t1);              // the service's first write after it
//     rank.HandshakeSent(t1, 900);
//     rank.SocketSeen(acked, leastRoundTripMicroseconds);   // TCP_INFO
//     bool spared = rank.AwaitsAnswer(now);
//     std::optional<double> standing = rank.BelowFullSpeed(now);
//     bool stalled = rank.StalledFor(now) > 0;
//
// Waited: the time a read or write on its socket was under way (seen under the TLS
// layer, MarkedSocket.h); not while the service works on it, lets it wait for memory
// or answers its request.
//
// Moved: the bytes the peer sent (hello, head, body); what the service sent it in the
// handshake, once the peer has answered all of it (the handshake's end: a hello alone
// earns none of the certificates it brings back); and the bytes of a reply its system
// has acknowledged. Bytes found waiting unread in the socket when the connection is
// asked to go count then (with what the service sent in the handshake that they
// answer), and not again as they are read.
//
// The round trip a peer is given: the socket's least measured round trip (TCP_INFO)
// once its peer's system has acknowledged bytes the service sent it, with
// RoundTripFloorSeconds added for the peer's own moment, at most RoundTripMostSeconds
// (a peer that holds back its acknowledgements buys no more). The acknowledgement is
// the peer's system's, not its own: a peer that waits before it answers is measured
// without its wait. Before, with the accept deferred until the peer's first bytes, the
// kernel has measured only how long the peer waited before its hello, which says
// nothing: the floor. The standing's window ends one round trip ago at the latest
// (Standing.h).
//
// Awaiting its answer: the service answered the peer's hello less than a round trip of
// waiting ago (the peer's answer needs that long to come). While its system has
// acknowledged nothing of the answer, the round trip is not known, and what the kernel
// measured before the accept bounds it: its hello came that long after the service's
// SYN-ACK, one round trip and the peer's own wait (the floor added, at most
// RoundTripMostSeconds; the most when the kernel measured nothing). A client 300 ms
// away, its hello sent as it connected, is awaited for its 0.4 s, and one behind a
// satellite link 0.7 s away for its 0.8 s, not judged by the floor before its answer
// can come; one on loopback, its answer acknowledged within microseconds, for the floor
// whenever its hello came; one that acknowledges nothing for the floor when its hello
// came at once, and for at most 0.8 s when it came late. Awaited, it is a newcomer
// (Connection.h), which its address's newcomers' room may spare (Places.h).
//
// Young: in its first StandingWindowSeconds of waiting, a connection whose handshake
// is done stands at least at the rate of what its peer has sent since (head and body)
// over the time since the accept, to the same window's end, less the waits for its
// answers to the service's handshake bytes (a round trip each at most: its answer could
// come no sooner), up to its first bytes after the handshake (what the service writes
// after them, the alert that refuses each renegotiation hello, is no turn of the
// handshake's: a peer that sends such hellos does not have its own pauses between them
// taken off its time): an upload is not ranked below peers that move less by the pause
// between its head and its body's first piece, by having had no time to move yet, nor
// by the round trips of its handshake (a client 300 ms away spends 0.6 s of its first
// second in them). It takes a burst whole: a head of 16,000 bytes sent at once after
// the handshake, then nothing, stands at full speed (the top step) until its first
// second of waiting is over, and at next to nothing after (what the standing says of
// a burst). It is not spared as a connection at full speed is (BelowFullSpeed looks at
// the standing's own window); what it buys for that second is a rank above the others
// of its own address, which give way to each other by rank, for places and for memory
// (which address gives way, rank does not decide: Places.h).
//
// Stalled (StalledFor): its peer has moved nothing (no byte read, none of a reply
// acknowledged by its system) for its allowance, a round trip and StandingWindowSeconds
// of waiting (Standing::StalledFor: it stands at 0): a reply its system does not
// acknowledge, a head or a body that does not come, a handshake that is not answered. An
// honest peer moves well within it: a client stepping once a frame answers each step
// within a round trip and a frame or two, and a link of 2 KiB/s brings a segment of
// 1,448 bytes every 0.7 s. A peer that the kernel handed over with nothing to read once
// it had held it for the first byte's time (Connection.h) has said nothing since its
// connect: that time counts (SilentBefore), and it has stalled as it is accepted. A
// stalled connection goes for a place before any that moves, whatever its address
// (Places.h).
//
// Standings are compared in steps of RankStep, the older connection going first
// between equals (GoesBefore).
//
// Thread-safety: the updates from the connection's strand only; the reads from any
// thread (a mutex of its own).
#pragma once

#include "StandIns/WebService/Standing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

using ConnectionClock = std::chrono::steady_clock;

// Standings are compared in steps of this many bytes a second: below that, what tells
// two apart is how long their handshakes took, not their peers' pace.
inline constexpr double RankStep = FullSpeedBytesPerSecond / 16;

// Whether a connection of `standing` accepted at `accepted` goes before one of
// `otherStanding` accepted at `otherAccepted`: the lower step first, then the older.
bool GoesBefore(double standing, ConnectionClock::time_point accepted, double otherStanding,
                ConnectionClock::time_point otherAccepted);

// What a connection asked to go (for a place or for memory) did.
enum class Asked
{
    Taken,    // closed for the asker
    Gone,     // had gone on its own meanwhile: what it held is being freed all the same
    Declined, // may not be taken (any more), or is to be ranked again first
};

class ConnectionRank
{
public:
    // The service waits on the peer from `at` (a socket operation begins with none
    // under way) until `at` (the last under way ends).
    void WaitBegins(double at);
    void WaitEnds(double at);
    // The service begins to answer the peer's hello at `at`.
    void HelloAnswered(double at);
    // Bytes of the peer's read at `at`.
    void Read(double at, std::size_t bytes);
    // Bytes the service sent in the handshake at `at`, which its peer is to answer; the
    // handshake is done.
    void HandshakeSent(double at, std::size_t bytes);
    void Shaken();
    // `unread` bytes wait in the socket at `at`: whether any are not counted yet (they
    // are now).
    bool FoundUnread(double at, std::size_t unread);
    // Bytes of a reply its peer's system has taken, seen at `at`.
    void Taken(double at, std::uint64_t bytes);
    // What the socket says: the bytes its peer has acknowledged in all, and the least
    // round trip measured (all ones: none).
    void SocketSeen(std::uint64_t acked, std::uint32_t leastRoundTripMicroseconds);

    double RoundTrip() const;
    // Whether the round trip has been measured (the peer's system has acknowledged
    // bytes the service sent it).
    bool RoundTripKnown() const;
    bool AwaitsAnswer(double at) const;
    // The standing at `at`.
    double Rate(double at) const;
    // The standing at `at`, or nothing when it holds full speed (over a round trip).
    std::optional<double> BelowFullSpeed(double at) const;
    // Its peer said nothing for `seconds` before the accept (the kernel held it): they
    // count toward its stall until it moves.
    void SilentBefore(double seconds);
    // How long its peer has been stalled at `at` (Standing::StalledFor over the round trip
    // it is given, and the silence before the accept); 0 or below while it has not.
    double StalledFor(double at) const;

private:
    double RateLocked(double at) const;
    // The peer moves at `at`: the service's turn it answers is over.
    void TurnEndsLocked(double at);
    // The peer's bytes after the handshake, seen at `at` (the young rate).
    void YoungMovedLocked(double at, double bytes);

    mutable std::mutex m_mutex;
    Standing m_standing;
    double m_roundTrip = RoundTripFloorSeconds;
    bool m_roundTripKnown = false;
    // The round trip while it is not known: as long as the kernel's measure before the
    // accept allows.
    double m_unknownRoundTrip = RoundTripMostSeconds;
    double m_answered = -1; // waited when the service answered its hello; below 0: not yet
    // What its peer has moved since the handshake, and the time waited at its latest move.
    double m_youngBytes = 0;
    double m_youngLatest = 0;
    // Bytes its socket held unread when it was last asked to go, counted then and not
    // again as they are read.
    std::size_t m_unreadCounted = 0;
    // What the service has sent in the handshake, how much of it has been counted, and
    // whether the handshake is done.
    std::size_t m_handshakeSent = 0;
    std::size_t m_handshakeCounted = 0;
    bool m_shaken = false;
    // The time waited when the service sent handshake bytes its peer has not answered
    // yet (below 0: none), and the waits for such answers so far, each a round trip at
    // most (the young rate).
    double m_turnFrom = -1;
    double m_turnWaits = 0;
    // Its peer has sent bytes since the handshake was done: no turn begins any more.
    bool m_turnsOver = false;
    // The silence of its peer before the accept.
    double m_silentBefore = 0;
};
