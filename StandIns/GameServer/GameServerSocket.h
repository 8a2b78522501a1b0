// The game server's socket loop: the core (GameServerCore.h) on a UDP socket bound to
// options.address:options.port, in an io_context's handlers, ticking at 120 Hz.
//
//     StandInGameServer server(io, options);
//     server.Start();                              // runs in io's handlers
//
// Reading: a wait for the socket, then reads one after the other (recvmsg), ReceiveBatch
// and one at most, until a read would block. Each datagram brings the kernel's count of
// the datagrams dropped at the socket, chiefly for a full buffer (SO_RXQ_OVFL, as it was
// when the datagram came; DropCounter); the core is given it with the datagram
// (SocketDrops), so what the socket dropped counts as no player's missing datagrams, and
// a datagram of a login waiting for login work is judged by the count as the core last
// had it when its turn comes. The socket is empty when, and only when, a read would
// block (EAGAIN): never judged by the size of the next datagram, which is 0 for an empty
// one. That truth alone moves the time up to which players are judged heard (the core's
// HeardUpTo: a datagram waiting in the socket since is the server's lateness, not the
// player's), gives login work its turn and lets a relay round start at once.
//
// Players first: a player's datagram is handled as it is read; the datagrams of logins
// (new logins, and those of logins still proving) wait for login work (LoginWork.h): the
// key derivations, tag checks, answers, probes and proofs of logins. Login work runs when
// the socket is empty (after a batch that emptied it, at a tick, and again after each
// slice of a millisecond), and however busy the socket is, a slice at least every 4 ms (a
// floor of a quarter of the time: a server full of players still lets newcomers in); it
// takes at most LoginWorkShare, three quarters, of the server's time. So login work has
// the time the players and the reading leave, up to three quarters; when the server falls
// behind it has less, and what has no time waits and is shed, never a player's position
// or ping. Three quarters: under a crowd of real addresses logging in 22,000 times a
// second (bench/README.md) half let 13 of 16 newcomers in, three quarters all 16; the
// last quarter stays free for the ticks, resends and what comes in a burst. Reading the
// socket is no login work: a forged login costs the read and a look-up until its turn.
//
// Relaying: positions are relayed in rounds (Relay.h), due as RelayPacing says, split over
// up to RelayThreads threads (no more than the server's cores) when a round is large,
// each signing and sending (sendmmsg) for players of its own.
//
// Sending: only what left the socket was sent (GameServerCore.h: Sending). What the
// socket has no room for (EAGAIN: its send buffer is full, the uplink saturated) waits in
// the core, each player's in order, and goes by fair turns between the players as the
// socket has room: when the io_context finds the socket writable (half its buffer free),
// and at each tick, so that the players are given their positions at their turns 120
// times a second at least (ENOBUFS, the system short of buffers, has no writability to
// wait for: the ticks alone try again then). While anything waits, what is new waits
// behind it, the relay rounds make no positions and the relay threads send nothing of
// their own. A datagram that cannot go to its address at all goes as lost, as the network
// may lose it. The server never blocks on its socket.
//
// One thread: the io_context's, but for the parts of a relay round, which run on the relay
// threads while the server's thread waits for them.
#pragma once

#include "StandIns/GameServer/GameServerCore.h"
#include "StandIns/GameServer/LoginWork.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct mmsghdr;

// When a relay round is due: once the socket has been found empty since the last round,
// or once reading has had Interval (10 ms) and as long as the last round took. So
// relaying never starves reading: however long rounds grow, the players' datagrams
// (their acknowledgements among them) have half the thread at least, and do not wait in
// the socket until it overflows and loses them.
class RelayPacing
{
public:
    static constexpr double Interval = 0.01;
    // The socket was found empty: a read would have blocked.
    void Drained() { m_drained = true; }
    bool Due(double now) const { return m_drained || now - m_ended >= std::max(Interval, m_took); }
    // A round ran from `started` to `ended`.
    void Ran(double started, double ended)
    {
        m_drained = false;
        m_ended = ended;
        m_took = ended - started;
    }

private:
    bool m_drained = false;
    double m_ended = -std::numeric_limits<double>::infinity();
    double m_took = 0.0;
};

