/*
 * Reduces a peer's address to a comparable key and cuts that key to wider prefixes.
 */
#include "StandIns/WebService/PeerAddress.h"

#include <cstddef>

AddressKey AddressOf(const boost::asio::ip::address& address)
{
    if (address.is_v4()) return {address.to_v4().to_uint(), false};
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint(), false};
    const auto bytes = v6.to_bytes();
    std::uint64_t network = 0;
    // The first byte ends up highest, so PrefixOf can cut from the low end.
    for (std::size_t i = 0; i < 8; ++i)
        network = network << 8 | bytes[i];
    return {network, true};
}

AddressKey PrefixOf(const AddressKey& address, int level)
{
    if (!address.v6 || level >= AddressLevels - 1) return address;
    // /48, then /56, of the /64 held in the key.
    const int dropped = level == 0 ? 16 : 8;
    // Low bits 0xABCD become 0x0000 at level 0 and 0xAB00 at level 1.
    return {address.bits >> dropped << dropped, true};
}
