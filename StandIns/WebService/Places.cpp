#include "StandIns/WebService/Places.h"

#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <unordered_set>
#include <utility>

namespace
{
// Whether `connection` at `standing` goes before the lowest found so far (none: it does).
bool BelowLowest(const Placed* connection, double standing, const Placed* lowest, double lowestStanding)
{
    return !lowest || GoesBefore(standing, connection->Accepted(), lowestStanding, lowest->Accepted());
}
} // namespace

void Places::StopNotifying()
{
    std::lock_guard lock(m_mutex);
    m_notify = false;
}

int Places::RoomLocked(int addresses) const
{
    // The newcomers' room of all, a quarter of the places (at least one), shared by the
    // addresses holding them: with more addresses than that, none is spared by it.
    return std::max(1, m_options.maxConnections / 4) / std::max(1, addresses);
}

int Places::HeldLocked(const AddressKey& address) const
{
    const auto held = m_places.find(address);
    return held == m_places.end() ? 0 : held->second;
}

Places::View Places::ViewLocked(const Placed* spare, ConnectionClock::time_point now, int addresses) const
{
    // Each address's newcomers, the newest first: those within its room are spared.
    std::unordered_map<AddressKey, std::vector<std::pair<ConnectionClock::time_point, const Placed*>>,
                       AddressKeyHash>
        newcomers;
    for (const auto& [connection, entry] : m_open)
        if (!entry.askedForRoom && connection->Newcomer(now))
            newcomers[connection->Address()].emplace_back(connection->Accepted(), connection);
    View view;
    std::unordered_set<const Placed*> spared;
    for (auto& [address, theirs] : newcomers)
    {
        std::sort(theirs.begin(), theirs.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        const int room = RoomLocked(addresses);
        for (std::size_t i = 0; i < theirs.size() && static_cast<int>(i) < room; ++i)
            spared.insert(theirs[i].second);
        view.newcomers[address] = static_cast<int>(theirs.size());
    }

    for (const auto& [connection, entry] : m_open)
    {
        if (entry.askedForRoom || connection == spare || spared.contains(connection)) continue;
        const auto standing = connection->RoomStanding(now);
        if (!standing) continue;
        Lowest& lowest = *standing < 0 ? view.over : view.byAddress[connection->Address()];
        if (BelowLowest(connection, *standing, lowest.connection, lowest.standing))
            lowest = {connection, *standing};
    }
    // Addresses none of whose connections may be asked have no entry.
    std::erase_if(view.byAddress, [](const auto& item) { return !item.second.connection; });
    return view;
}

Places::Verdict Places::ChooseLocked(const AddressKey& address, int holding, const Placed* spare,
                                     ConnectionClock::time_point now, const Placed*& victim) const
{
    const int addresses = static_cast<int>(m_places.size()) + (m_places.contains(address) ? 0 : 1);
    const View view = ViewLocked(spare, now, addresses);
    victim = view.over.connection;
    if (victim) return Verdict::Victim;
    // The addresses holding the most among those holding more give; those with none
    // that may be asked are passed over. When every other holds one at most, an address
    // holding none takes one of theirs: more addresses ask than there are places.
    int others = 0;
    for (const auto& [other, held] : m_places)
        if (!(other == address)) others = std::max(others, held);
    const int least = holding == 1 && others == 1 ? 1 : holding + 1;
    bool richer = false;
    int most = 0;
    Lowest chosen;
    for (const auto& [other, held] : m_places)
    {
        if (other == address || held < least) continue;
        richer = true;
        const auto lowest = view.byAddress.find(other);
        if (lowest == view.byAddress.end()) continue;
        const Lowest& theirs = lowest->second;
        if (held > most || (held == most && BelowLowest(theirs.connection, theirs.standing, chosen.connection,
                                                        chosen.standing)))
        {
            most = held;
            chosen = theirs;
        }
    }
    victim = chosen.connection;
    if (victim) return Verdict::Victim;
    if (richer) return Verdict::Owed;
    // It holds its part: room is made within its own address, once its newcomers leave
    // room for one more (one, when its room is none) and one of its own may be asked.
    const auto theirs = view.newcomers.find(address);
    const auto own = view.byAddress.find(address);
    if ((theirs != view.newcomers.end() && theirs->second >= std::max(1, RoomLocked(addresses))) ||
        own == view.byAddress.end())
        return Verdict::Waits;
    victim = own->second.connection;
    return Verdict::Victim;
}

std::shared_ptr<Placed> Places::AskedLocked(const Placed* chosen, const AddressKey& forAddress)
{
    Entry& entry = m_open.at(chosen);
    auto victim = entry.connection.lock();
    // Already going: its place is about to be free.
    if (!victim) return victim;
    entry.askedForRoom = true;
    entry.askedFor = forAddress;
    ++m_askedForRoom;
    if (const auto places = m_places.find(chosen->Address());
        places != m_places.end() && --places->second <= 0)
        m_places.erase(places);
    return victim;
}

Places::Admission Places::Admit(const AddressKey& address, std::shared_ptr<Placed>& victim, bool mayWait)
{
    std::lock_guard lock(m_mutex);
    if (TakenLocked() < m_options.maxConnections) return Admission::Placed;
    const Placed* chosen = nullptr;
    switch (ChooseLocked(address, HeldLocked(address) + 1, nullptr, ConnectionClock::now(), chosen))
    {
    case Verdict::Victim:
        victim = AskedLocked(chosen, address);
        return Admission::Placed;
    case Verdict::Owed:
        m_owed.push_back(address);
        return Admission::Placed;
    case Verdict::Waits:
        break;
    }
    if (!mayWait)
    {
        ++m_refusedForAddress;
        return Admission::Refused;
    }
    // Told when a newcomer is looked at or a place comes free.
    m_acceptorWaits = true;
    return Admission::Waits;
}

void Places::Add(const std::shared_ptr<Placed>& connection)
{
    std::lock_guard lock(m_mutex);
    m_open.emplace(connection.get(), Entry{connection, false, {}});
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

bool Places::Room()
{
    std::lock_guard lock(m_mutex);
    if (m_askedForRoom >= MaxClosingForRoom) return false;
    const int taken = TakenLocked();
    if (taken < m_options.maxConnections) return true;
    // A newcomer owed a place waits for it first.
    if (taken > m_options.maxConnections && !m_owed.empty())
    {
        m_acceptorWaits = true;
        return false;
    }
    // A newcomer of an address holding none could take any that may be asked: most often
    // one that is no newcomer, found without weighing each address's newcomers.
    const auto now = ConnectionClock::now();
    for (const auto& [connection, entry] : m_open)
        if (!entry.askedForRoom && !connection->Newcomer(now) && connection->RoomStanding(now)) return true;
    const View view = ViewLocked(nullptr, now, std::max<int>(1, static_cast<int>(m_places.size())));
    if (view.over.connection || !view.byAddress.empty()) return true;
    m_acceptorWaits = true;
    return false;
}

void Places::OwedLocked(const Placed* spare, std::vector<std::shared_ptr<Placed>>& victims)
{
    const int excess = TakenLocked() - m_options.maxConnections;
    // Places that came free are the first owed's.
    while (static_cast<int>(m_owed.size()) > std::max(0, excess))
        m_owed.pop_front();
    const auto now = ConnectionClock::now();
    for (auto owed = m_owed.begin(); owed != m_owed.end();)
    {
        const Placed* chosen = nullptr;
        if (ChooseLocked(*owed, HeldLocked(*owed), spare, now, chosen) != Verdict::Victim)
        {
            ++owed;
            continue;
        }
        if (auto victim = AskedLocked(chosen, *owed)) victims.push_back(std::move(victim));
        owed = m_owed.erase(owed);
    }
}

bool Places::MakeRoom(const Placed* spare)
{
    std::vector<std::shared_ptr<Placed>> victims;
    bool made = true;
    {
        std::lock_guard lock(m_mutex);
        OwedLocked(spare, victims);
        made = m_owed.empty();
    }
    AskAll(std::move(victims));
    return made;
}

void Places::AskForRoom(std::shared_ptr<Placed> victim)
{
    const Placed* asked = victim.get();
    const auto executor = victim->Executor();
    boost::asio::post(executor,
                      [this, victim = std::move(victim), asked] { Answered(asked, victim->TakeForRoom()); });
}

void Places::AskAll(std::vector<std::shared_ptr<Placed>> victims)
{
    for (auto& victim : victims)
        AskForRoom(std::move(victim));
}

void Places::Answered(const Placed* asked, Asked answer)
{
    std::vector<std::shared_ptr<Placed>> next;
    bool lookAgain = false;
    {
        std::lock_guard lock(m_mutex);
        if (answer == Asked::Taken)
            ++m_takenForRoom;
        else if (const auto found = m_open.find(asked); answer == Asked::Declined && found != m_open.end())
        {
            // Ranked again with what it moved: the place is sought again for the same
            // address (should a place have come free meanwhile, it is that one).
            Entry& entry = found->second;
            entry.askedForRoom = false;
            --m_askedForRoom;
            ++m_places[asked->Address()];
            m_owed.push_back(entry.askedFor);
            OwedLocked(nullptr, next);
            lookAgain = !m_owed.empty() && NotifyingLocked();
        }
    }
    AskAll(std::move(next));
    // None could be asked now: the acceptor looks again (on its strand).
    if (lookAgain) m_placeFreed();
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
