// The keyed hash the server's tables are indexed by: SipHash-2-4 under a 128-bit key
// drawn from the system's random source, so that a sender who does not know the key can
// steer no output (aim at no bucket). Pure functions; any thread.
//
//     const std::uint64_t h = KeyedHash(key, bytes);
//     const auto bytes = EndpointBytes(endpoint);  // what an endpoint is hashed as
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>

// SipHash-2-4 of `bytes` under `key`.
std::uint64_t KeyedHash(const std::array<std::uint64_t, 2>& key, std::span<const std::uint8_t> bytes);
// The bytes of an endpoint: its address (IPv4 in the first 4 of 16) and its port, high
// byte first.
std::array<std::uint8_t, 18> EndpointBytes(const boost::asio::ip::udp::endpoint& from);
