/*
 * Holds datagrams in two fixed rings and hands them to the caller's handler against a time credit.
 * Push copies a datagram in, over a drawn one when its ring is full; Run tops up the credit, then
 * charges it with what each handling took.
 */
#include "StandIns/GameServer/LoginWork.h"

#include <algorithm>

LoginWork::LoginWork(std::function<double()> clock) : m_clock(std::move(clock))
{
    std::random_device seed;
    m_draw.seed((std::uint64_t{seed()} << 32) | seed());
}

bool LoginWork::Push(Kind kind, const Endpoint& from, std::span<const std::uint8_t> datagram)
{
    if (datagram.size() > SlotBytes)
    {
        ++m_shed;
        return false;
    }
    Queue& queue = m_queues[static_cast<std::size_t>(kind)];
    std::size_t at = queue.count;
    const bool full = queue.count == queue.slots.size();
    if (full)
    {
        // One of those waiting and this one goes, drawn: each datagram has its own chance.
        at = std::uniform_int_distribution<std::size_t>(0, queue.count)(m_draw);
        ++m_shed;
        if (at == queue.count) return false;
    }
    else
        ++queue.count;
    // With room left this is the first free slot: head 4090 and count 10 give slot 4. When full,
    // the newcomer inherits the turn of the one it replaces.
    Slot& slot = queue.slots[(queue.head + at) % queue.slots.size()];
    slot.from = from;
    slot.size = static_cast<std::uint16_t>(datagram.size());
    std::copy(datagram.begin(), datagram.end(), slot.bytes.begin());
    return !full;
}

void LoginWork::Refill(double now)
{
    // The first call only notes the time, as the credit starts full. After that, 10 ms add 7.5 ms.
    if (m_refilled >= 0)
        m_credit = std::min(LoginWorkBurst, m_credit + LoginWorkShare * std::max(0.0, now - m_refilled));
    m_refilled = now;
}

bool LoginWork::Run(const Handle& handle)
{
    double now = m_clock();
    Refill(now);
    const double until = now + LoginWorkSlice;
    // The last datagram may overdraw: 1 ms of credit less 3 ms of handling leaves -2 ms, earned
    // back in about 2.7 ms.
    while (m_credit > 0 && Waiting() > 0)
    {
        if (now >= until) return true;
        // In turn while both kinds wait: neither starves the other.
        if (m_queues[m_turn].count == 0) m_turn = 1 - m_turn;
        Queue& queue = m_queues[m_turn];
        m_turn = 1 - m_turn;
        // Taken off first: nothing is pushed while it is handled.
        const Slot& slot = queue.slots[queue.head];
        queue.head = (queue.head + 1) % queue.slots.size();
        --queue.count;
        handle(slot.from, std::span(slot.bytes.data(), slot.size));
        const double after = m_clock();
        m_credit -= after - now;
        m_spent += after - now;
        now = after;
    }
    return false;
}
