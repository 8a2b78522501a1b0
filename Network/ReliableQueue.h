// Light reliability for the game-server datagrams, without retransmission timers:
// each datagram carries its sender's sequence number, how far the sender has
// received without a gap and whether it misses something; the side that is asked
// sends the stored datagram again, at most thirty times a second. The queue also
// watches acknowledgement lag and silence so that a bad link can be given up.
//
// What a datagram asks for (Stamp; Ask for one that goes again): it acknowledges up to
// the missing number chosen (below; mrqlastokseq is the number before it) and asks for it
// (mrqreqresend) when it lies two places or more behind the newest received (one a single
// place behind was probably just overtaken). The asked side answers a request for any
// number it still holds (TakeResend), behind the furthest acknowledgement it was told
// too: that acknowledgement, and the lag timed from it, stay the furthest told.
//   - Asking::FurthestBehind (the client): the missing number furthest behind the newest,
//     in every datagram until it comes, then the next: a round trip each. None missing:
//     the last received header's number is acknowledged.
//   - Asking::InTurn (the stand-in server): the missing numbers in passes, the furthest
//     behind first: each in every datagram until it comes; but once it went asked for in
//     AskHoldDatagrams datagrams and for AskHoldSeconds (what the peer, answering once a
//     ResendInterval at most, answers once), the next missing two places or more behind
//     it, and after the last, the furthest behind again. The losses of a far, lossy link
//     are so made good in parallel, as fast as the peer answers, each about a round trip
//     after it was asked for, and a number passed over, or whose answer was lost, is
//     asked for again in the next pass until it comes. Once every
//     AcknowledgeNewestSeconds meanwhile a datagram acknowledges the newest received
//     number and asks nothing: the peer still holds what is missing, and its lag check
//     times what its new datagrams take. None missing two places or more behind: the
//     newest received number is acknowledged, or the one before a number missing only a
//     place behind.
//
// What is missing (MissingRanges): every number passed over and not received yet, kept
// as ranges of consecutive numbers, until it comes. One that lies Capacity - 1 places
// behind the newest received (a jump of more than Capacity - 2, or a gap never filled)
// is out of reach: the peer may no longer hold it and so late a datagram would be a
// sync error. It is let go and the queue has a sync error ("... missing:N out of reach"):
// a datagram is never lost in silence. A gap of any size, a late
// number that fills one, the count (MissingCount) and either choice of what to ask each
// cost O(log r) of the r ranges; a let-go costs that and one step for each range it ends.
// A datagram adds one range at most (a gap, or a late number that splits one), so each
// range ended was paid for by a datagram of the peer's; and ranges lie a received number
// apart within the Capacity - 2 places behind the newest, so a peer never holds more
// than (Capacity - 1) / 2 of them (8,191 nodes of some 48 bytes, 0.4 MB).
//
//     queue.Stamp(message.header, now);       // before signing a new message
//     queue.Remember(signedDatagram);         // after signing
//     if (queue.CheckReceive(header, now)) return;   // true: drop (a duplicate)
//     if (auto again = queue.TakeResend(now)) Send(*again);   // once a frame
//     if (!queue.CheckConnection(now, 0.0)) GoOffline();      // once a frame
//
// One queue serves one login on one side (the client, or one client at the server);
// a fresh queue replaces it at each login and logout. A side that times its peer's
// acknowledgements itself (the stand-in server) makes its queues with
// SendTimes::NotKept: they then keep no send times, LookupSendTime finds none and
// CheckConnection cannot be used. Main thread only.
#pragma once

#include "Network/GameMessages.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using SharedDatagram = std::shared_ptr<std::vector<std::uint8_t>>;

// a is ahead of b when a - b, as a signed 16-bit number, is positive.
inline bool SequenceAhead(std::uint16_t a, std::uint16_t b)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) > 0;
}

