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

namespace
{
// The first level at which the prefixes of two addresses part (AddressLevels: none do).
int Parting(const AddressKey& a, const AddressKey& b)
{
    if (a.v6 != b.v6) return 0;
    for (int level = 0; level < AddressLevels; ++level)
        if (!(PrefixOf(a, level) == PrefixOf(b, level))) return level;
    return AddressLevels;
}
} // namespace

void AddressShares::Add(const AddressKey& address, long long amount)
{
    if (amount == 0) return;
    for (int level = 0; level < AddressLevels; ++level)
    {
        const AddressKey prefix = PrefixOf(address, level);
        long long& held = m_levels[level][prefix];
        const bool was = held > 0;
        held += amount;
        const bool is = held > 0;
        if (!is) m_levels[level].erase(prefix);
        if (level == 0 || was == is) continue;
        // One narrower prefix more or fewer within the wider.
        const AddressKey parent = PrefixOf(address, level - 1);
        int& children = m_children[level - 1][parent];
        children += is ? 1 : -1;
        if (children <= 0) m_children[level - 1].erase(parent);
    }
}

bool AddressShares::AnyWidestHolds(long long amount) const
{
    return std::any_of(m_levels[0].begin(), m_levels[0].end(),
                       [&](const auto& prefix) { return prefix.second >= amount; });
}

long long AddressShares::Held(const AddressKey& address, int level) const
{
    const auto& held = m_levels[level];
    const auto found = held.find(PrefixOf(address, level));
    return found == held.end() ? 0 : found->second;
}

bool AddressShares::Richer(const AddressKey& giver, const AddressKey& taker, long long adding) const
{
    const int level = Parting(giver, taker);
    return level < AddressLevels && Held(giver, level) > Held(taker, level) + adding;
}

int AddressShares::GivesFirst(const AddressKey& taker, const AddressKey& a, const AddressKey& b) const
{
    const int fromA = Parting(taker, a);
    const int fromB = Parting(taker, b);
    if (fromA != fromB) return fromA < fromB ? -1 : 1;
    for (int level = fromA; level < AddressLevels; ++level)
    {
        if (PrefixOf(a, level) == PrefixOf(b, level)) continue;
        const long long heldA = Held(a, level);
        const long long heldB = Held(b, level);
        return heldA == heldB ? 0 : heldA > heldB ? -1 : 1;
    }
    return 0;
}

int AddressShares::OwedFirst(const AddressKey& a, const AddressKey& b, const AddressKey* taker,
                             long long adding) const
{
    // Prefix by prefix, the widest first: where they share one it holds as much for
    // both, and where they part the one holding less is owed first.
    for (int level = 0; level < AddressLevels; ++level)
    {
        const auto held = [&](const AddressKey& address)
        {
            const bool takers = taker && PrefixOf(*taker, level) == PrefixOf(address, level);
            return Held(address, level) + (takers ? adding : 0);
        };
        const long long heldA = held(a);
        const long long heldB = held(b);
        if (heldA != heldB) return heldA < heldB ? -1 : 1;
    }
    return 0;
}

long long AddressShares::PartOf(const AddressKey& address, long long total, const AddressKey* also) const
{
    // Those holding none that count all the same: `address`, and `also` where it is
    // another prefix at that level.
    const auto absent = [&](int level, const AddressKey& parent)
    {
        const AddressKey own = PrefixOf(address, level);
        int more = Held(address, level) > 0 ? 0 : 1;
        if (also && Held(*also, level) == 0 && !(PrefixOf(*also, level) == own) &&
            (level == 0 || PrefixOf(*also, level - 1) == parent))
            ++more;
        return more;
    };
    long long part = total / static_cast<long long>(m_levels[0].size() + absent(0, {}));
    for (int level = 1; level < AddressLevels; ++level)
    {
        const AddressKey parent = PrefixOf(address, level - 1);
        if (PrefixOf(address, level) == parent) continue;
        const auto& children = m_children[level - 1];
        const auto found = children.find(parent);
        part /= (found == children.end() ? 0 : found->second) + absent(level, parent);
    }
    return part;
}

void Places::StopNotifying()
{
    std::lock_guard lock(m_mutex);
    m_notify = false;
}

int Places::RoomLocked(const AddressKey& address, const AddressKey* newcomer) const
{
    // The newcomers' room of all, a quarter of the places (at least one), shared by the
    // addresses holding them, prefix by prefix: with more addresses than that, none is
    // spared by it.
    return static_cast<int>(m_shares.PartOf(address, std::max(1, m_options.maxConnections / 4), newcomer));
}

int Places::HeldLocked(const AddressKey& address) const
{
    return static_cast<int>(m_shares.Held(address));
}

