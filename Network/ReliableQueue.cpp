#include "Network/ReliableQueue.h"

#include "Core/Log.h"

#include <algorithm>

namespace
{
int SignedDistance(std::uint16_t a, std::uint16_t b)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

constexpr double Percent(int distance)
{
    return distance * 100.0 / static_cast<double>(ReliableQueue::Capacity);
}
} // namespace

void MissingNumbers::Clear()
{
    m_ranges.clear();
    m_count = 0;
}

void MissingNumbers::AddAfterAll(std::uint16_t first, std::uint16_t length)
{
    if (length == 0) return;
    m_ranges.emplace_hint(m_ranges.end(), first, length);
    m_count += length;
}

bool MissingNumbers::Remove(std::uint16_t seq)
{
    auto range = m_ranges.upper_bound(seq);
    if (range == m_ranges.begin()) return false;
    --range;
    const auto [first, length] = *range;
    // seq is at or after the range's first number: its offset into it is small.
    const auto offset = static_cast<std::uint16_t>(seq - first);
    if (offset >= length) return false;
    --m_count;
    const auto next = std::next(range);
    if (offset == 0)
    {
        // The first number: the range starts one later (a key is changed by a new node).
        m_ranges.erase(range);
        if (length > 1)
            m_ranges.emplace_hint(next, static_cast<std::uint16_t>(first + 1),
                                  static_cast<std::uint16_t>(length - 1));
        return true;
    }
    range->second = offset;
    if (offset + 1 < length)
        m_ranges.emplace_hint(next, static_cast<std::uint16_t>(seq + 1),
                              static_cast<std::uint16_t>(length - offset - 1));
    return true;
}

void MissingNumbers::RemoveBefore(std::uint16_t first)
{
    while (!m_ranges.empty())
    {
        const auto range = m_ranges.begin();
        const auto [start, length] = *range;
        if (!SequenceAhead(first, start)) return;
        const auto behind = static_cast<std::uint16_t>(first - start);
        m_ranges.erase(range);
        if (behind < length)
        {
            // Partly before: what follows `first` stays.
            m_count -= behind;
            m_ranges.emplace_hint(m_ranges.begin(), first, static_cast<std::uint16_t>(length - behind));
            return;
        }
        m_count -= length;
    }
}

std::optional<std::uint16_t> MissingNumbers::First() const
{
    if (m_ranges.empty()) return std::nullopt;
    return m_ranges.begin()->first;
}

