// The registry of places: who holds one of the service's maxConnections places, the
// places each address holds, and who is asked to go when a newcomer needs one
// (Connections.h tells the whole; ConnectionRank.h what a connection is ranked by). Also
// the rule every room that peers share is shared by (AddressShares), and the waiting
// room (WaitingRoom).
//
//     Places places(options);
//     places.OnPlaceFreed([&] { ... look again ... });
//     if (!places.Room()) ... accept no one now: look again when told, or shortly;
//     WaitingRoom<tcp::socket> room;         // the acceptor's: weighs each newcomer at once
//     if (auto refused = room.Arrive(places, address, std::move(socket), now, place)) ... close it;
//     // place(address, socket, victim): places.Add(connection); if (victim)
//     //     places.AskForRoom(victim); if (!places.MakeRoom(connection.get())) ... look again shortly;
//     ...
//     places.Closed(connection);       // as it goes
//
// The rule, one for every room that peers share (the places; the waiting room, where
// newcomers wait unstarted; the memory room's bytes of bodies and replies, MemoryRoom.h):
// each is shared by address, max-min. An address counts by its prefixes (PeerAddress.h:
// an IPv4 address; of IPv6 its /48, within that its /56, within that its /64), and the
// room is shared prefix by prefix, the widest first: the /48s and IPv4 addresses share
// it, then the /56s within one /48, then the /64s within one /56. So one customer's
// prefix is one address, however many /64s it uses. An address asking for more takes
// from another only where that one holds more than the asker will with what it asks,
// at the widest prefix the two do not share (AddressShares::Richer); of those that do,
// the one holding the most there gives, and within it the narrower prefix holding the
// most. Between equal holders the one that took its latest place last gives: rank never
// breaks a tie between addresses. Which of its own connections an address gives, rank
// decides (ConnectionRank.h): rank orders one address's own connections only. While an
// address holds more and none of its own may be asked, the asker waits (or is owed a
// place, below); it does not take from one holding no more. When no address holds more,
// it takes from its own (the memory room), or waits (the places: a connection that
// moves is never asked to go for a newcomer of its own address). So whatever a peer
// moves, a burst, a far link or a crowd of silent handshakes buys its address no more
// than its part.
//
// Places. While a place is free a newcomer takes it, whatever its address holds. While
// all are held, a newcomer of address A is weighed by the places each address holds
// (A's counting the newcomer):
//   1. one gone (its place about to be free), then one whose reply and close
//      notification its peer has all acknowledged, makes room before any other,
//      whatever its address: nothing is lost by its going;
//   2. else one stalled, whatever its address and its state (Placed::Stalled: its peer
//      has moved nothing for its allowance, a round trip and a window of waiting,
//      ConnectionRank.h: a reply its system does not acknowledge, a head or a body that
//      does not come, a silent handshake): of the addresses holding stalled ones, the one
//      holding the most places by the rule (A's counting the newcomer, so A's own when A
//      then holds as many as any), between equal holders the one whose stalled one has
//      stood still the longest, and of its stalled ones that one. Nothing that moves is
//      asked while one has stalled: a stalled connection never outranks one that moves,
//      whatever the addresses' shares;
//   3. else, by the rule, the connection of lowest rank that may be asked of the address
//      that gives; an address none of whose connections may be asked is passed over for
//      the next;
//   4. when addresses hold more than A but none of theirs may be asked, the newcomer
//      keeps its place beyond maxConnections, owed one: room is made for it from them
//      as soon as one of theirs may be asked or one stalls (unless a place comes free
//      first), and no one more is taken in meanwhile;
//   5. else (no other address holds more than A will: A holds its part, or more, or
//      every address holds one and there are more of them than places) it waits in the
//      waiting room, unstarted and holding no place, as it would in the listen queue,
//      until a place comes free or is owed to it (a connection stalls, or another
//      address comes to hold more).
// So places pass from the addresses that hold the most to those that hold fewer until
// none holds two more than another that asks: with N addresses asking for all they can
// get, each holds its part, maxConnections / N, give or take one, and one that asks for
// fewer keeps all it asks for. A connection that moves gives way only to a newcomer of
// an address holding fewer than its own by two or more, and only while none has
// stalled: an upload, alone or one of a household's, keeps its place beside any crowd
// whose connections stop moving, and loses it to one that moves (or has yet to stall)
// only where its address holds more than its part. With more addresses than places,
// each holds one at most, and a newcomer of an address holding none waits for a place to
// come free or one to stall.
//
// May be asked: one stalled, whatever else it is; else never one being answered, at full
// speed over a round trip, not yet started or owed a look (Placed::RoomStanding); nor,
// of each address, its newest newcomers (Placed::Newcomer) within its newcomers' room.
// The newcomers' room of all, a quarter of the places (at least one), is shared by the
// rule among the addresses holding places (the newcomer's counted), each its part
// rounded down: one address alone has all of it, 33 addresses one each, more than a
// quarter of the places' worth of addresses none. Its older newcomers are ranked as any
// other (having moved next to nothing, near the bottom, the older first). Silent
// handshakes of many addresses thus hold a quarter of the places spared at most and none
// of another address's, and go before anything that moves once they stall.
//
// One asked to go may decline (its peer moved bytes not counted yet): it is ranked
// again, and a place is sought again for the same address. One that has gone on its
// own since it was chosen has made the room all the same. Those asked to go no longer
// count in their address's places.
//
// The waiting room (WaitingRoom): the acceptor weighs each newcomer at once (Arrive): one
// whose address is owed a place (1 to 4) takes it, whoever waits, and is never refused
// by the room (a free place, while others wait, goes to them first); one owed none
// waits. At most MaxWaiting wait, shared by the rule, each address counting the places
// it holds and its newcomers waiting: when the room is full, a newcomer pushes out the
// newest of the address holding the most (when that holds more than the newcomer's will
// with it), and is closed otherwise, before any TLS work. Those waiting are weighed
// again as newcomers are looked at and places come free (and at least every
// RoomRetry), the address owed a place first (the one holding the fewest: MostOwed), the
// first of each address first; one that has waited headSeconds goes.
//
// The acceptor (Room): it takes in a newcomer while a place is free, while an address
// holds two places or more (a newcomer of an address holding none would be owed one),
// or while one is over or stalled, unless a newcomer is owed room (4) or
// MaxClosingForRoom asked to go have not gone. A connection waiting in the listen queue
// has no address until it is accepted: a rich address's newcomers are accepted to be
// weighed, and wait, or are closed at once when the waiting room is full.
// With a single address (all clients on one host) it holds every place: a newcomer takes
// the place of one over or stalled, and else waits, none of those that move asked.
//
// Thread-safety: Places, every call from any thread. Its mutex is never held while a
// connection is asked (posted to the connection's executor, where it answers) nor
// while the place-freed function runs; a connection's standing is read under it.
#pragma once

