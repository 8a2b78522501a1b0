// The registry of places and shares: who holds one of the service's maxConnections
// places, the places each address holds, and who is asked to go when a newcomer needs
// one (Connections.h tells the whole; ConnectionRank.h what a connection is ranked by).
//
//     Places places(options);
//     places.OnPlaceFreed([&] { ... look again ... });
//     std::shared_ptr<Placed> victim;
//     if (!places.Admit(address, victim)) ... close it before any TLS work;
//     places.Add(connection);
//     if (victim) places.AskForRoom(victim);
//     if (!places.MakeRoom(connection.get())) ... look again shortly;
//     ...
//     places.Closed(connection);       // as it goes
//
// Places: at most maxConnections hold one. When another arrives, one already gone (its
// place about to be free), then one whose reply and close notification its peer has
// all acknowledged, makes room before any other; else the connection of lowest
// standing (GoesBefore), but never one that may not be asked (Placed::RoomStanding:
// one being answered, at full speed, owed a look, or a newcomer). While a quarter of
// the places (at least one) are held by newcomers, no more are taken in to be made
// room for: were newcomers taken in faster than the connections' threads look at them
// and they answer, they and those already asked to go would leave the others alone to
// be asked; nor while MaxClosingForRoom asked to go have not gone. One asked to go may
// decline (it is ranked again, and the next is asked); one that has gone on its own
// since it was chosen has made the room all the same.
//
// Shares: an address holds at most a quarter of the places, and never fewer than
// LeastPlacesPerAddress (all of them, when there are fewer). A newcomer of an address
// that holds its share takes the place of that address's connection of lowest standing
// that may be asked (should that one decline, the next of that address is asked), and
// when none may be, it is refused (closed as it is accepted). Those asked to go no
// longer count in their address's share.
//
// Thread-safety: every call from any thread. Its mutex is never held while a
// connection is asked (posted to the connection's executor, where it answers) nor
// while the place-freed function runs; a connection's standing is read under it.
#pragma once

#include "StandIns/WebService/ConnectionRank.h"
#include "StandIns/WebService/PeerAddress.h"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

struct ServiceOptions;

// Connections asked to go for a place and not yet gone: while this many are, no more
// are accepted.
inline constexpr int MaxClosingForRoom = 64;

// A connection as the places see it. Its reads are from any thread.
class Placed
{
public:
    virtual const AddressKey& Address() const = 0;
    virtual ConnectionClock::time_point Accepted() const = 0;
    // Not yet looked at, or awaiting its peer's answer to the service's hello.
    virtual bool Newcomer(ConnectionClock::time_point now) const = 0;
    // Its standing when it may be asked to go for a place at `now`; nothing when it may
    // not be. One gone, then one whose exchange is over, stand below any other.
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

    // Called (without the mutex) when a place may have come free, until StopNotifying.
    void OnPlaceFreed(std::function<void()> freed) { m_placeFreed = std::move(freed); }
    void StopNotifying();

    // Whether a newcomer from `address` may have a place: its address holds fewer than
    // its share, or one of that address may be asked to go for it (`victim`, to be
    // asked once the newcomer is added). Otherwise it is refused.
    bool Admit(const AddressKey& address, std::shared_ptr<Placed>& victim);
    void Add(const std::shared_ptr<Placed>& connection);
    // As the connection goes: its place is free.
    void Closed(const Placed& gone);
    // A newcomer has been looked at: the acceptor may take in more.
    void Seen();

    // Whether a newcomer may be accepted: a place is free, or one can be made.
    bool Room();
    // While more than maxConnections hold a place, asks the one of lowest standing
    // that may be asked (other than `spare`) to go; its decline asks the next. False
    // when more hold one and none can be asked now.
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
    };

    int TakenLocked() const { return static_cast<int>(m_open.size()) - m_askedForRoom; }
    int MostNewcomers() const;
    int PlacesPerAddress() const;
    bool NotifyingLocked() const { return m_notify && m_placeFreed; }
    // The one to ask for a place: of lowest standing among those that may be asked
    // (of `within` only, when given).
    const Placed* CandidateLocked(const Placed* spare, ConnectionClock::time_point now,
                                  const AddressKey* within = nullptr) const;
    void AskedLocked(Entry& entry, const Placed& asked);
    // The asked connection's answer, from its executor.
    void Answered(const Placed* asked, Asked answer);

    const ServiceOptions& m_options;
    std::function<void()> m_placeFreed;
    mutable std::mutex m_mutex;
    bool m_notify = true;
    std::unordered_map<const Placed*, Entry> m_open;
    int m_askedForRoom = 0;
    // The places each address holds (those asked to go no longer counted).
    std::unordered_map<AddressKey, int, AddressKeyHash> m_places;
    // The acceptor waits for a newcomer to be looked at.
    bool m_acceptorWaits = false;
    long long m_takenForRoom = 0;
    long long m_refusedForAddress = 0;
};
