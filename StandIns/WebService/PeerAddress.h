// The address a peer is counted by: the places are shared by address (Places.h), and
// the page views waiting for a page thread bounded for each (PageTurns.h). An IPv4
// address, or the /64 network of an IPv6 one (one host's share: a host may hold a whole
// /64); an IPv4 address mapped into IPv6 counts as itself.
//
//     AddressKey key = AddressOf(endpoint.address());
//     std::unordered_map<AddressKey, int, AddressKeyHash> places;
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>

struct AddressKey
{
    std::uint64_t bits = 0;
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