#include "StandIns/WebService/ConnectionRank.h"
#include "StandIns/WebService/PeerAddress.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

struct ServiceOptions;

// Connections asked to go for a place and not yet gone: while this many are, no more
// are accepted (they hold their places until they have gone).
inline constexpr int MaxClosingForRoom = 64;
// Newcomers held unstarted in the waiting room (Admit: Waits), across all addresses,
// shared by the rule: beyond this many, one is refused (WaitingRoom).
inline constexpr int MaxWaiting = 64;

// What each address holds of a room (places, newcomers waiting, bytes of memory),
// tallied at each of its prefixes (PeerAddress.h), and the rule (above) by which the
// room is shared.
//
//     AddressShares shares;
//     shares.Add(address, 1);                        // negative: lets go
//     if (shares.Richer(other, address, 1)) ...      // `other` may give to `address`
//     int order = shares.GivesFirst(address, a, b);  // of two that may: which first
//
// Not thread-safe: its owner's mutex guards it.
class AddressShares
{
public:
    void Add(const AddressKey& address, long long amount);
    // What the prefix of `address` at `level` holds (by default, the address itself).
    long long Held(const AddressKey& address, int level = AddressLevels - 1) const;
    // Whether `giver` holds more than `taker` will once `adding` is added to it, at the
    // widest prefix they do not share (a different address; false for the same one).
    bool Richer(const AddressKey& giver, const AddressKey& taker, long long adding) const;
    // Of two addresses richer than `taker`, which gives first: below 0 `a`, above 0
    // `b`, 0 when they tie (the same address, or equal holders of different prefixes:
    // rank never breaks it; the caller does, as its room says). The one whose prefix
    // parts from the taker's the widest gives first; then the one holding the most
    // there, and within its prefix the narrower prefix holding the most.
    int GivesFirst(const AddressKey& taker, const AddressKey& a, const AddressKey& b) const;
    // Of two addresses asking, which is owed first (below 0 `a`, above 0 `b`, 0: a tie):
    // the one holding the least at the widest prefix where they differ, prefix by prefix
    // (`taker`'s prefixes, when given, holding `adding` more).
    int OwedFirst(const AddressKey& a, const AddressKey& b, const AddressKey* taker = nullptr,
                  long long adding = 0) const;
    // The part of `total` that is `address`'s when it is shared evenly, prefix by
    // prefix, among those holding any (and `address`, and `also` when given), each
    // part rounded down.
    long long PartOf(const AddressKey& address, long long total, const AddressKey* also = nullptr) const;
    // Whether some widest prefix (an IPv4 address, an IPv6 /48) holds `amount` or more.
    bool AnyWidestHolds(long long amount) const;
    // The addresses holding any, with what they hold.
    const std::unordered_map<AddressKey, long long, AddressKeyHash>& Addresses() const
    {
        return m_levels[AddressLevels - 1];
    }
    // Who gives to `taker`, which is to hold `adding` more: of the addresses Richer than
    // it, the one GivesFirst puts first, passing over those of which `offer(address)`
    // offers nothing (a null pointer); between equal holders, the one whose offer
    // `before(a, b)` puts first, else the first met. Its offer (null: none), and whether
    // any address holds more than the taker will (when none, the taker's own give).
    template <typename Offer, typename Before>
    auto Giver(const AddressKey& taker, long long adding, Offer&& offer, Before&& before) const
    {
        using Offered = decltype(offer(taker));
        struct Found
        {
            Offered offered = nullptr;
            bool richer = false;
        } found;
        const AddressKey* giver = nullptr;
        for (const auto& [other, held] : Addresses())
        {
            if (!Richer(other, taker, adding)) continue;
            found.richer = true;
            const Offered offered = offer(other);
            if (!offered) continue;
            const int order = giver ? GivesFirst(taker, other, *giver) : -1;
            if (order < 0 || (order == 0 && before(offered, found.offered)))
            {
                giver = &other;
                found.offered = offered;
            }
        }
        return found;
    }

private:
    // What each prefix at each level holds (the last level: each address).
    std::unordered_map<AddressKey, long long, AddressKeyHash> m_levels[AddressLevels];
    // The narrower prefixes holding any within each prefix at a level (above the last).
    std::unordered_map<AddressKey, int, AddressKeyHash> m_children[AddressLevels - 1];
};