// Sequence numbers missing, as ranges of consecutive numbers (first, length), ordered
// by the wrap-aware comparison (SequenceAhead). That is the order the peer numbered them
// in only while the numbers compared lie less than half the numbers apart: every number
// it holds or is asked about lies within ReliableQueue::Capacity of the others (the
// queue keeps them so).
class MissingNumbers
{
public:
    void Clear();
    std::size_t Count() const { return m_count; }
    // Notes the `length` numbers from `first` on missing; they follow every number noted.
    void AddAfterAll(std::uint16_t first, std::uint16_t length);
    // Removes `seq`: false when it was not missing.
    bool Remove(std::uint16_t seq);
    // Removes every number before `first`.
    void RemoveBefore(std::uint16_t first);
    // The first missing number, if any.
    std::optional<std::uint16_t> First() const;
    // The first missing number at or after `from`, if any.
    std::optional<std::uint16_t> FirstFrom(std::uint16_t from) const;
    // The ranges {first, last}, in order.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> Ranges() const;

private:
    struct Before
    {
        bool operator()(std::uint16_t a, std::uint16_t b) const { return SequenceAhead(b, a); }
    };
    std::map<std::uint16_t, std::uint16_t, Before> m_ranges;
    std::size_t m_count = 0;
};

class ReliableQueue
{
public:
    // Both rings hold this many entries (the datagrams' from the first Remember, the send
    // times' unless they are not kept); it is also the largest gap or lag tolerated.
    static constexpr std::size_t Capacity = 16383;
    static constexpr double ResendInterval = 1.0 / 30.0;
    static constexpr double LagLimitSeconds = 3.0;
    // In turn, how long and in how many datagrams at least a number is asked for before a
    // later one missing is.
    static constexpr double AskHoldSeconds = ResendInterval;
    static constexpr int AskHoldDatagrams = 1;
    // In turn, while numbers are missing, how often a datagram acknowledges the newest
    // received number and asks nothing.
    static constexpr double AcknowledgeNewestSeconds = 0.1;

    // Whether the send time of each stamped datagram is kept (for LookupSendTime and
    // the lag check of CheckConnection).
    enum class SendTimes
    {
        Kept,
        NotKept,
    };
    // What Stamp asks for (above).
    enum class Asking
    {
        FurthestBehind,
        InTurn,
    };
    explicit ReliableQueue(SendTimes sendTimes = SendTimes::Kept, Asking asking = Asking::FurthestBehind);
    // Back to the state of a fresh queue, keeping the rings' storage.
    void Reset();

    // Fills mrqseq, mrqreqresend and mrqlastokseq of an outgoing message.
    void Stamp(QRXSeriC::MessageHeader& header, double now);
    // Fills mrqreqresend and mrqlastokseq alone (Stamp's last step): of a datagram that
    // goes again, made to ask what a new one would.
    void Ask(QRXSeriC::MessageHeader& header, double now);
    // Keeps a signed datagram under the current send counter.
    void Remember(SharedDatagram datagram);
    // For every datagram with a valid tag: true means the datagram is dropped.
    bool CheckReceive(const QRXSeriC::MessageHeader& header, double now);
    std::optional<double> LookupSendTime(std::uint16_t sequence) const;
    // The stored datagram the peer asks for, when one is due.
    SharedDatagram TakeResend(double now);
    // False when the link has failed (each reason logged).
    bool CheckConnection(double now, double timeoutSeconds);

    // The newest stored datagram (the one just sent), or null.
    SharedDatagram Newest() const;

