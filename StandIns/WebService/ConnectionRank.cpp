#include "StandIns/WebService/ConnectionRank.h"

#include <algorithm>
#include <cmath>

bool GoesBefore(double standing, ConnectionClock::time_point accepted, double otherStanding,
                ConnectionClock::time_point otherAccepted)
{
    const double step = std::floor(standing / RankStep);
    const double otherStep = std::floor(otherStanding / RankStep);
    return step < otherStep || (step == otherStep && accepted < otherAccepted);
}

void ConnectionRank::WaitBegins(double at)
{
    std::lock_guard lock(m_mutex);
    m_standing.WaitBegins(at);
}

void ConnectionRank::WaitEnds(double at)
{
    std::lock_guard lock(m_mutex);
    m_standing.WaitEnds(at);
}

void ConnectionRank::HelloAnswered(double at)
{
    std::lock_guard lock(m_mutex);
    m_answered = m_standing.Waited(at);
}

void ConnectionRank::YoungMovedLocked(double at, double bytes)
{
    if (!m_shaken) return;
    m_youngBytes += bytes;
    m_youngLatest = m_standing.Waited(at);
}

void ConnectionRank::Read(double at, std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    TurnEndsLocked(at);
    const std::size_t before = std::min(bytes, m_unreadCounted);
    m_unreadCounted -= before;
    if (bytes == before) return;
    m_standing.Moved(at, static_cast<double>(bytes - before));
    YoungMovedLocked(at, static_cast<double>(bytes - before));
}

void ConnectionRank::HandshakeSent(double at, std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_handshakeSent += bytes;
    if (m_turnFrom < 0 && !m_turnsOver) m_turnFrom = m_standing.Waited(at);
}

void ConnectionRank::TurnEndsLocked(double at)
{
    // Its first bytes after the handshake answer the handshake's last turn: what the
    // service writes after them (the alert that refuses a renegotiation hello) begins
    // no wait of the handshake's.
    m_turnsOver = m_turnsOver || m_shaken;
    if (m_turnFrom < 0) return;
    // No sooner than a round trip after the service's bytes can the peer's answer come.
    m_turnWaits +=
        std::min(m_standing.Waited(at) - m_turnFrom, m_roundTripKnown ? m_roundTrip : m_unknownRoundTrip);
    m_turnFrom = -1;
}

void ConnectionRank::Shaken()
{
    std::lock_guard lock(m_mutex);
    m_standing.JoinLatest(static_cast<double>(m_handshakeSent - m_handshakeCounted));
    m_handshakeCounted = m_handshakeSent;
    m_shaken = true;
}

bool ConnectionRank::FoundUnread(double at, std::size_t unread)
{
    std::lock_guard lock(m_mutex);
    if (unread <= m_unreadCounted) return false;
    TurnEndsLocked(at);
    std::size_t more = unread - m_unreadCounted;
    m_unreadCounted = unread;
    YoungMovedLocked(at, static_cast<double>(more));
    // During the handshake, they answer what the service sent.
    if (!m_shaken)
    {
        more += m_handshakeSent - m_handshakeCounted;
        m_handshakeCounted = m_handshakeSent;
    }
    m_standing.Moved(at, static_cast<double>(more));
    return true;
}

void ConnectionRank::Taken(double at, std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_standing.Moved(at, static_cast<double>(bytes));
}

void ConnectionRank::SocketSeen(std::uint64_t acked, std::uint32_t leastRoundTripMicroseconds)
{
    // The listening socket hands a connection over once its first bytes have come, so
    // the kernel's first measure (its SYN-ACK answered by the peer's first data) is one
    // round trip and the time the peer waited before its hello: what a round trip is,
    // is only known once the peer has acknowledged bytes of the service's own. From then
    // on the least measured, as later measures take in the time a peer holds back what
    // it answers with.
    const bool measured = leastRoundTripMicroseconds != UINT32_MAX;
    const double roundTrip = measured ? std::clamp(leastRoundTripMicroseconds / 1e6 + RoundTripFloorSeconds,
                                                   RoundTripFloorSeconds, RoundTripMostSeconds)
                                      : RoundTripMostSeconds;
    std::lock_guard lock(m_mutex);
    if (acked > 0 && measured)
    {
        m_roundTrip = roundTrip;
        m_roundTripKnown = true;
    }
    else if (!m_roundTripKnown)
        m_unknownRoundTrip = std::min(m_unknownRoundTrip, roundTrip);
}

double ConnectionRank::RoundTrip() const
{
    std::lock_guard lock(m_mutex);
    return m_roundTrip;
}

bool ConnectionRank::RoundTripKnown() const
{
    std::lock_guard lock(m_mutex);
    return m_roundTripKnown;
}

bool ConnectionRank::AwaitsAnswer(double at) const
{
    std::lock_guard lock(m_mutex);
    return m_answered >= 0 &&
           m_standing.Waited(at) - m_answered < (m_roundTripKnown ? m_roundTrip : m_unknownRoundTrip);
}

double ConnectionRank::RateLocked(double at) const
{
    const double rate = m_standing.At(at, m_roundTrip);
    const double waited = m_standing.Waited(at);
    if (m_youngBytes <= 0 || waited >= StandingWindowSeconds) return rate;
    const double end = std::max(m_youngLatest, waited - m_roundTrip);
    return std::max(rate, std::min(FullSpeedBytesPerSecond,
                                   m_youngBytes / std::max(end - m_turnWaits, LeastSpanSeconds)));
}

double ConnectionRank::Rate(double at) const
{
    std::lock_guard lock(m_mutex);
    return RateLocked(at);
}

std::optional<double> ConnectionRank::BelowFullSpeed(double at) const
{
    std::lock_guard lock(m_mutex);
    if (m_standing.AtFullSpeed(at, m_roundTrip)) return std::nullopt;
    return RateLocked(at);
}

void ConnectionRank::SilentBefore(double seconds)
{
    std::lock_guard lock(m_mutex);
    m_silentBefore = seconds;
}

double ConnectionRank::StalledFor(double at) const
{
    std::lock_guard lock(m_mutex);
    return m_standing.StalledFor(at, m_roundTrip) + (m_standing.AnyMove() ? 0 : m_silentBefore);
}