// A connection as the places see it. Its reads are from any thread.
class Placed
{
public:
    virtual const AddressKey& Address() const = 0;
    virtual ConnectionClock::time_point Accepted() const = 0;
    // Not yet looked at, or awaiting its peer's answer to the service's hello.
    virtual bool Newcomer(ConnectionClock::time_point now) const = 0;
    // Its standing at `now`, newcomer or not; nothing when it may never be asked to go
    // for a place then. One gone, then one whose exchange is over, stand below 0.
    virtual std::optional<double> RoomStanding(ConnectionClock::time_point now) const = 0;
    // How long it has been stalled at `now`, beyond its allowance (ConnectionRank.h), when
    // it may be asked to go then; nothing while it moves (or may not be asked).
    virtual std::optional<double> Stalled(ConnectionClock::time_point now) const = 0;
    // For the figures.
    virtual bool BeingAnswered() const = 0;
    virtual double RoundTrip() const = 0;
    // Where it is asked to go: TakeForRoom runs there.
    virtual boost::asio::any_io_executor Executor() = 0;
    virtual Asked TakeForRoom() = 0;

protected:
    ~Placed() = default;
};

class Places
{
public:
    explicit Places(const ServiceOptions& options) : m_options(options) {}

    // Called (without the mutex) when a place may have come free or a connection may be
    // asked, until StopNotifying.
    void OnPlaceFreed(std::function<void()> freed) { m_placeFreed = std::move(freed); }
    void StopNotifying();

    // What becomes of a newcomer from `address`.
    enum class Admission
    {
        // A place: a free one; one made by asking `victim` to go (once the newcomer is
        // added); or one owed to it (the acceptor then waits until MakeRoom has made it).
        Placed,
        // None yet: no connection is over or stalled, and no address that holds more
        // than its own will has one that may be asked. It waits unstarted, holding no
        // place, and is weighed again shortly (the waiting room).
        Waits,
    };
    // `behind`: others wait (the waiting room): a free place is theirs first, and it
    // gets one only where its address is owed one by the rule (Places: 1 to 4).
    Admission Admit(const AddressKey& address, std::shared_ptr<Placed>& victim, bool behind = false);
    // Of the addresses asking (their first first), the index of the one owed a place
    // first: the one holding the fewest, by the rule; the first of those that tie.
    std::size_t MostOwed(const std::vector<AddressKey>& asking) const;
    // What each address holds of the places now (those asked to go not counted).
    AddressShares Shares() const;
    void Add(const std::shared_ptr<Placed>& connection);
    // As the connection goes: its place is free.
    void Closed(const Placed& gone);
    // A newcomer has been looked at: the acceptor, when it waits, looks again.
    void Seen();

