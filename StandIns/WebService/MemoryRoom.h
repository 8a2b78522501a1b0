// The memory room: the bytes of request bodies (as they arrive, until their answer is
// made) and of replies (until written) are charged to one budget of maxHeldBytes
// across all connections, shared by address max-min by the rule of every room that
// peers share (Places.h), and who is asked to free them when a charge does not fit
// (Connections.h tells the whole; ConnectionRank.h what a connection is ranked by).
//
//     MemoryRoom memory(options.maxHeldBytes);
//     memory.Add(connection);                    // as it is accepted
//     if (!memory.Hold(connection, bytes)) ...   // wait: Resume is called once some are free
//     memory.HoldNow(*connection, replyBytes, keptPage);   // a reply, already made
//     memory.ReleaseKept(*connection);           // the reply is written
//     memory.Release(*connection, memory.Held(*connection));
//     memory.Closed(*connection);                // as it goes
//
// An address holds its holders' bytes (those asked to go not counted) and its part of
// the kept texts they hold (below). A body that would go beyond the budget waits while
// holders are asked to go to free it: of the addresses that hold more than the body's
// will with it, the one the rule says gives, its holder of lowest standing first (full
// speed and newcomers spare none here; between equals the one accepted first goes
// first); when no address holds more, its own address's lowest (the one waiting among
// them); while an address holds more but none of its holders may be asked, none of its
// own: it waits. A reply, already made, is charged at once and likewise frees room, from
// others. Neither takes one that may not be asked (Holder::MemoryStanding: one being
// answered, or one whose socket already holds the rest of its body, which is read and
// answered once room is free). So bodies at full speed from many addresses take no
// bytes from an upload whose address holds fewer, however slow it is.
//
// The page holders: a kept text that replies send as it is (a page kept for every
// viewer) is charged once, from the first reply that holds it until the last lets it
// go (it may outlive the bound it was kept under while replies hold it); each address
// holding it counts its part of it, as many parts as it has of its holders. It is freed
// by taking all the replies that hold it: it counts as freed when the last of its
// holders is asked to go, and none of the others is asked for it alone. A holder
// counts as going from its being asked until it goes or declines, whenever its reply
// took the text.
//
// Thread-safety: every call from any thread. Its mutex is never held while a
// connection is asked (posted to the connection's executor, where it answers); a
// connection's standing is read under it.
#pragma once

#include "StandIns/WebService/ConnectionRank.h"
#include "StandIns/WebService/Places.h"

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// A connection as the memory room sees it. Its reads are from any thread.
class Holder
{
public:
    virtual const AddressKey& Address() const = 0;
    virtual ConnectionClock::time_point Accepted() const = 0;
    // Its standing when it may be asked to free its bytes at `now`; nothing when it
    // may not be.
    virtual std::optional<double> MemoryStanding(ConnectionClock::time_point now) const = 0;
    // Where it is asked to go and resumed: TakeForMemory and Resume run there.
    virtual boost::asio::any_io_executor Executor() = 0;
    virtual Asked TakeForMemory() = 0;
    // Bytes may be free again for a body that waits for them.
    virtual void Resume() = 0;

protected:
    ~Holder() = default;
};

class MemoryRoom
{
public:
    explicit MemoryRoom(std::size_t maxHeldBytes) : m_maxHeld(maxHeldBytes) {}

    void Add(const std::shared_ptr<Holder>& holder);
    // As the holder goes: its bytes are free.
    void Closed(Holder& gone);

    // Charges `bytes` when the budget has them; otherwise asks those of lowest standing
    // (the asker among them) to free them, and calls the holder's Resume once some are
    // free (it is held here meanwhile).
    bool Hold(const std::shared_ptr<Holder>& holder, std::size_t bytes);
    // Charges bytes already in memory (a reply), asking others to free room. A kept
    // text that the reply sends is charged once however many replies hold it, and kept
    // here until the last of them lets it go (ReleaseKept, or the holder's close).
    void HoldNow(Holder& holder, std::size_t bytes, std::shared_ptr<const std::string> kept = nullptr);
    void Release(Holder& holder, std::size_t bytes);
    void ReleaseKept(Holder& holder);
    // What the holder is charged (its kept text aside).
    std::size_t Held(const Holder& holder) const;

    // Those waiting for bytes look again.
    void WakeWaiters();
    // Lets go of those still waiting once nothing runs any more (the service stops).
    void DropWaiters();

    struct Figures
    {
        std::size_t heldBytes = 0;
        long long takenForMemory = 0;
    };
    Figures Now() const;

private:
    struct Entry
    {
        std::weak_ptr<Holder> holder;
        AddressKey address;
        std::size_t held = 0;
        std::size_t freeing = 0;           // its held bytes when asked to go
        bool going = false;                // asked to go, until it goes or declines
        const std::string* kept = nullptr; // the kept text its reply holds
    };
    struct KeptCharge
    {
        std::shared_ptr<const std::string> text;
        int holders = 0;
        // Its holders of each address: the text counts in each address's share as its
        // part of them.
        std::unordered_map<AddressKey, int, AddressKeyHash> byAddress;
        int going = 0;        // of them, asked to go (Entry::going)
        bool freeing = false; // all of them are: its bytes count in m_freeing
    };

    // Asks holders to free what a total of `total` needs beyond what those already
    // asked will free, for a holder of `taker` that is to hold `adding` more (never
    // `spare`).
    std::vector<std::shared_ptr<Holder>> VictimsLocked(std::size_t total, const AddressKey& taker,
                                                       std::size_t adding, const Holder* spare);
    // The kept text's part of each of its holders' addresses, taken out of their shares
    // (before its holders change) or put in (after).
    void ShareKeptLocked(const KeptCharge& charge, int sign);
    void AskToGo(std::vector<std::shared_ptr<Holder>> victims);
    void Answered(Holder* asked, Asked answer);
    // The entry is asked to go: what it frees, with the kept text its reply holds once
    // every holder of that text is to go.
    std::size_t GoingLocked(Entry& entry, std::size_t own);
    void StaysLocked(Entry& entry);
    // The kept text's holders that go gain or lose one; whether the text counts as
    // freeing then (all of them go) changes with them, in m_freeing. What it frees
    // from now on beyond before.
    std::size_t KeptGoingLocked(KeptCharge& charge, int change);
    // Lets go of the entry's kept text; whether its charge is free (the text then in
    // `released`, to be let go of once the mutex is).
    bool ReleaseKeptLocked(Entry& entry, std::shared_ptr<const std::string>& released);

    const std::size_t m_maxHeld;
    mutable std::mutex m_mutex;
    std::unordered_map<const Holder*, Entry> m_entries;
    std::size_t m_held = 0;
    std::size_t m_freeing = 0;
    // The bytes each address holds: its holders' own, less those of its holders asked
    // to go, and its part of the kept texts they hold.
    AddressShares m_shares;
    std::unordered_map<const std::string*, KeptCharge> m_kept;
    // Bodies waiting for bytes; held here, as nothing else holds them meanwhile.
    std::vector<std::shared_ptr<Holder>> m_waiters;
    long long m_takenForMemory = 0;
};
