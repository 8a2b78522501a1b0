/*
 * Mixes the input, eight bytes at a time, into four 64-bit words of state seeded from the key, and
 * folds them into one hash. Endpoints are first flattened to a fixed 18 bytes, so equal endpoints
 * give equal input.
 */
#include "StandIns/GameServer/KeyedHash.h"

#include <algorithm>
#include <cstring>

namespace
{
// `bits` must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t RotateLeft(std::uint64_t x, int bits)
{
    return (x << bits) | (x >> (64 - bits));
}

} // namespace

std::uint64_t KeyedHash(const std::array<std::uint64_t, 2>& key, std::span<const std::uint8_t> bytes)
{
    std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ull, v1 = key[1] ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ull, v3 = key[1] ^ 0x7465646279746573ull;
    const auto round = [&]
    {
        v0 += v1;
        v1 = RotateLeft(v1, 13);
        v1 ^= v0;
        v0 = RotateLeft(v0, 32);
        v2 += v3;
        v3 = RotateLeft(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = RotateLeft(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = RotateLeft(v1, 17);
        v1 ^= v2;
        v2 = RotateLeft(v2, 32);
    };
    const auto absorb = [&](std::uint64_t word)
    {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    };
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        absorb(word);
    }
    // The length modulo 256 fills the top byte, so inputs differing only in trailing zeros do not
    // end in the same word. For 18 bytes, two whole words are absorbed above, then bytes 16 and 17
    // go low, under 0x12 at the top.
    std::uint64_t last = std::uint64_t{bytes.size() & 0xFF} << 56;
    for (std::size_t i = 0; at + i < bytes.size(); ++i)
        last |= std::uint64_t{bytes[at + i]} << (8 * i);
    absorb(last);
    v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::array<std::uint8_t, 18> EndpointBytes(const boost::asio::ip::udp::endpoint& from)
{
    std::array<std::uint8_t, 18> bytes{};
    const boost::asio::ip::address address = from.address();
    // An IPv4 address leaves bytes 4 to 15 zero.
    if (address.is_v4())
    {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    }
    else
    {
        const auto v6 = address.to_v6().to_bytes();
        std::copy(v6.begin(), v6.end(), bytes.begin());
    }
    bytes[16] = static_cast<std::uint8_t>(from.port() >> 8);
    bytes[17] = static_cast<std::uint8_t>(from.port());
    return bytes;
}
