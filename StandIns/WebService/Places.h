// The registry of places: who holds one of the service's maxConnections places, the
// places each address holds (PeerAddress.h: of IPv6 its /64 network), and who is asked
// to go when a newcomer needs one (Connections.h tells the whole; ConnectionRank.h what
// a connection is ranked by).
//
//     Places places(options);
//     places.OnPlaceFreed([&] { ... look again ... });
//     if (!places.Room()) ... accept no one now: look again when told, or shortly;
//     std::shared_ptr<Placed> victim;
//     if (!places.Admit(address, victim)) ... close it before any TLS work;
//     places.Add(connection);
//     if (victim) places.AskForRoom(victim);
//     if (!places.MakeRoom(connection.get())) ... look again shortly;
//     ...
//     places.Closed(connection);       // as it goes
//
// One budget per peer: the places are shared by address, max-min. While a place is free
// a newcomer takes it, whatever its address holds. While all are held, a newcomer of
// address A is weighed by the places each address holds (A's counting the newcomer):
//   1. one gone (its place about to be free), then one whose reply and close
//      notification its peer has all acknowledged, makes room before any other,
//      whatever its address: nothing is lost by its going;
//   2. else the connection of lowest rank that may be asked of the addresses that hold
//      the most among those holding more than A (when no address holds more than one
//      and A holds none, among all that hold one: more addresses ask than there are
//      places); an address none of whose connections may be asked is passed over for
//      the next, and between equal holders the lowest-ranked of all of theirs goes;
//   3. when addresses hold more than A but none of theirs may be asked, the newcomer
//      keeps its place beyond maxConnections, owed one: room is made for it from them
//      as soon as one of theirs may be asked (unless a place comes free first), and no
//      one more is taken in meanwhile;
//   4. else (no other address holds more than A: A holds its part, or more) A makes
//      room within itself: the newcomer takes the place of A's own connection of lowest
//      rank that may be asked, once A's newcomers leave room for it (below). Until then,
//      or while none of A's may be asked, it waits, unstarted and holding no place, as
//      it would in the listen queue, and is weighed again as newcomers are looked at and
//      places come free (and at least every RoomRetry), the first of its address first.
//      At most MaxWaiting wait, across all addresses: beyond them one more is closed as
//      it is accepted, before any TLS work, and one that has waited headSeconds goes.
// So places pass from the addresses that hold the most to those that hold fewer until
// none holds two more than another that asks: with N addresses asking for all they can
// get, each holds its part, maxConnections / N, give or take one, and one that asks for
// fewer keeps all it asks for. A connection is asked to go for a newcomer of another
// address only when its own address holds more than that address will with it (or
// each holds one at most and the newcomer is its address's first), or when its
// exchange is over. Rank orders the connections within one address (and between the
// equal holders a newcomer takes from), never which address gives: a burst, a far link
// or a crowd of silent handshakes buys its addresses no more than their parts.
//
// May be asked: never one being answered, at full speed over a round trip, not yet
// started or owed a look (Placed::RoomStanding); nor, of each address, its newest
// newcomers (Placed::Newcomer) within its newcomers' room. The newcomers' room of all,
// a quarter of the places (at least one), is shared by the addresses holding places
// (the newcomer's counted), each its part rounded down: one address alone has all of
// it, 33 addresses one each, more than a quarter of the places' worth of addresses
// none. Its older newcomers are ranked as any other (having moved next to nothing,
// near the bottom, the older first). Silent handshakes of many addresses thus hold a
// quarter of the places spared at most and none of another address's, and a flood of
// one address's newcomers waits for its own room (4: while as many as its room, at
// least one, await their peers), leaving its other connections and its spared
// newcomers alone.
//
// One asked to go may decline (its peer moved bytes not counted yet): it is ranked
// again, and a place is sought again for the same address. One that has gone on its
// own since it was chosen has made the room all the same. Those asked to go no longer
// count in their address's places.
//
// The acceptor (Room): it takes in a newcomer while a place is free, or while some
// connection may be asked for one (a newcomer of an address holding none could take
// it), unless a newcomer is owed room (3) or MaxClosingForRoom asked to go have not gone.
// A connection waiting in the listen queue has no address until it is accepted: a rich
// address's newcomers are accepted to be weighed, and wait, or are closed at once when
// too many wait (4).
// With a single address (all clients on one host) it holds every place: each newcomer
// makes room within it as the lowest-ranked goes, while its newest quarter of
// newcomers are spared and the next ones wait, and while none may be asked no one is
// taken in.
//
// Thread-safety: every call from any thread. Its mutex is never held while a
// connection is asked (posted to the connection's executor, where it answers) nor
// while the place-freed function runs; a connection's standing is read under it.
#pragma once

#include "StandIns/WebService/ConnectionRank.h"
#include "StandIns/WebService/PeerAddress.h"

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
// Newcomers held unstarted while their address can make no room of its own (Admit:
// Waits), across all addresses: beyond this many, such a newcomer is refused.
inline constexpr int MaxWaiting = 64;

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
        // None yet: its address holds its part, and its newcomers fill its room or none
        // of its own may be asked. It waits unstarted, holding no place, and is weighed
        // again shortly.
        Waits,
        // So, when it may not wait (too many wait already).
        Refused,
    };
    Admission Admit(const AddressKey& address, std::shared_ptr<Placed>& victim, bool mayWait = true);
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
        long long refusedForAddress = 0;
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
    // Who may be asked at a moment: the lowest-ranked of each address, and the lowest
    // of those gone or whose exchange is over.
    struct Lowest
    {
        const Placed* connection = nullptr;
        double standing = 0;
    };
    struct View
    {
        Lowest over;
        std::unordered_map<AddressKey, Lowest, AddressKeyHash> byAddress;
        // The newcomers of each address that has any.
        std::unordered_map<AddressKey, int, AddressKeyHash> newcomers;
    };
    // What a newcomer of an address finds.
    enum class Verdict
    {
        Victim,
        Owed,
        Waits,
    };

    // How many newcomers of an address are spared when `addresses` hold places.
    int RoomLocked(int addresses) const;
    int TakenLocked() const { return static_cast<int>(m_open.size()) - m_askedForRoom; }
    int HeldLocked(const AddressKey& address) const;
    bool NotifyingLocked() const { return m_notify && m_placeFreed; }
    // Who may be asked now when `addresses` hold places (never `spare`).
    View ViewLocked(const Placed* spare, ConnectionClock::time_point now, int addresses) const;
    // The one to ask for a newcomer of `address`, which holds `holding` places with it
    // (Places: 1, 2 and 4).
    Verdict ChooseLocked(const AddressKey& address, int holding, const Placed* spare,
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
    std::unordered_map<AddressKey, int, AddressKeyHash> m_places;
    // The addresses of newcomers that hold a place beyond maxConnections, owed one, the
    // first owed first.
    std::deque<AddressKey> m_owed;
    // The acceptor waits for a place, a connection that may be asked, or room owed made.
    bool m_acceptorWaits = false;
    long long m_takenForRoom = 0;
    long long m_refusedForAddress = 0;
};