// The datagrams a socket dropped since it was made, from the kernel's count that each
// datagram brings (SO_RXQ_OVFL: 32 bits that wrap, as it was when the datagram came; it
// only grows, so a count behind the last adds nothing).
class DropCounter
{
public:
    // A datagram's count (0 when it brought none); what was dropped in all.
    std::uint64_t Note(std::uint32_t count);

private:
    std::uint32_t m_last = 0;
    std::uint64_t m_total = 0;
};

// Whether a read of the socket would block now (nothing waits in it); false too when
// something waits that is an empty datagram.
bool ReadWouldBlock(int socket);

// The core on a UDP socket; ticks at 120 Hz. A player's datagram is handled as it is
// read; the logins' wait for their share of the time (LoginWork), measured on the steady
// clock whatever `clock` gives the core. It is not made (throws) when its socket cannot
// be bound or cannot count its drops.
class StandInGameServer
{
public:
    StandInGameServer(boost::asio::io_context& io, GameServerOptions options);
    ~StandInGameServer();
    StandInGameServer(const StandInGameServer&) = delete;
    StandInGameServer& operator=(const StandInGameServer&) = delete;
    // With `ownTicks` false the owner calls Step instead of the 120 Hz timer.
    void Start(bool ownTicks = true);
    void Stop();
    // One tick of the core at `now`, and what it sends.
    void Step(double now);
    GameServerCore& Core() { return m_core; }
    const LoginWork& Logins() const { return m_logins; }
    // The clock the core is given (default: the steady clock in seconds).
    std::function<double()> clock;
    // How datagrams are handed to the socket (default: sendmmsg, never blocking): how many
    // of `count` went, or -1 with errno set. Tests put the system's refusals in its place.
    // Called by the relay threads too.
    std::function<int(int socket, mmsghdr* messages, unsigned count)> sendMessages;

private:
    void Receive();
    // Reads and takes what the socket holds, ReceiveBatch and one at most.
    void ReadBatch();
    // Reads the next datagram into the buffer (its size in m_received, its sender in
    // m_sender) and hands the core the socket's drops as it brought them.
    enum class ReadResult
    {
        Datagram,
        Empty,
        Failed,
    };
    ReadResult ReadDatagram();
    // Takes the datagram of `count` bytes in the buffer: a player's is handled, a
    // login's waits for its turn.
    void Take(std::size_t count);
    // Handles the datagram (that came `copies` times in a row), and sends what comes of it.
    void Handle(const boost::asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram,
                std::size_t copies = 1);
    // The login work the budget allows now, when the socket is empty (or its floor is
    // due); more soon when the slice ran out.
    void RunLoginWork();
    void ScheduleTick();
    // Sends what the core made, or has it wait (GameServerCore::Send).
    void Flush();
    // Relays the waiting positions, over the relay threads when the round is large, when
    // a round is due (RelayPacing).
    void RelayRound();
    // Sends the datagrams in batches (sendmmsg) while the socket takes them: how many went
    // (or cannot go to their address at all). Notes why the next did not.
    std::size_t SendSome(std::span<const OutgoingDatagram> datagrams);
    // What waits goes by turns as far as the socket takes it; then, while anything still
    // waits, a wait for room (unless one is under way, or the system was short of buffers:
    // the ticks try again).
    void SendWaiting();
    void WaitForRoom();
    // Whether the socket is empty now: when it is, everything that came was read.
    bool FoundEmpty();
    // Notes that the socket was found empty now.
    void Drained();

    GameServerCore m_core;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::ip::udp::endpoint m_sender;
    std::array<std::uint8_t, MaximumDatagramSize + 1> m_buffer{};
    std::size_t m_received = 0;
    DropCounter m_drops;
    LoginWork m_logins;
    // A run of login work is posted to the io_context.
    bool m_loginsPosted = false;
    // When login work last ran while datagrams waited (its floor of the time).
    double m_lastLoginRun = 0.0;
    RelayPacing m_pacing;
    std::unique_ptr<RelayPool> m_relay;
    std::vector<std::vector<OutgoingDatagram>> m_relayOut;
    GameServerCore::Sender m_send;
    // A wait for room in the socket is under way; the last send found the system short of
    // buffers (no wait for room then: the ticks try again).
    bool m_waitingForRoom = false;
    std::atomic<bool> m_noBuffers{false};
    bool m_running = false;
    // Handlers that run after the server is gone see this expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
