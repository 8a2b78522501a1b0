/*
 * Measures a peer's rate on a clock that runs only between WaitBegins and WaitEnds. Each move is
 * spread as a capped rate over the waited time since the move before it, into a ring of short
 * slots; At sums the slots under its window and divides by the window's span. Bytes that join a
 * move later only raise the rate already spread.
 */
#include "StandIns/WebService/Standing.h"

#include <algorithm>
#include <cmath>

void Standing::WaitBegins(double now)
{
    // A begin during a wait keeps the earlier start, so no time is lost or counted twice.
    if (m_since < 0) m_since = now;
}

void Standing::WaitEnds(double now)
{
    if (m_since < 0) return;
    m_waited += std::max(0.0, now - m_since);
    m_since = -1;
}

double Standing::Waited(double now) const
{
    return m_since < 0 ? m_waited : m_waited + std::max(0.0, now - m_since);
}

void Standing::Moved(double now, double bytes)
{
    if (bytes <= 0) return;
    const double at = Waited(now);
    if (at <= m_latest)
    {
        // No time has been waited since the latest move: the same move.
        JoinLatest(bytes);
        return;
    }
    m_latestFrom = m_latest;
    m_latest = at;
    m_latestBytes = bytes;
    // 1400 bytes after 0.05 s would be 28000 a second: capped at 16384, they count as about 819.
    m_latestRate = std::min(FullSpeedBytesPerSecond, bytes / (at - m_latestFrom));
    Spread(m_latestFrom, m_latest, m_latestRate);
}

void Standing::JoinLatest(double bytes)
{
    // Before any time has been waited both ends are 0: there is no span to divide by, and the
    // bytes count for nothing.
    if (bytes <= 0 || m_latest <= m_latestFrom) return;
    m_latestBytes += bytes;
    const double rate = std::min(FullSpeedBytesPerSecond, m_latestBytes / (m_latest - m_latestFrom));
    // Only the increase is spread, as the slots hold the old rate already: 100 bytes over 0.1 s
    // joined by 200 go from 1000 to 3000, adding 2000. At the cap nothing is added.
    Spread(m_latestFrom, m_latest, rate - m_latestRate);
    m_latestRate = rate;
}

void Standing::Spread(double from, double to, double rate)
{
    if (rate <= 0) return;
    // No window that is still to come reaches further back than this.
    from = std::max(from, to - StandingWindowSeconds - SlotSeconds);
    if (to <= from) return;
    const auto last = static_cast<std::int64_t>(std::floor(to / SlotSeconds));
    for (auto n = static_cast<std::int64_t>(std::floor(from / SlotSeconds)); n <= last; ++n)
    {
        const double begin = static_cast<double>(n) * SlotSeconds;
        const double overlap = std::min(to, begin + SlotSeconds) - std::max(from, begin);
        if (overlap <= 0) continue;
        Slot& slot = m_slots[static_cast<std::size_t>(n % static_cast<std::int64_t>(m_slots.size()))];
        // The ring's place still holds an earlier lap's slot: it starts again from 0.
        if (slot.index != n)
        {
            slot.index = n;
            slot.bytes = 0;
        }
        slot.bytes += rate * overlap;
    }
}

double Standing::WindowEnd(double now, double roundTrip) const
{
    return std::max(m_latest, Waited(now) - roundTrip);
}

double Standing::At(double now, double roundTrip) const
{
    const double end = WindowEnd(now, roundTrip);
    if (end <= 0) return 0;
    const double begin = std::max(0.0, end - StandingWindowSeconds);
    // Bytes seen in a connection's first moments are no rate.
    const double span = std::max(end - begin, LeastSpanSeconds);
    const auto first = static_cast<std::int64_t>(std::floor(begin / SlotSeconds));
    const auto last = static_cast<std::int64_t>(std::floor(end / SlotSeconds));
    double bytes = 0;
    for (auto n = first; n <= last; ++n)
    {
        const Slot& slot = m_slots[static_cast<std::size_t>(n % static_cast<std::int64_t>(m_slots.size()))];
        // Never filled, or left from an earlier lap: nothing moved in this slot's time.
        if (slot.index != n) continue;
        // Nothing is counted past the latest move, so the last slot counts whole; the
        // first, where the window begins inside it, for the part within.
        const double slotBegin = static_cast<double>(n) * SlotSeconds;
        // A window that begins a quarter into its first slot takes 0.75 of that slot's bytes.
        const double share = n == first && n != last ? (slotBegin + SlotSeconds - begin) / SlotSeconds : 1.0;
        bytes += slot.bytes * share;
    }
    return std::min(FullSpeedBytesPerSecond, bytes / span);
}

bool Standing::AtFullSpeed(double now, double roundTrip) const
{
    // The margin keeps rounding in the slots' sums from denying full speed to a peer at the cap.
    return WindowEnd(now, roundTrip) >= roundTrip && At(now, roundTrip) >= FullSpeedBytesPerSecond * 0.999;
}