    // Whether a newcomer may be accepted.
    bool Room();
    // While more than maxConnections hold a place, asks one to go for each newcomer owed
    // a place (never `spare`). False when one is still owed and none can be asked now.
    bool MakeRoom(const Placed* spare);
    // Asks a connection chosen here (Admit) to go.
    void AskForRoom(std::shared_ptr<Placed> victim);

    struct Figures
    {
        int open = 0;
        int answering = 0;
        long long takenForRoom = 0;
        double longestRoundTrip = 0;
    };
    Figures Now() const;

private:
    struct Entry
    {
        std::weak_ptr<Placed> connection;
        bool askedForRoom = false;
        AddressKey askedFor; // the address of the newcomer it was asked to go for
    };
    // Who may be asked at a moment: the lowest of those gone or whose exchange is over;
    // the stalled longest of each address holding stalled ones (`standing`: how long); of
    // the others, the lowest-ranked of each address (with when the address took its
    // latest place).
    struct Lowest
    {
        const Placed* connection = nullptr;
        double standing = 0;
        ConnectionClock::time_point latest{};
    };
    struct View
    {
        Lowest over;
        std::unordered_map<AddressKey, Lowest, AddressKeyHash> stalled;
        std::unordered_map<AddressKey, Lowest, AddressKeyHash> byAddress;
    };
    // What a newcomer of an address finds.
    enum class Verdict
    {
        Victim,
        Owed,
        Waits,
    };

    // How many newcomers of an address are spared (a newcomer of `newcomer`, when given,
    // counted among those holding places).
    int RoomLocked(const AddressKey& address, const AddressKey* newcomer) const;
    int TakenLocked() const { return static_cast<int>(m_open.size()) - m_askedForRoom; }
    int HeldLocked(const AddressKey& address) const;
    bool NotifyingLocked() const { return m_notify && m_placeFreed; }
    // Who may be asked now (never `spare`), a newcomer of `newcomer` counted.
    View ViewLocked(const Placed* spare, ConnectionClock::time_point now, const AddressKey* newcomer) const;
    // The one to ask for a newcomer of `address`, which is to hold `adding` more places
    // than it does (Places: 1 to 3).
    Verdict ChooseLocked(const AddressKey& address, int adding, const Placed* spare,
                         ConnectionClock::time_point now, const Placed*& victim) const;
    // Marks the connection asked, for a newcomer of `forAddress`: what to ask (nothing
    // when it has gone already, its place about to be free).
    std::shared_ptr<Placed> AskedLocked(const Placed* chosen, const AddressKey& forAddress);
    // Asks one to go for each address owed a place, while more hold one than there are.
    void OwedLocked(const Placed* spare, std::vector<std::shared_ptr<Placed>>& victims);
    void AskAll(std::vector<std::shared_ptr<Placed>> victims);
    // The asked connection's answer, from its executor.
    void Answered(const Placed* asked, Asked answer);

    const ServiceOptions& m_options;
    std::function<void()> m_placeFreed;
    mutable std::mutex m_mutex;
    bool m_notify = true;
    std::unordered_map<const Placed*, Entry> m_open;
    int m_askedForRoom = 0;
    // The places each address holds (those asked to go not counted).
    AddressShares m_shares;
    // The addresses of newcomers that hold a place beyond maxConnections, owed one, the
    // first owed first.
    std::deque<AddressKey> m_owed;
    // The acceptor waits for a place, a connection that may be asked, or room owed made.
    bool m_acceptorWaits = false;
    long long m_takenForRoom = 0;
};

