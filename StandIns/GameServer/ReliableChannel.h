// One player's reliable channel at the game server: what goes to the player is numbered,
// signed and kept until it acknowledges it, sent again when it asks or once overdue, and
// paced by what it acknowledges. The channel speaks the client's queue (ReliableQueue):
// the client acknowledges how far it has received without a gap (mrqlastokseq) and, while
// it misses one, asks for the first it misses (mrqreqresend) with each datagram it sends.
//
//     ReliableChannel channel(id, key, now, roundTrip);
//     channel.Open(loginTime, pingsNoted, now);               // after the login's proof
//     bool repeat = channel.Receive(header, now);             // each datagram it sent
//     SharedDatagram d = channel.Keep(message, payload, now); // stamped, signed, kept
//     if (channel.Room(bytes)) ...                            // a relayed position fits
//     if (SharedDatagram again = channel.TakeResend(now)) Send(again);
//     channel.ResendOverdue(now, send);
//     if (channel.Failed()) Drop(channel.Failure());
//
// Its rules:
//   - Kept: each datagram sent is kept until acknowledged. What the kept datagrams hold
//     (their bytes and KeptDatagramOverhead each) may not pass MaxUnacknowledgedBytes: the
//     channel fails ("N bytes in M datagrams not acknowledged"). An acknowledgement of a
//     number never sent fails it too.
//   - Acknowledged: a datagram acknowledged is let go; the round trip is measured on those
//     sent once (smoothed, 2 ms to 1 s).
//   - Asked: the datagram the player asks for goes again, at most every ResendInterval; a
//     request carried by an older datagram that came late (behind what was acknowledged
//     since) asks for nothing. One asked for more than MaxResendsOfOne times fails the
//     channel.
//   - Overdue: while the player asks (a request that is not stale), every other datagram
//     not acknowledged 1.5 round trips and a frame after it went goes again unasked, and
//     waits twice as long at each further resend: a slow lossy link's losses are made good
//     in about a round trip each, in parallel. These resends are not the player asking.
//     A player that asks nothing is sent nothing again: one only slow to acknowledge is
//     judged by the lag limit (Lagging: 3 s by what has been read of it).
//   - Window: what it may be sent of relayed positions. They go only while the kept bytes
//     and theirs stay within the window: what the player acknowledges a second (the most
//     of the measures of the last second or so, each over two round trips and 0.1 s at
//     least) times WindowGain round trips and a frame, or times WindowStallSeconds (a
//     client that stalls a moment reads the rest from its buffer), whichever is more,
//     from WindowFloor to WindowCap. Measured on what it acknowledges, the window follows
//     what its link carries: on a link slower than what is sent, it holds what the link
//     carries in WindowStallSeconds and a few round trips, and no more waits on the way.
//     The cap leaves a quarter of the bound to what cannot wait (spawns, kills, logouts,
//     answers to its own datagrams): a player is never dropped for positions the server
//     chose to send it. What the window holds back is the relaying's to thin.
//   - Introductions: the spawns that tell a newcomer of the others go IntroductionWindow in
//     flight at most and at first; the window halves (once a round trip, to
//     MinIntroductionWindow) when one is overdue, which goes again, and grows by one for
//     each acknowledged.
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
// The client reads and acknowledges once a frame.
inline constexpr double ClientFrameSeconds = 1.0 / 60.0;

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

    // A datagram of the player's whose tag passed: true when it is a repeat. Its
    // acknowledgement lets go of what it acknowledges; one of a number never sent fails
    // the channel.
    bool Receive(const QRXSeriC::MessageHeader& header, double now);
    // How many of the player's numbers would be missing once `header` is received.
    std::size_t MissingAfter(const QRXSeriC::MessageHeader& header) const;

    // Stamps, signs and keeps the message: what goes (null: nothing, the channel failed
    // or is closed).
    template <typename M>
    SharedDatagram Keep(M message, std::span<const std::uint8_t> payload, double now, Kind kind = Kind::Other)
    {
        if (Closed()) return nullptr;
        m_queue.Stamp(message.header, now);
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

    // The datagram the player asks for, when one is due.
    SharedDatagram TakeResend(double now);
    // While the player asks, what else is overdue goes again through `send`.
    void ResendOverdue(double now, const std::function<void(const SharedDatagram&)>& send);
    // The introductions overdue go again through `send`, halving their window.
    void ResendOverdueIntroductions(double now, const std::function<void(const SharedDatagram&)>& send);

    // Why a datagram waits past the lag limit by `heard` (what has been read of the
    // player); empty when none does.
    std::string Lagging(double heard, double now) const;
    // When the player was last heard.
    double LastHeard() const { return m_queue.LastReceiveTime(); }

    // Nothing more is kept or sent (the player goes).
    void Close() { m_closed = true; }
    bool Closed() const { return m_closed || !m_failure.empty(); }
    bool Failed() const { return !m_failure.empty(); }
    // Why the channel failed.
    const std::string& Failure() const { return m_failure; }

    std::size_t KeptBytes() const { return m_keptBytes; }
    std::size_t KeptCount() const { return m_kept.size(); }
    std::size_t MissingCount() const { return m_queue.Missing().size(); }
    std::size_t Window() const { return m_window; }
    double RoundTrip() const { return m_roundTrip; }

private:
    struct Sent
    {
        std::uint16_t sequence = 0;
        Kind kind = Kind::Other;
        // Times sent again: in all (the overdue rule waits longer each time), and as asked.
        int resends = 0;
        int asked = 0;
        SharedDatagram datagram;
        double time = 0.0;
        double lastSent = 0.0;
    };

    SharedDatagram KeepBytes(std::vector<std::uint8_t> bytes, double now, Kind kind);
    void ForgetAcknowledged(double now);
    // The number the player asks for, when it asks and the request is not stale.
    bool Asks(std::uint16_t& wanted) const;
    void Measure(double now);
    // After how long a datagram is overdue (1.5 round trips and a frame), and whether
    // `sent` is: that long since it last went, twice as long at each further resend.
    double OverdueAfter() const;
    static bool IsOverdue(const Sent& sent, double overdue, double now);
    void Fail(std::string why);

    std::uint8_t m_id;
    std::vector<std::uint8_t> m_key;
    // The server keeps its own send times (below): none in the queue.
    ReliableQueue m_queue{ReliableQueue::SendTimes::NotKept};
    // Sent and not acknowledged yet, oldest first, and what they hold.
    std::deque<Sent> m_kept;
    std::size_t m_keptBytes = 0;
    double m_lastResendTime = 0.0;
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
};
