// The faults a script puts on what the game server sends its players (GameScript.h):
// a share of datagrams lost, duplicated or held back behind the next, datagrams signed
// with a wrong key, one numbered 20000 ahead, one of 3000 bytes, datagrams of random
// bytes, and silence. Every datagram to a player goes through them, in the order it is
// sent; the random choices are drawn from the script's seed.
//
//     Faults faults(seed);
//     faults.Apply(step);                               // a fault step of the script
//     faults.Emit(to, key, datagram, outgoing);         // sent, or not, or changed
//
// One thread: the server's (the relay threads send through no faults).
#pragma once

#include "Network/ReliableQueue.h"
#include "StandIns/GameServer/GameScript.h"
#include "StandIns/GameServer/Relay.h"

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <random>
#include <span>
#include <vector>

class Faults
{
public:
    explicit Faults(std::uint32_t seed) : m_random(seed) {}
    // Takes the step when it is a fault's ("loss", "silence"...): false when it is not one.
    bool Apply(const GameScriptStep& step);
    // Nothing more is sent.
    void Silence() { m_silent = true; }
    bool Silent() const { return m_silent; }
    // Whether the faults change what is sent.
    bool Active() const;
    // Sends the datagram (signed with `key`) to `to` through the faults, into `out`.
    void Emit(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> key,
              SharedDatagram datagram, std::vector<OutgoingDatagram>& out);

private:
    std::mt19937 m_random;
    double m_loss = 0.0, m_duplicate = 0.0, m_reorder = 0.0;
    int m_wrongKey = 0;
    bool m_silent = false;
    bool m_sequenceJump = false;
    bool m_oversize = false;
    int m_garbage = 0;
    std::optional<OutgoingDatagram> m_heldBack;
};
