/*
 * Charges held bytes to one budget and, when a charge does not fit, picks holders to ask to go.
 * Hold, HoldNow, Release, ReleaseKept and Closed change the totals, the address shares and the
 * kept charges together under one mutex. Victims are marked as going under that lock and asked
 * only after it is let go; Answered then records a refusal, while one that goes is settled by
 * Closed. Methods ending in Locked expect the mutex held. AskToGo, Answered and WakeWaiters must
 * be called without it.
 */
#include "StandIns/WebService/MemoryRoom.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

// The entry has only a weak pointer, so the room does not keep a holder alive. The map's key is
// the raw pointer, so Closed has to remove it before the holder is destroyed.
void MemoryRoom::Add(const std::shared_ptr<Holder>& holder)
{
    std::lock_guard lock(m_mutex);
    m_entries.emplace(holder.get(), Entry{holder, holder->Address()});
}

void MemoryRoom::Closed(Holder& gone)
{
    bool freed = false;
    // Let go of once the mutex is: the last holder of a kept page may have its keeper
    // trim its pages.
    std::shared_ptr<const std::string> released;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(&gone);
        if (found != m_entries.end())
        {
            freed = ReleaseKeptLocked(found->second, released);
            // A going entry's bytes left the shares in GoingLocked; taking them out again would
            // count them twice.
            if (!found->second.going)
                m_shares.Add(found->second.address, -static_cast<long long>(found->second.held));
            m_freeing -= found->second.freeing;
            m_held -= found->second.held;
            freed = freed || found->second.held > 0;
            m_entries.erase(found);
        }
        // A close also changes who holds how much, so those waiting look again even when it freed
        // nothing itself.
        freed = freed || !m_waiters.empty();
    }
    if (freed) WakeWaiters();
}

std::size_t MemoryRoom::Held(const Holder& holder) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(&holder);
    return found == m_entries.end() ? 0 : found->second.held;
}

// Works from the holder counts as they stand, so each change of them needs a call with -1 before
// and +1 after: the same rounded parts then come out as went in. For a text of 1000 bytes with
// three holders, two of them at one address, that address counts 666 and the other 333. A new
// charge has no holders and no text yet, hence the early return.
void MemoryRoom::ShareKeptLocked(const KeptCharge& charge, int sign)
{
    if (charge.holders == 0) return;
    const auto size = static_cast<long long>(charge.text->size());
    for (const auto& [address, holders] : charge.byAddress)
        m_shares.Add(address, sign * (size * holders / charge.holders));
}

std::vector<std::shared_ptr<Holder>> MemoryRoom::VictimsLocked(std::size_t total, const AddressKey& taker,
                                                               std::size_t adding, const Holder* spare)
{
    std::vector<std::shared_ptr<Holder>> victims;
    if (total <= m_maxHeld + m_freeing) return victims;
    // Cannot wrap, as the check above has returned otherwise. With a budget of 1000, a total of
    // 1200 and 50 already being freed, 150 are short.
    std::size_t short_ = total - m_maxHeld - m_freeing;
    const auto now = ConnectionClock::now();
    // Each address's holders that may be asked, the lowest first, and when it took its
    // latest place.
    struct Theirs
    {
        std::vector<std::pair<double, const Holder*>> holders;
        std::size_t next = 0;
        ConnectionClock::time_point latest{};
    };
    std::unordered_map<AddressKey, Theirs, AddressKeyHash> byAddress;
    for (const auto& [holder, entry] : m_entries)
    {
        Theirs& theirs = byAddress[entry.address];
        theirs.latest = std::max(theirs.latest, holder->Accepted());
        // An entry with bytes being freed was asked already and is passed over until it declines.
        // One that holds just a kept text can be asked too.
        if (entry.freeing == 0 && holder != spare && (entry.held > 0 || entry.kept))
            if (const auto standing = holder->MemoryStanding(now))
                theirs.holders.emplace_back(*standing, holder);
    }
    for (auto& [address, theirs] : byAddress)
        std::sort(theirs.holders.begin(), theirs.holders.end(),
                  [](const auto& a, const auto& b)
                  { return GoesBefore(a.first, a.second->Accepted(), b.first, b.second->Accepted()); });
    // Null tells the rule that the address has nobody left to ask. The pointers stay valid, as
    // nothing is added to the map from here on.
    const auto mayGive = [&](const AddressKey& address) -> Theirs*
    {
        const auto found = byAddress.find(address);
        if (found == byAddress.end() || found->second.next >= found->second.holders.size()) return nullptr;
        return &found->second;
    };
    while (true)
    {
        // Of the addresses holding more than the taker's will with what it adds, where
        // their prefixes part, the one the rule says gives (between equal holders, the
        // one that took its latest place last); while one holds more but none of its
        // own may be asked, the taker's own give nothing: it waits.
        auto [chosen, richer] = m_shares.Giver(taker, static_cast<long long>(adding), mayGive,
                                               [](const Theirs* a, const Theirs* b) { return a->latest > b->latest; });
        if (!chosen && !richer) chosen = mayGive(taker);
        // Victims found so far are still asked, even if they free less than is short.
        if (!chosen) break;
        const Holder* holder = chosen->holders[chosen->next++].second;
        Entry& entry = m_entries.at(holder);
        auto victim = entry.holder.lock();
        if (!victim) continue;
        // At least 1, so that a holder of nothing but a kept text is also marked as asked. This
        // lowers its address's share at once, so the next turn of the loop chooses by the new
        // shares.
        const std::size_t frees = GoingLocked(entry, std::max<std::size_t>(entry.held, 1));
        victims.push_back(std::move(victim));
        if (frees >= short_) break;
        short_ -= frees;
    }
    return victims;
}

