#include "StandIns/WebService/PageTurns.h"

#include "StandIns/WebService/Connections.h"

#include <algorithm>

int PageTurns::PerAddress() const
{
    return std::max(m_most / 4, std::min(m_most, LeastPlacesPerAddress));
}

bool PageTurns::Take(const AddressKey& address)
{
    std::lock_guard lock(m_mutex);
    int& taken = m_byAddress[address];
    if (m_taken >= m_most || taken >= PerAddress())
    {
        if (taken == 0) m_byAddress.erase(address);
        return false;
    }
    ++taken;
    ++m_taken;
    return true;
}

void PageTurns::Give(const AddressKey& address)
{
    std::lock_guard lock(m_mutex);
    --m_taken;
    if (const auto taken = m_byAddress.find(address); taken != m_byAddress.end() && --taken->second <= 0)
        m_byAddress.erase(taken);
}

int PageTurns::Taken() const
{
    std::lock_guard lock(m_mutex);
    return m_taken;
}