    std::uint8_t ownerId = 0;
    // Where the queue's lines go; empty: the program's log.
    std::function<void(const std::string&)> log;
    std::uint16_t NewestReceived() const { return m_newestReceived; }
    // Where a received number stands in the peer's numbering since this queue began: the
    // 16-bit number unwrapped about the newest received one (the first number, 1, stands
    // at 1). Meant for numbers the queue accepted, which lie within Capacity of the newest:
    // of two of them, the one the peer sent later stands further, however often the
    // numbers wrapped between them.
    std::int64_t PlaceOf(std::uint16_t seq) const;
    std::uint16_t SendCounter() const { return m_sendCounter; }
    std::uint16_t PeerAcknowledged() const { return m_peerAcknowledged; }
    bool SyncError() const { return m_syncError; }
    std::size_t MissingCount() const { return m_missing.Count(); }
    // The missing number furthest behind the newest received, if any.
    std::optional<std::uint16_t> OldestMissing() const { return m_missing.First(); }
    // The first missing number at or after `from` (within Capacity of the newest), if any.
    std::optional<std::uint16_t> MissingFrom(std::uint16_t from) const { return m_missing.FirstFrom(from); }
    // The missing numbers as ranges {first, last}, the furthest behind first (for tests
    // and checks: O(r)).
    std::vector<std::pair<std::uint16_t, std::uint16_t>> MissingRanges() const { return m_missing.Ranges(); }
    const QRXSeriC::MessageHeader& LastReceived() const { return m_lastReceived; }
    double LastReceiveTime() const { return m_lastReceiveTime; }
    double LastSendTime() const { return m_lastSendTime; }

private:
    // Moves the newest received number forward, letting go of gaps left out of reach
    // (a sync error; `header`, the datagram received, is logged).
    void AdvanceNewest(std::uint16_t seq, const QRXSeriC::MessageHeader& header);
    // Numbers from `missing` on are out of reach: logged once, a sync error.
    void OutOfReach(const QRXSeriC::MessageHeader& header, std::uint16_t expected, std::uint16_t missing);
    // The missing number furthest behind the newest received of those at most `within`
    // places behind it, if any.
    std::optional<std::uint16_t> FurthestMissing(std::int64_t within = Capacity - 2) const;
    // How many places `seq` lies behind the newest received (0 to 65535).
    std::uint16_t Behind(std::uint16_t seq) const
    {
        return static_cast<std::uint16_t>(m_newestReceived - seq);
    }
    // Fills mrqlastokseq and mrqreqresend by the in-turn rule.
    void AskInTurn(QRXSeriC::MessageHeader& header, double now);
    template <typename... Args>
    void Log(fmt::format_string<Args...> pattern, Args&&... args);

    template <typename T>
    struct Ring
    {
        std::vector<T> entries;
        std::size_t next = 0;
        std::size_t count = 0;
        void Push(T value)
        {
            entries[next] = std::move(value);
            next = (next + 1) % entries.size();
            count = std::min(count + 1, entries.size());
        }
        // The i-th newest entry (0 the newest).
        const T& FromNewest(std::size_t i) const { return entries[(next + entries.size() - 1 - i) % entries.size()]; }
    };

    Ring<std::pair<std::uint16_t, SharedDatagram>> m_sendHistory;
    Ring<std::pair<std::uint16_t, double>> m_sendTimes;
    std::uint16_t m_newestReceived = 0;
    std::int64_t m_newestPlace = 0;
    std::uint16_t m_sendCounter = 0;
    std::uint16_t m_peerAcknowledged = 0;
    bool m_syncError = false;
    double m_lastSendTime = 0.0;
    double m_lastReceiveTime = 0.0;
    double m_lastResendTime = 0.0;
    QRXSeriC::MessageHeader m_lastReceived;
    // Every missing number lies 1 to Capacity - 2 places behind the newest received.
    MissingNumbers m_missing;
    Asking m_asking;
    // In turn: the place of the number asked for (0: none), since when and in how many
    // datagrams; whether the last datagram stamped asked, and when the asks began or the
    // newest was last acknowledged since.
    std::int64_t m_askPlace = 0;
    double m_askSince = 0.0;
    int m_askDatagrams = 0;
    bool m_asksOn = false;
    double m_acknowledgedNewestAt = 0.0;
};
