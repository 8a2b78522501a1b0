#include "StandIns/WebService/Places.h"

#include "StandIns/WebService/Connections.h"
#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <boost/asio/post.hpp>

int Places::MostNewcomers() const
{
    return std::max(1, m_options.maxConnections / 4);
}

int Places::PlacesPerAddress() const
{
    return std::max(m_options.maxConnections / 4, std::min(m_options.maxConnections, LeastPlacesPerAddress));
}

void Places::StopNotifying()
{
    std::lock_guard lock(m_mutex);
    m_notify = false;
}

bool Places::Admit(const AddressKey& address, std::shared_ptr<Placed>& victim)
{
    // With a share of every place, the places' own bound is the only one.
    if (PlacesPerAddress() >= m_options.maxConnections) return true;
    std::lock_guard lock(m_mutex);
    const auto held = m_places.find(address);
    if (held == m_places.end() || held->second < PlacesPerAddress()) return true;
    if (const Placed* candidate = CandidateLocked(nullptr, ConnectionClock::now(), &address))
    {
        Entry& entry = m_open.at(candidate);
        victim = entry.connection.lock();
        // Already going: its place is about to be free.
        if (victim) AskedLocked(entry, *candidate);
        return true;
    }
    ++m_refusedForAddress;
    return false;
}

void Places::Add(const std::shared_ptr<Placed>& connection)
{
    std::lock_guard lock(m_mutex);
    m_open.emplace(connection.get(), Entry{connection});
    ++m_places[connection->Address()];
}

void Places::Seen()
{
    bool notify = false;
    {
        std::lock_guard lock(m_mutex);
        notify = m_acceptorWaits && NotifyingLocked();
        m_acceptorWaits = false;
    }
    if (notify) m_placeFreed();
}

void Places::Closed(const Placed& gone)
{
    bool notify = false;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_open.find(&gone);
        if (found != m_open.end())
        {
            if (found->second.askedForRoom)
                --m_askedForRoom;
            else if (const auto places = m_places.find(gone.Address());
                     places != m_places.end() && --places->second <= 0)
                m_places.erase(places);
            m_open.erase(found);
        }
        notify = NotifyingLocked();
    }
    if (notify) m_placeFreed();
}

const Placed* Places::CandidateLocked(const Placed* spare, ConnectionClock::time_point now,
                                      const AddressKey* within) const
{
    const Placed* found = nullptr;
    double lowest = 0.0;
    for (const auto& [connection, entry] : m_open)
    {
        if (entry.askedForRoom || connection == spare || (within && !(connection->Address() == *within)))
            continue;
        const auto standing = connection->RoomStanding(now);
        if (!standing) continue;
        if (!found || GoesBefore(*standing, connection->Accepted(), lowest, found->Accepted()))
        {
            found = connection;
            lowest = *standing;
        }
    }
    return found;
}

void Places::AskedLocked(Entry& entry, const Placed& asked)
{
    entry.askedForRoom = true;
    ++m_askedForRoom;
    if (const auto places = m_places.find(asked.Address()); places != m_places.end() && --places->second <= 0)
        m_places.erase(places);
}

bool Places::Room()
{
    std::lock_guard lock(m_mutex);
    if (m_askedForRoom >= MaxClosingForRoom) return false;
    if (TakenLocked() < m_options.maxConnections) return true;
    // A place must be made: not while too many newcomers may not be asked yet.
    const auto now = ConnectionClock::now();
    int newcomers = 0;
    for (const auto& [connection, entry] : m_open)
        newcomers += !entry.askedForRoom && connection->Newcomer(now);
    if (newcomers >= MostNewcomers())
    {
        m_acceptorWaits = true;
        return false;
    }
    return CandidateLocked(nullptr, now) != nullptr;
}

bool Places::MakeRoom(const Placed* spare)
{
    std::shared_ptr<Placed> victim;
    {
        std::lock_guard lock(m_mutex);
        if (TakenLocked() <= m_options.maxConnections) return true;
        const Placed* candidate = CandidateLocked(spare, ConnectionClock::now());
        if (!candidate) return false;
        Entry& entry = m_open.at(candidate);
        victim = entry.connection.lock();
        // Already going: its place is about to be free.
        if (!victim) return true;
        AskedLocked(entry, *candidate);
    }
    AskForRoom(std::move(victim));
    return true;
}

void Places::AskForRoom(std::shared_ptr<Placed> victim)
{
    const Placed* asked = victim.get();
    const auto executor = victim->Executor();
    boost::asio::post(executor,
                      [this, victim = std::move(victim), asked] { Answered(asked, victim->TakeForRoom()); });
}

void Places::Answered(const Placed* asked, Asked answer)
{
    std::shared_ptr<Placed> next;
    bool lookAgain = false;
    {
        std::lock_guard lock(m_mutex);
        if (answer == Asked::Taken)
            ++m_takenForRoom;
        else if (const auto found = m_open.find(asked); answer == Asked::Declined && found != m_open.end())
        {
            found->second.askedForRoom = false;
            --m_askedForRoom;
            // Asked for a newcomer of its own address: that address is beyond its share
            // until another of it goes.
            const int places = ++m_places[asked->Address()];
            if (places > PlacesPerAddress() && PlacesPerAddress() < m_options.maxConnections)
                if (const Placed* candidate =
                        CandidateLocked(nullptr, ConnectionClock::now(), &asked->Address()))
                    if ((next = m_open.at(candidate).connection.lock()))
                        AskedLocked(m_open.at(candidate), *candidate);
        }
        lookAgain = answer == Asked::Declined && !next && NotifyingLocked();
    }
    if (next) AskForRoom(std::move(next));
    // Declined: the next one is asked (by the acceptor, on its strand).
    else if (lookAgain)
        m_placeFreed();
}

Places::Figures Places::Now() const
{
    std::lock_guard lock(m_mutex);
    Figures figures{static_cast<int>(m_open.size()), 0, m_takenForRoom, m_refusedForAddress, 0.0};
    for (const auto& [connection, entry] : m_open)
    {
        figures.answering += connection->BeingAnswered();
        figures.longestRoundTrip = std::max(figures.longestRoundTrip, connection->RoundTrip());
    }
    return figures;
}