// The waiting room: newcomers waiting unstarted for a place (Places::Admit: Waits),
// holding none, at most MaxWaiting, shared by address by the rule (AddressShares), each
// address counting the places it holds and its newcomers waiting: when it is full, a
// newcomer pushes out the newest of the address holding the most, when that holds more
// than the newcomer's will with it, and is itself refused otherwise. A newcomer whose
// address is owed a place never enters it (Arrive). Places freed go to those waiting in
// the rule's order: the address owed first (holding the fewest places:
// Places::MostOwed), the first of each address first.
//
//     WaitingRoom<tcp::socket> room;
//     if (auto refused = room.Arrive(places, address, std::move(socket), now, place)) ... close it;
//     for (auto& late : room.Late(now - headTime)) ... close it;
//     room.Seat(places, [&](const AddressKey& address, tcp::socket socket,
//                           std::shared_ptr<Placed> victim) { ... place it ... });
//
// Not thread-safe: the acceptor's alone.
template <typename Newcomer> class WaitingRoom
{
public:
    bool Empty() const { return m_waiting.empty(); }
    int Waiting(const AddressKey& address) const { return static_cast<int>(m_shares.Held(address)); }

    // A newcomer accepted: weighed by the places' rule at once (behind those waiting,
    // Places::Admit) and, when it gets a place, placed there (`place(address, newcomer,
    // victim)`); else it enters. What is refused for it (itself, or the one it pushes
    // out), or nothing.
    template <typename Place>
    std::optional<Newcomer> Arrive(Places& places, const AddressKey& address, Newcomer newcomer,
                                   ConnectionClock::time_point now, Place&& place)
    {
        std::shared_ptr<Placed> victim;
        if (places.Admit(address, victim, !Empty()) == Places::Admission::Placed)
        {
            place(address, std::move(newcomer), std::move(victim));
            return std::nullopt;
        }
        return Enter(places, address, std::move(newcomer), now);
    }

    // Takes a newcomer in: what is refused for it (itself, or the one it pushes out), or
    // nothing.
    std::optional<Newcomer> Enter(const Places& places, const AddressKey& address, Newcomer newcomer,
                                  ConnectionClock::time_point now)
    {
        std::optional<Newcomer> refused;
        if (static_cast<int>(m_waiting.size()) >= MaxWaiting)
        {
            // What each address holds of the places and of the room together.
            AddressShares held = places.Shares();
            for (const auto& [waiting, count] : m_shares.Addresses())
                held.Add(waiting, count);
            const AddressKey* giver =
                held.Giver(
                        address, 1,
                        [&](const AddressKey& other) { return m_shares.Held(other) > 0 ? &other : nullptr; },
                        [](const AddressKey*, const AddressKey*) { return false; })
                    .offered;
            if (!giver) return newcomer;
            const AddressKey gives = *giver;
            const auto newest = std::find_if(m_waiting.rbegin(), m_waiting.rend(),
                                             [&](const Entry& waits) { return waits.address == gives; });
            refused.emplace(std::move(newest->newcomer));
            m_waiting.erase(std::next(newest).base());
            m_shares.Add(gives, -1);
        }
        m_waiting.push_back({address, std::move(newcomer), now});
        m_shares.Add(address, 1);
        return refused;
    }

    // Those that came before `late`, out (the first first).
    std::vector<Newcomer> Late(ConnectionClock::time_point late)
    {
        std::vector<Newcomer> out;
        for (auto waits = m_waiting.begin(); waits != m_waiting.end();)
        {
            if (waits->since >= late)
            {
                ++waits;
                continue;
            }
            out.push_back(std::move(waits->newcomer));
            m_shares.Add(waits->address, -1);
            waits = m_waiting.erase(waits);
        }
        return out;
    }

    // Weighs those waiting, the address owed a place first, each address until it gets
    // none; `place(address, newcomer, victim)` takes in each that gets one. How many did.
    template <typename Place> int Seat(Places& places, Place&& place)
    {
        // The addresses asking, in the order their first came.
        std::vector<AddressKey> asking;
        for (const Entry& waits : m_waiting)
            if (std::find(asking.begin(), asking.end(), waits.address) == asking.end())
                asking.push_back(waits.address);
        int seated = 0;
        while (!asking.empty())
        {
            const auto owed = asking.begin() + static_cast<std::ptrdiff_t>(places.MostOwed(asking));
            const AddressKey address = *owed;
            std::shared_ptr<Placed> victim;
            if (places.Admit(address, victim) != Places::Admission::Placed)
            {
                asking.erase(owed);
                continue;
            }
            const auto first = std::find_if(m_waiting.begin(), m_waiting.end(),
                                            [&](const Entry& waits) { return waits.address == address; });
            Newcomer newcomer = std::move(first->newcomer);
            m_waiting.erase(first);
            m_shares.Add(address, -1);
            if (m_shares.Held(address) == 0) asking.erase(owed);
            ++seated;
            place(address, std::move(newcomer), std::move(victim));
        }
        return seated;
    }

private:
    struct Entry
    {
        AddressKey address;
        Newcomer newcomer;
        ConnectionClock::time_point since;
    };
    std::deque<Entry> m_waiting;
    AddressShares m_shares;
};
