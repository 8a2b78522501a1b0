// The game server's relaying: what a player sends for the others to see (its positions)
// fanned out to every other player as far as each takes it, thinned alike for all. Its
// shares (what each player may have relayed, and how often its players may come and go)
// are RelayShares.h's; what every player is told as it is (spawns, despawns, kills,
// logouts), in order and never thinned, is the core's (GameServerCore.h).
//
//     PositionRelay relay;                         // the positions waiting to go
//     relay.Join(id);                              // a recipient
//     relay.Put(from, message, payload);           // the newest of `from`
//     relay.Withdraw(from);                        // a spawn, kill or logout of `from`
//     relay.Fan(recipients, part, parts, now, &out, emit, waiting);   // a round, part by part
//     relay.EndRound();
//     relay.Pull(recipient, now, out);             // at its turn at the socket
//
// Positions: each player's newest position waits, one a player (a newer one takes the
// place of one not yet sent: thinning, alike for every recipient that has not had it);
// each recipient has had each player's up to some position. A round sends each recipient
// the positions it has not had, as far as its window takes them (ReliableChannel::Room);
// what its window holds back waits for the next round, replaced meanwhile by anything
// newer, and the recipient is looked at in every round until it has caught up (from where
// it stopped, so that every player's positions reach it in turn). A position never goes
// after a spawn, despawn, kill or logout of its player that went before it: each withdraws
// what was read of that player before it (Withdraw; a kill its victim's). A recipient is
// sent what is read once it is there.
// A recipient the round's `waiting` names (while datagrams wait for room in the server's
// socket, GameServerCore.h: Sending) is sent nothing in the round: at its turn at the
// socket, once what waited for it went, it is given what it has not had (Pull), the
// newest of each player then. So under a saturated uplink each recipient takes its
// turns' share, and what the server sheds is positions it never made, each replaced by a
// newer one meanwhile; nothing numbered is dropped unsent.
// A round's parts take the recipients by turns (the i-th to part i mod parts) and may run
// on threads of their own: each touches its own recipients only. A part's datagrams come
// out by turns of its recipients, one each (interleaved): when the socket takes only some
// of a batch, what it took went to every recipient alike.
//
// Threads: RelayPool runs a round's parts on RelayThreads - 1 threads beside the server's
// own, which waits for them; the server uses nothing else of the core meanwhile.
#pragma once

#include "Network/GameMessages.h"
#include "Network/ReliableQueue.h"
#include "StandIns/GameServer/RelayShares.h"
#include "StandIns/GameServer/ReliableChannel.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

// Threads that sign and send a relay round at most (the server's own among them).
inline constexpr std::size_t RelayThreads = 4;

// A datagram to send, where, and the player it goes to (0: no player's, a login's).
struct OutgoingDatagram
{
    boost::asio::ip::udp::endpoint to;
    SharedDatagram datagram;
    std::uint8_t player = 0;
};

class PositionRelay
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    struct Recipient
    {
        std::uint8_t id = 0;
        ReliableChannel* channel = nullptr;
        Endpoint endpoint;
        // Its key (a datagram the faults change is signed again).
        std::span<const std::uint8_t> key;
    };
    // Sends a datagram as any other (through the server's faults).
    using Emit = std::function<void(const Recipient&, const SharedDatagram&)>;
    // Whether datagrams of the recipient's wait for room in the server's socket (null:
    // none ever does).
    using Waiting = std::function<bool(std::uint8_t id)>;

    PositionRelay();

    // `id` is a recipient: of what is read from now on.
    void Join(std::uint8_t id);
    void Leave(std::uint8_t id);
    // The newest position of player `from` (whose header is the one relayed).
    void Put(std::uint8_t from, const QRXSeriC::MPosition& message, std::span<const std::uint8_t> payload);
    // Nothing of `from` read so far goes any more.
    void Withdraw(std::uint8_t from);
    // The datagrams the next round makes at most, to `recipients` players (0: no round due).
    std::size_t Work(std::size_t recipients) const;
    // The round's part-th of `parts` sets of recipients: into `out`, interleaved, or through
    // `emit` when `out` is null; none to a recipient for which something is `waiting`.
    void Fan(std::span<const Recipient> recipients, std::size_t part, std::size_t parts, double now,
             std::vector<OutgoingDatagram>* out, const Emit& emit, const Waiting& waiting = {});
    // After the round's parts.
    void EndRound();
    // What `recipient` has not had, the newest of each player, as far as its window takes
    // it, into `out` (its turn at the server's socket: GameServerCore.h, Sending). Not
    // while a round's parts run.
    void Pull(const Recipient& recipient, double now, std::vector<OutgoingDatagram>& out);

    // Positions replaced before a round relayed them, and positions a recipient's window
    // (or what waited for it at the socket) held back in a round (each once a recipient
    // and round).
    std::uint64_t Thinned() const { return m_thinned; }
    std::uint64_t HeldBack() const { return m_heldBack.load(std::memory_order_relaxed); }

private:
    struct Latest
    {
        // Counts the player's positions (60 a second at most within its share: years).
        std::uint32_t version = 0;
        bool valid = false;
        QRXSeriC::MPosition message;
        std::vector<std::uint8_t> payload;
    };
    struct Had
    {
        // The version of each player's position it has had (or that was withdrawn since).
        std::array<std::uint32_t, 256> version{};
        // Held back by its window in the last round, and the player it goes on from.
        bool behind = false;
        std::uint8_t next = 1;
        // The positions read (m_puts) when it was last given all it had not had.
        std::uint64_t pulled = ~std::uint64_t{0};
    };
    // Sends `recipient` what it has not had as far as its window takes; into `out` or
    // through `emit`.
    void FanTo(const Recipient& recipient, double now, std::vector<OutgoingDatagram>* out, const Emit& emit,
               const Waiting& waiting, std::uint64_t& heldBack);

    std::array<Latest, 256> m_latest;
    // The players with a position read since the last round, and whether each is listed.
    std::vector<std::uint8_t> m_changed;
    std::array<bool, 256> m_listed{};
    std::array<std::unique_ptr<Had>, 256> m_had;
    std::size_t m_behind = 0;
    // Positions read so far.
    std::uint64_t m_puts = 0;
    std::uint64_t m_thinned = 0;
    std::atomic<std::uint64_t> m_heldBack{0};
};

// Threads that run the parts of a relay round beside the server's own: the server's thread
// hands out a round and waits until every part is done.
class RelayPool
{
public:
    using Job = std::function<void(std::size_t part)>;
    explicit RelayPool(std::size_t workers);
    ~RelayPool();
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;
    std::size_t Threads() const { return m_threads.size() + 1; }
    // Runs job(part) for each of `parts` parts (at most Threads()), part 0 on this thread.
    void Run(std::size_t parts, const Job& job);

private:
    void Work(std::size_t part);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const Job* m_job = nullptr;
    std::size_t m_parts = 0;
    std::size_t m_pending = 0;
    std::uint64_t m_generation = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// The cores the process may run on, RelayThreads at most.
std::size_t RelayThreadCount();
