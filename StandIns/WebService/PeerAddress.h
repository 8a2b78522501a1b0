// The address a peer is counted by in the rooms peers share (Places.h), and the page
// views waiting for a page thread bounded for each (PageTurns.h). An IPv4 address, or
// the /64 network of an IPv6 one (a host may hold a whole /64); an IPv4 address mapped
// into IPv6 counts as itself. An IPv6 address also counts by its wider prefixes: its
// /48 (a site) and, within that, its /56 (a customer's usual prefix): PrefixOf gives the
// prefix at each level, the widest first. An IPv4 address is the same at every level.
//
//     AddressKey key = AddressOf(endpoint.address());
//     std::unordered_map<AddressKey, int, AddressKeyHash> places;
//     AddressKey site = PrefixOf(key, 0);   // of IPv6 its /48
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>

struct AddressKey
{
    std::uint64_t bits = 0; // an IPv4 address; of IPv6 the top 64 bits
    bool v6 = false;
    bool operator==(const AddressKey&) const = default;
};

struct AddressKeyHash
{
    std::size_t operator()(const AddressKey& key) const
    {
        return std::hash<std::uint64_t>{}(key.bits) ^ key.v6;
    }
};

AddressKey AddressOf(const boost::asio::ip::address& address);

// The levels an address counts by: of IPv6 its /48, /56 and /64, the widest first.
inline constexpr int AddressLevels = 3;
// The prefix of `address` at `level` (AddressLevels - 1: the address itself).
AddressKey PrefixOf(const AddressKey& address, int level);