void MemoryRoom::AskToGo(std::vector<std::shared_ptr<Holder>> victims)
{
    for (auto& victim : victims)
    {
        // The raw pointer and the executor are taken before the victim is moved into the posted
        // call, which keeps it alive until it has answered.
        Holder* asked = victim.get();
        const auto executor = victim->Executor();
        boost::asio::post(executor, [this, victim = std::move(victim), asked]
                          { Answered(asked, victim->TakeForMemory()); });
    }
}

// The entry is looked up again, since it may have been closed before the answer is recorded. After
// any answer but Declined it stays marked as going until Closed.
void MemoryRoom::Answered(Holder* asked, Asked answer)
{
    {
        std::lock_guard lock(m_mutex);
        if (answer == Asked::Taken)
            ++m_takenForMemory;
        else if (const auto found = m_entries.find(asked);
                 answer == Asked::Declined && found != m_entries.end())
            StaysLocked(found->second);
    }
    // Declined: those waiting look again (and ask others).
    if (answer == Asked::Declined) WakeWaiters();
}

bool MemoryRoom::Hold(const std::shared_ptr<Holder>& holder, std::size_t bytes)
{
    std::vector<std::shared_ptr<Holder>> victims;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(holder.get());
        // All or nothing: when the bytes do not fit, none are charged, and the holder has to call
        // Hold again from Resume.
        if (m_held + bytes <= m_maxHeld)
        {
            m_held += bytes;
            if (found != m_entries.end())
            {
                found->second.held += bytes;
                if (!found->second.going) m_shares.Add(found->second.address, static_cast<long long>(bytes));
            }
            return true;
        }
        // Queued under the same lock as the failed check, so bytes freed in between cannot be
        // missed.
        m_waiters.push_back(holder);
        victims = VictimsLocked(m_held + bytes, holder->Address(), bytes, nullptr);
    }
    AskToGo(std::move(victims));
    return false;
}

void MemoryRoom::HoldNow(Holder& holder, std::size_t bytes, std::shared_ptr<const std::string> kept)
{
    std::vector<std::shared_ptr<Holder>> victims;
    {
        std::lock_guard lock(m_mutex);
        // Charged without a check, so the total may go beyond the budget until victims go.
        m_held += bytes;
        const auto found = m_entries.find(&holder);
        if (found != m_entries.end())
        {
            Entry& entry = found->second;
            entry.held += bytes;
            if (!entry.going) m_shares.Add(entry.address, static_cast<long long>(bytes));
            if (kept && !entry.kept)
            {
                // Keyed by the text's pointer: replies share a charge only when they share the
                // same string object.
                KeptCharge& charge = m_kept[kept.get()];
                ShareKeptLocked(charge, -1);
                ++charge.byAddress[entry.address];
                if (charge.holders++ == 0)
                {
                    m_held += kept->size();
                    charge.text = std::move(kept);
                }
                ShareKeptLocked(charge, 1);
                // Read from the charge, as `kept` has been moved from when this is the first
                // holder.
                entry.kept = charge.text.get();
                // One more holds it: going, when it was asked to go before its reply
                // took the text (its answer is still to come); otherwise it stays, and
                // the text is freed by its close no more.
                KeptGoingLocked(charge, entry.going ? 1 : 0);
            }
        }
        victims = VictimsLocked(m_held, holder.Address(), 0, &holder);
    }
    AskToGo(std::move(victims));
}

