// The game server's login work and its share of the server's time: the datagrams of
// logins (new logins, and those of logins still proving) wait here while the players'
// datagrams are handled as they are read, and are handled in their turn as far as their
// budget allows; what a full queue has no room for is shed, drawn at random.
//
//     LoginWork work(clock);                               // the clock the budget runs on
//     work.Push(LoginWork::Kind::Login, from, datagram);   // false: one was shed, or too long
//     bool more = work.Run([&](const Endpoint& from, std::span<const std::uint8_t> d) {...});
//
// The budget: login work may take LoginWorkShare of the time, measured on the clock
// around each datagram's handling (everything it makes the server do, its sends
// included). It is a credit that grows at LoginWorkShare of the time that passes, up to
// LoginWorkBurst, and each datagram handled takes what its handling took; one Run goes
// on while credit is left, for LoginWorkSlice at most, so that the socket is read again
// soon. The server runs it when no datagram waits to be read, and a slice at least every
// 4 ms however busy its socket is: a floor of a quarter of the time (GameServerSocket.h).
//
// The datagrams of logins still proving (their copies and their answers to the probes:
// a tag check and at most a probe each) and new logins (a key derived, a tag check, the
// answer and the first probe) wait apart, in a queue of LoginWorkQueue datagrams each,
// and are taken in turn while both wait: a flood of either leaves the other half the
// turns, and a login's answers to its probes share their queue with no new login,
// whatever the new logins do. Every datagram waits in an entry of its own, a login's
// copies too (the client sends them in a burst; all but the first cost a look-up and a
// tag check). When a queue is full, the datagram that is shed is drawn at random among
// those waiting and the one that comes, each one chance: so a client's eleven copies
// are eleven chances, and which one goes is nothing a sender can choose. An entry
// lasts as many arrivals as its queue holds on average, more at times.
//
// One thread: the server's.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

inline constexpr double LoginWorkShare = 0.75;
inline constexpr double LoginWorkBurst = 0.02;
inline constexpr double LoginWorkSlice = 0.001;
// A full server's logins at once, each with the client's eleven copies (255 x 11), fit.
inline constexpr std::size_t LoginWorkQueue = 4096;

class LoginWork
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    // Handles a datagram.
    using Handle = std::function<void(const Endpoint&, std::span<const std::uint8_t>)>;
    enum class Kind
    {
        Proving, // a datagram from an endpoint with a login still proving
        Login,   // a login from elsewhere
    };
    // Longer datagrams are no login work: a login is 64 bytes, a ping 11, a spawn 44, and
    // the client sends nothing long before it is a player (what a login still proving sends
    // is read for its proof, its pings and its spawns only: ProvingLogin.h).
    static constexpr std::size_t SlotBytes = 256;

    // `clock`: seconds, steady.
    explicit LoginWork(std::function<double()> clock);

    // Keeps the datagram for its turn; false when it is too long to keep, or a datagram of
    // its kind (perhaps this one) was shed to make room.
    bool Push(Kind kind, const Endpoint& from, std::span<const std::uint8_t> datagram);
    // Handles what waits, the kinds in turn, while the budget allows; true when work is
    // left that the budget allows now (the slice ran out: run again soon).
    bool Run(const Handle& handle);

    // Entries waiting.
    std::size_t Waiting() const { return m_queues[0].count + m_queues[1].count; }
    // Datagrams shed or too long, since the start.
    std::uint64_t Shed() const { return m_shed; }
    // The seconds spent on login work, since the start.
    double Spent() const { return m_spent; }

private:
    struct Slot
    {
        Endpoint from;
        std::uint16_t size = 0;
        std::array<std::uint8_t, SlotBytes> bytes{};
    };
    struct Queue
    {
        std::vector<Slot> slots = std::vector<Slot>(LoginWorkQueue);
        std::size_t head = 0;
        std::size_t count = 0;
    };
    void Refill(double now);

    std::function<double()> m_clock;
    std::array<Queue, 2> m_queues;
    // The kind whose turn is next.
    std::size_t m_turn = 0;
    double m_credit = LoginWorkBurst;
    double m_refilled = -1.0;
    std::uint64_t m_shed = 0;
    double m_spent = 0.0;
    // Which datagram is shed must not be foreseen: seeded from the system's random source.
    std::mt19937_64 m_draw;
};
