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
    m_missing.clear();
    m_toldPlace = m_askPlace = 0;
    m_askSince = 0.0;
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
    // The peer answers no request at or behind the furthest acknowledgement it was told.
    const std::int64_t toldBehind = m_newestPlace - m_toldPlace;
    std::optional<std::uint16_t> ask = FurthestMissing(toldBehind - 1);
    std::uint16_t lastOk = m_newestReceived;
    if (ask && Behind(*ask) >= 2)
    {
        bool next = PlaceOf(*ask) != m_askPlace;
        if (!next && now - m_askSince >= AskHoldSeconds && m_askDatagrams >= AskHoldDatagrams)
        {
            // Held long enough: on to the next number missing, if one is (for long enough).
            const std::optional<std::uint16_t> later = FurthestMissing(Behind(*ask) - 1);
            if (later && Behind(*later) >= 2)
            {
                ask = later;
                next = true;
            }
        }
        if (next)
        {
            m_askPlace = PlaceOf(*ask);
            m_askSince = now;
            m_askDatagrams = 0;
        }
        ++m_askDatagrams;
        header.mrqreqresend = 1;
        lastOk = static_cast<std::uint16_t>(*ask - 1);
    }
    else if (ask)
    {
        lastOk = static_cast<std::uint16_t>(*ask - 1);
    }
    header.mrqlastokseq = lastOk;
    m_toldPlace = std::max(m_toldPlace, PlaceOf(lastOk));
}

std::optional<std::uint16_t> ReliableQueue::FurthestMissing(std::int64_t within) const
{
    within = std::min<std::int64_t>(within, Capacity - 1);
    if (m_missing.empty() || within < 1) return std::nullopt;
    // Those within reach lie from `first` up to the newest, maybe across the wrap: the
    // furthest of them is the first at or after `first`, going round from the top.
    const auto first = static_cast<std::uint16_t>(m_newestReceived - within);
    auto found = m_missing.lower_bound(first);
    if (found == m_missing.end()) found = m_missing.begin();
    const std::uint16_t behind = Behind(*found);
    if (behind == 0 || behind > within) return std::nullopt;
    return *found;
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
        AdvanceNewest(seq);
        return false;
    }
    const int d = SignedDistance(seq, expected);
    if (d > 0)
    {
        if (static_cast<std::size_t>(d) < Capacity)
        {
            for (std::uint16_t s = expected; s != seq; ++s)
                m_missing.insert(s);
            AdvanceNewest(seq);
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
        return m_missing.erase(seq) == 0;
    }
    Log("E: pid:{} mrq recv sync error mh:{} expseq:{} behindby:{}({:.1f}%)", ownerId, FormatHeaderBrief(header),
            expected, behind, Percent(behind));
    m_syncError = true;
    return false;
}

void ReliableQueue::AdvanceNewest(std::uint16_t seq)
{
    // A gap that falls Capacity or more behind can no longer be filled (so late a
    // datagram is a sync error). Left in the set, it would come round again once the
    // numbers wrap: taken for a gap when its number arrives anew, and asked for
    // although the peer no longer holds it. Each step forward passes one such number.
    for (std::uint16_t s = static_cast<std::uint16_t>(m_newestReceived + 1); s != static_cast<std::uint16_t>(seq + 1);
         ++s)
        m_missing.erase(static_cast<std::uint16_t>(s - Capacity));
    m_newestPlace += SignedDistance(seq, m_newestReceived);
    m_newestReceived = seq;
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
    const std::uint16_t wanted = static_cast<std::uint16_t>(m_lastReceived.mrqlastokseq + 1);
    // A request carried by a reordered, older datagram asks for what came since.
    if (!SequenceAhead(wanted, m_peerAcknowledged)) return nullptr;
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