std::size_t MemoryRoom::GoingLocked(Entry& entry, std::size_t own)
{
    entry.freeing = own;
    entry.going = true;
    m_freeing += own;
    m_shares.Add(entry.address, -static_cast<long long>(entry.held));
    if (!entry.kept) return own;
    return own + KeptGoingLocked(m_kept.at(entry.kept), 1);
}

// With three holders of which two are going, a third asked makes 3 of 3 and the text's size is
// returned, once. A new holder that stays makes 3 of 4, and the size leaves m_freeing again. A
// change of 0 just compares anew after the number of holders changed.
std::size_t MemoryRoom::KeptGoingLocked(KeptCharge& charge, int change)
{
    charge.going += change;
    const bool freeing = charge.going >= charge.holders;
    if (freeing == charge.freeing) return 0;
    charge.freeing = freeing;
    if (!freeing)
    {
        m_freeing -= charge.text->size();
        return 0;
    }
    m_freeing += charge.text->size();
    return charge.text->size();
}

void MemoryRoom::StaysLocked(Entry& entry)
{
    m_freeing -= entry.freeing;
    entry.freeing = 0;
    entry.going = false;
    // Puts back the bytes held now, which may differ from those held when it was asked.
    m_shares.Add(entry.address, static_cast<long long>(entry.held));
    if (entry.kept) KeptGoingLocked(m_kept.at(entry.kept), -1);
}

bool MemoryRoom::ReleaseKeptLocked(Entry& entry, std::shared_ptr<const std::string>& released)
{
    if (!entry.kept) return false;
    const auto found = m_kept.find(entry.kept);
    entry.kept = nullptr;
    KeptCharge& charge = found->second;
    ShareKeptLocked(charge, -1);
    if (const auto theirs = charge.byAddress.find(entry.address); --theirs->second <= 0)
        charge.byAddress.erase(theirs);
    if (--charge.holders > 0)
    {
        ShareKeptLocked(charge, 1);
        // Those left holding it may all be going now.
        KeptGoingLocked(charge, entry.going ? -1 : 0);
        return false;
    }
    // The last holder is gone: the text leaves both totals, and the caller gets the pointer to
    // drop after unlocking.
    m_held -= charge.text->size();
    if (charge.freeing) m_freeing -= charge.text->size();
    released = std::move(charge.text);
    m_kept.erase(found);
    return true;
}

void MemoryRoom::ReleaseKept(Holder& holder)
{
    bool freed = false;
    std::shared_ptr<const std::string> released;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_entries.find(&holder); found != m_entries.end())
            freed = ReleaseKeptLocked(found->second, released);
    }
    if (freed) WakeWaiters();
}

void MemoryRoom::Release(Holder& holder, std::size_t bytes)
{
    if (bytes == 0) return;
    {
        std::lock_guard lock(m_mutex);
        // `bytes` must not exceed what the holder is still charged, or the unsigned totals wrap.
        m_held -= bytes;
        if (const auto found = m_entries.find(&holder); found != m_entries.end())
        {
            found->second.held -= bytes;
            if (!found->second.going) m_shares.Add(found->second.address, -static_cast<long long>(bytes));
        }
    }
    WakeWaiters();
}

void MemoryRoom::WakeWaiters()
{
    std::vector<std::shared_ptr<Holder>> waiters;
    {
        std::lock_guard lock(m_mutex);
        // The swap empties the list, so each waiter is resumed once per wait; one that still does
        // not fit queues itself again through Hold.
        waiters.swap(m_waiters);
    }
    for (auto& waiter : waiters)
    {
        auto executor = waiter->Executor();
        boost::asio::post(executor, [waiter = std::move(waiter)] { waiter->Resume(); });
    }
}

void MemoryRoom::DropWaiters()
{
    std::vector<std::shared_ptr<Holder>> waiters;
    {
        std::lock_guard lock(m_mutex);
        // The pointers are dropped after the lock is let go, so a holder that ends here does not
        // end under the mutex.
        waiters.swap(m_waiters);
    }
}

MemoryRoom::Figures MemoryRoom::Now() const
{
    std::lock_guard lock(m_mutex);
    return {m_held, m_takenForMemory};
}