std::optional<std::uint16_t> MissingNumbers::FirstFrom(std::uint16_t from) const
{
    auto range = m_ranges.upper_bound(from);
    if (range != m_ranges.begin())
    {
        const auto& [first, length] = *std::prev(range);
        if (static_cast<std::uint16_t>(from - first) < length) return from;
    }
    if (range == m_ranges.end()) return std::nullopt;
    return range->first;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> MissingNumbers::Ranges() const
{
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
    ranges.reserve(m_ranges.size());
    for (const auto& [first, length] : m_ranges)
        ranges.emplace_back(first, static_cast<std::uint16_t>(first + length - 1));
    return ranges;
}

template <typename... Args>
void ReliableQueue::Log(fmt::format_string<Args...> pattern, Args&&... args)
{
    if (log)
        log(fmt::format(pattern, std::forward<Args>(args)...));
    else
        LogLine(pattern, std::forward<Args>(args)...);
}

ReliableQueue::ReliableQueue(SendTimes sendTimes, Asking asking) : m_asking(asking)
{
    // The datagram ring is made by the first Remember: a side that keeps its sent
    // datagrams itself (the stand-in server) never pays for it, nor for send times it
    // never reads.
    if (sendTimes == SendTimes::Kept) m_sendTimes.entries.resize(Capacity);
}

void ReliableQueue::Reset()
{
    std::fill(m_sendHistory.entries.begin(), m_sendHistory.entries.end(), std::pair<std::uint16_t, SharedDatagram>{});
    std::fill(m_sendTimes.entries.begin(), m_sendTimes.entries.end(), std::pair<std::uint16_t, double>{});
    m_sendHistory.next = m_sendHistory.count = m_sendTimes.next = m_sendTimes.count = 0;
    m_newestReceived = m_sendCounter = m_peerAcknowledged = 0;
    m_newestPlace = 0;
    m_syncError = false;
    m_lastSendTime = m_lastReceiveTime = m_lastResendTime = 0.0;
    m_lastReceived = {};
    m_missing.Clear();
    m_askPlace = 0;
    m_askSince = m_acknowledgedNewestAt = 0.0;
    m_asksOn = false;
    m_askDatagrams = 0;
}

void ReliableQueue::Stamp(QRXSeriC::MessageHeader& header, double now)
{
    m_lastSendTime = now;
    header.mrqseq = ++m_sendCounter;
    if (!m_sendTimes.entries.empty()) m_sendTimes.Push({m_sendCounter, now});
    Ask(header, now);
}

void ReliableQueue::Ask(QRXSeriC::MessageHeader& header, double now)
{
    header.mrqreqresend = 0;
    if (m_asking == Asking::InTurn)
    {
        AskInTurn(header, now);
        return;
    }
    const std::optional<std::uint16_t> furthest = FurthestMissing();
    if (!furthest)
    {
        header.mrqlastokseq = m_lastReceived.mrqseq;
        return;
    }
    // One only a single place behind was probably just overtaken: not asked for yet.
    header.mrqlastokseq = static_cast<std::uint16_t>(*furthest - 1);
    header.mrqreqresend = Behind(*furthest) >= 2 ? 1 : 0;
}

void ReliableQueue::AskInTurn(QRXSeriC::MessageHeader& header, double now)
{
    const std::optional<std::uint16_t> furthest = FurthestMissing();
    // None missing two places or more behind (the furthest is furthest behind).
    if (!furthest || Behind(*furthest) < 2)
    {
        header.mrqlastokseq = furthest ? static_cast<std::uint16_t>(*furthest - 1) : m_newestReceived;
        m_asksOn = false;
        return;
    }
    // Now and then while it asks on, the newest received is acknowledged, asking nothing:
    // the peer still holds what is missing and answers it when asked, and its lag, timed
    // from the furthest acknowledgement told, stays the time its new datagrams take.
    if (!m_asksOn)
    {
        m_asksOn = true;
        m_acknowledgedNewestAt = now;
    }
    else if (now - m_acknowledgedNewestAt >= AcknowledgeNewestSeconds)
    {
        m_acknowledgedNewestAt = now;
        header.mrqlastokseq = m_newestReceived;
        return;
    }
    // The number asked for so far, while it is missing and within reach.
    std::optional<std::uint16_t> asked;
    const std::int64_t askedBehind = m_newestPlace - m_askPlace;
    if (m_askPlace != 0 && askedBehind >= 2 && askedBehind <= static_cast<std::int64_t>(Capacity) - 2)
    {
        const auto number = static_cast<std::uint16_t>(m_newestReceived - askedBehind);
        if (m_missing.FirstFrom(number) == number) asked = number;
    }
    std::uint16_t ask = 0;
    if (asked && !(now - m_askSince >= AskHoldSeconds && m_askDatagrams >= AskHoldDatagrams))
        ask = *asked;
    else
    {
        // The next missing two places or more behind after where the pass stands; past the
        // last, the furthest behind again.
        std::optional<std::uint16_t> next;
        if (m_askPlace != 0 && askedBehind >= 2 && askedBehind <= static_cast<std::int64_t>(Capacity) - 2)
            next = FurthestMissing(askedBehind - 1);
        ask = next && Behind(*next) >= 2 ? *next : *furthest;
        if (!asked || ask != *asked)
        {
            m_askPlace = PlaceOf(ask);
            m_askSince = now;
            m_askDatagrams = 0;
        }
    }
    ++m_askDatagrams;
    header.mrqreqresend = 1;
    header.mrqlastokseq = static_cast<std::uint16_t>(ask - 1);
}

std::optional<std::uint16_t> ReliableQueue::FurthestMissing(std::int64_t within) const
{
    within = std::min<std::int64_t>(within, Capacity - 2);
    if (within < 1) return std::nullopt;
    // Every missing number lies behind the newest: the first at or after the place
    // `within` behind it is the furthest within reach.
    return m_missing.FirstFrom(static_cast<std::uint16_t>(m_newestReceived - within));
}

void ReliableQueue::Remember(SharedDatagram datagram)
{
    if (m_sendHistory.entries.empty()) m_sendHistory.entries.resize(Capacity);
    m_sendHistory.Push({m_sendCounter, std::move(datagram)});
}

bool ReliableQueue::CheckReceive(const QRXSeriC::MessageHeader& header, double now)
{
    m_lastReceiveTime = now;
    m_lastReceived = header;
    const std::uint16_t lastOk = header.mrqlastokseq;
    const std::uint16_t seq = header.mrqseq;
    if (SequenceAhead(lastOk, m_peerAcknowledged)) m_peerAcknowledged = lastOk;

    const std::uint16_t expected = static_cast<std::uint16_t>(m_newestReceived + 1);
    if (seq == expected)
    {
        AdvanceNewest(seq, header);
        return false;
    }
    const int d = SignedDistance(seq, expected);
    if (d > 0)
    {
        if (static_cast<std::size_t>(d) < Capacity)
        {
            // The d numbers from expected up to seq - 1 are missing: noted are those
            // within reach of the new newest; beyond a jump of Capacity - 2, the first are
            // out of reach.
            AdvanceNewest(seq, header);
            const auto kept =
                static_cast<std::uint16_t>(std::min<std::size_t>(static_cast<std::size_t>(d), Capacity - 2));
            if (kept < d) OutOfReach(header, expected, expected);
            m_missing.AddAfterAll(static_cast<std::uint16_t>(seq - kept), kept);
            return false;
        }
        Log("E: pid:{} mrq recv sync error mh:{} expseq:{} aheadby:{}({:.1f}%)", ownerId, FormatHeaderBrief(header),
                expected, d, Percent(d));
        m_syncError = true;
        return false;
    }
    const int behind = -d;
    if (static_cast<std::size_t>(behind) < Capacity)
    {
        // A late datagram fills its gap; any other older number is a repeat.
        return !m_missing.Remove(seq);
    }
    Log("E: pid:{} mrq recv sync error mh:{} expseq:{} behindby:{}({:.1f}%)", ownerId, FormatHeaderBrief(header),
            expected, behind, Percent(behind));
    m_syncError = true;
    return false;
}

void ReliableQueue::AdvanceNewest(std::uint16_t seq, const QRXSeriC::MessageHeader& header)
{
    // A number Capacity - 1 or more behind the newest can no longer come: it lies
    // Capacity or more behind the next expected, so late a datagram is a sync error, and
    // the peer may no longer hold it. Left noted, it would come round again once the
    // numbers wrap: it is let go, and lost.
    const auto expected = static_cast<std::uint16_t>(m_newestReceived + 1);
    const std::optional<std::uint16_t> first = m_missing.First();
    const std::size_t missing = m_missing.Count();
    m_newestPlace += SignedDistance(seq, m_newestReceived);
    m_newestReceived = seq;
    m_missing.RemoveBefore(static_cast<std::uint16_t>(seq - (Capacity - 2)));
    if (m_missing.Count() < missing) OutOfReach(header, expected, *first);
}

void ReliableQueue::OutOfReach(const QRXSeriC::MessageHeader& header, std::uint16_t expected,
                               std::uint16_t missing)
{
    if (!m_syncError)
        Log("E: pid:{} mrq recv sync error mh:{} expseq:{} missing:{} out of reach", ownerId,
            FormatHeaderBrief(header), expected, missing);
    m_syncError = true;
}

std::int64_t ReliableQueue::PlaceOf(std::uint16_t seq) const
{
    return m_newestPlace + SignedDistance(seq, m_newestReceived);
}

std::optional<double> ReliableQueue::LookupSendTime(std::uint16_t sequence) const
{
    for (std::size_t i = 0; i < m_sendTimes.count; ++i)
    {
        const auto& [number, time] = m_sendTimes.FromNewest(i);
        if (number == sequence) return time;
    }
    return std::nullopt;
}

SharedDatagram ReliableQueue::TakeResend(double now)
{
    if (!m_lastReceived.mrqreqresend || m_syncError) return nullptr;
    // Answered behind the furthest acknowledgement told too: the peer may come back to a
    // number it passed over (Asking::InTurn).
    const std::uint16_t wanted = static_cast<std::uint16_t>(m_lastReceived.mrqlastokseq + 1);
    if (now - m_lastResendTime <= ResendInterval) return nullptr;
    for (std::size_t i = 0; i < m_sendHistory.count; ++i)
    {
        const auto& [number, datagram] = m_sendHistory.FromNewest(i);
        if (number == wanted)
        {
            m_lastResendTime = now;
            return datagram;
        }
    }
    const int behind = SignedDistance(m_sendCounter, wanted);
    Log("E: pid:{} mrq resend failed missingremseq:{} behindby:{}({:.1f}%) sendHistory:{}", ownerId, wanted, behind,
            Percent(behind), "[]");
    m_syncError = true;
    return nullptr;
}

bool ReliableQueue::CheckConnection(double now, double timeoutSeconds)
{
    bool ok = true;
    if (const auto sent = LookupSendTime(m_peerAcknowledged))
    {
        const double lag = now - *sent;
        if (lag > LagLimitSeconds)
        {
            Log("W: pid:{} connection lag:{:.1f}s exceeds:{}s, closing connection", ownerId, lag, 3);
            ok = false;
        }
    }
    else
    {
        Log("E: pid:{} error finding sendTimstamp for:{}, closing connection", ownerId, m_peerAcknowledged);
        ok = false;
    }
    if (m_syncError)
    {
        Log("E: pid:{} mrq sync error, closing connection", ownerId);
        ok = false;
    }
    const double silence = now - m_lastReceiveTime;
    if (silence > timeoutSeconds + LagLimitSeconds)
    {
        Log("{}: pid:{} connection lost, no contact for {:.0f}s", "I", ownerId, silence);
        ok = false;
    }
    return ok;
}

SharedDatagram ReliableQueue::Newest() const
{
    return m_sendHistory.count ? m_sendHistory.FromNewest(0).second : nullptr;
}