Places::View Places::ViewLocked(const Placed* spare, ConnectionClock::time_point now,
                                const AddressKey* newcomer) const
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
        const int room = RoomLocked(address, newcomer);
        for (std::size_t i = 0; i < theirs.size() && static_cast<int>(i) < room; ++i)
            spared.insert(theirs[i].second);
    }

    for (const auto& [connection, entry] : m_open)
    {
        if (entry.askedForRoom) continue;
        Lowest& theirs = view.byAddress[connection->Address()];
        theirs.latest = std::max(theirs.latest, connection->Accepted());
        if (connection == spare) continue;
        const auto standing = connection->RoomStanding(now);
        if (standing && *standing < 0)
        {
            if (BelowLowest(connection, *standing, view.over.connection, view.over.standing))
                view.over = {connection, *standing, {}};
            continue;
        }
        // Stalled, whatever its state: the one stalled longest of its address first (then
        // the older).
        if (const auto stalled = connection->Stalled(now))
        {
            Lowest& longest = view.stalled[connection->Address()];
            if (!longest.connection || *stalled > longest.standing ||
                (*stalled == longest.standing && connection->Accepted() < longest.connection->Accepted()))
                longest = {connection, *stalled, {}};
            continue;
        }
        if (!standing || spared.contains(connection)) continue;
        if (BelowLowest(connection, *standing, theirs.connection, theirs.standing))
        {
            theirs.connection = connection;
            theirs.standing = *standing;
        }
    }
    // Addresses none of whose moving connections may be asked have no entry.
    std::erase_if(view.byAddress, [](const auto& item) { return !item.second.connection; });
    return view;
}

Places::Verdict Places::ChooseLocked(const AddressKey& address, int adding, const Placed* spare,
                                     ConnectionClock::time_point now, const Placed*& victim) const
{
    const View view = ViewLocked(spare, now, &address);
    victim = view.over.connection;
    if (victim) return Verdict::Victim;
    // A stalled one, whatever its address: of the addresses holding stalled ones, the one
    // holding the most places (the newcomer's counted), prefix by prefix; between equal
    // holders the one whose stalled one has been stalled the longest.
    const AddressKey* from = nullptr;
    const Lowest* longest = nullptr;
    for (const auto& [other, theirs] : view.stalled)
    {
        const int order = from ? m_shares.OwedFirst(*from, other, &address, adding) : -1;
        if (order < 0 || (order == 0 && theirs.standing > longest->standing))
        {
            from = &other;
            longest = &theirs;
        }
    }
    if (longest)
    {
        victim = longest->connection;
        return Verdict::Victim;
    }
    // Of the addresses that hold more than the newcomer's will with it, where their
    // prefixes part, the one the rule says gives (between equal holders, the one that
    // took its latest place last); those none of whose may be asked are passed over.
    const auto [chosen, richer] = m_shares.Giver(
        address, adding,
        [&](const AddressKey& other) -> const Lowest*
        {
            const auto lowest = view.byAddress.find(other);
            return lowest == view.byAddress.end() ? nullptr : &lowest->second;
        },
        [](const Lowest* a, const Lowest* b) { return a->latest > b->latest; });
    if (chosen)
    {
        victim = chosen->connection;
        return Verdict::Victim;
    }
    // None holds more (it holds its part), or none of theirs may be asked now.
    return richer ? Verdict::Owed : Verdict::Waits;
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
    m_shares.Add(chosen->Address(), -1);
    return victim;
}

Places::Admission Places::Admit(const AddressKey& address, std::shared_ptr<Placed>& victim, bool behind)
{
    std::lock_guard lock(m_mutex);
    const bool free = TakenLocked() < m_options.maxConnections;
    if (free && !behind) return Admission::Placed;
    const Placed* chosen = nullptr;
    switch (ChooseLocked(address, 1, nullptr, ConnectionClock::now(), chosen))
    {
    // Owed a place: a free one, else the one chosen, else one made for it.
    case Verdict::Victim:
        if (!free) victim = AskedLocked(chosen, address);
        return Admission::Placed;
    case Verdict::Owed:
        if (!free) m_owed.push_back(address);
        return Admission::Placed;
    case Verdict::Waits:
        break;
    }
    // Told when a newcomer is looked at or a place comes free.
    m_acceptorWaits = true;
    return Admission::Waits;
}

std::size_t Places::MostOwed(const std::vector<AddressKey>& asking) const
{
    std::lock_guard lock(m_mutex);
    std::size_t most = 0;
    for (std::size_t i = 1; i < asking.size(); ++i)
        if (m_shares.OwedFirst(asking[i], asking[most]) < 0) most = i;
    return most;
}

AddressShares Places::Shares() const
{
    std::lock_guard lock(m_mutex);
    return m_shares;
}

void Places::Add(const std::shared_ptr<Placed>& connection)
{
    std::lock_guard lock(m_mutex);
    m_open.emplace(connection.get(), Entry{connection, false, {}});
    m_shares.Add(connection->Address(), 1);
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
            else
                m_shares.Add(gone.Address(), -1);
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
    // A newcomer of an address holding none is owed a place while another holds two or
    // more: it is taken in, to be weighed.
    if (m_shares.AnyWidestHolds(2)) return true;
    // Else it could take the place of one that is over or stalled, whatever its address.
    const auto now = ConnectionClock::now();
    for (const auto& [connection, entry] : m_open)
    {
        if (entry.askedForRoom) continue;
        const auto standing = connection->RoomStanding(now);
        if ((standing && *standing < 0) || connection->Stalled(now)) return true;
    }
    // Looked at again shortly: a connection stalls as time passes.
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
        if (ChooseLocked(*owed, 0, spare, now, chosen) != Verdict::Victim)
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
            m_shares.Add(asked->Address(), 1);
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
    Figures figures{static_cast<int>(m_open.size()), 0, m_takenForRoom, 0.0};
    for (const auto& [connection, entry] : m_open)
    {
        figures.answering += connection->BeingAnswered();
        figures.longestRoundTrip = std::max(figures.longestRoundTrip, connection->RoundTrip());
    }
    return figures;
}
