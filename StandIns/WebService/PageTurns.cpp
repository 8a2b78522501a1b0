/*
 * Counts turns in total and per address prefix under one mutex. Each successful Take must be
 * matched by one Give with the same address.
 */
#include "StandIns/WebService/PageTurns.h"

#include "StandIns/WebService/Connections.h"

#include <algorithm>

int PageTurns::PerAddress() const
{
    // Of 4 turns an address may take all 4; of 40, 10.
    return std::max(m_most / 4, std::min(m_most, LeastPlacesPerAddress));
}

bool PageTurns::Take(const AddressKey& address)
{
    std::lock_guard lock(m_mutex);
    if (m_taken >= m_most) return false;
    // Every level is checked before any is counted, so a refusal leaves no counts behind.
    for (int level = 0; level < AddressLevels; ++level)
    {
        const auto held = m_byPrefix[level].find(PrefixOf(address, level));
        if (held != m_byPrefix[level].end() && held->second >= PerAddress()) return false;
    }
    for (int level = 0; level < AddressLevels; ++level)
        ++m_byPrefix[level][PrefixOf(address, level)];
    ++m_taken;
    return true;
}

void PageTurns::Give(const AddressKey& address)
{
    std::lock_guard lock(m_mutex);
    --m_taken;
    for (int level = 0; level < AddressLevels; ++level)
    {
        auto& byPrefix = m_byPrefix[level];
        if (const auto taken = byPrefix.find(PrefixOf(address, level));
            taken != byPrefix.end() && --taken->second <= 0)
            byPrefix.erase(taken);
    }
}

int PageTurns::Taken() const
{
    std::lock_guard lock(m_mutex);
    return m_taken;
}
