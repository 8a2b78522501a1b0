// The game server's shares: what each player may have relayed for the others to see,
// kept by address across logins, and how often each peer's players may come and go.
//
//     RelayShares shares(slotsPerAddress);
//     if (shares.Admits(endpoint, now, replacing)) ...   // a login may come
//     shares.Hold(id, endpoint, now);                    // a player comes
//     if (shares.Take(id, bytes, now)) ...               // a position: relayed, else let go
//     if (shares.TakeSpawn(id, now)) ...                 // a spawn or despawn: now, else it waits
//     shares.Release(id, now, by);                       // it left: a coming of by's peer
//
// Shares: one per player, in datagrams (RelayRate a second, a burst of RelayBurst) and in
// bytes (RelayBytesRate, RelayBytesBurst), above what the client itself sends (30
// positions a second and a shot at once, each a few hundred bytes at most), and in spawns
// (spawns and despawns alike: RelaySpawnRate a second, a burst of RelaySpawnBurst), above
// the client's own pace (a spawn after each of its deaths, a despawn when a game ends). A
// position that finds its share empty is read and let go (a newer one comes soon); a spawn
// waits for its share (GameServerCore.h). Kills take from no share: each needs a victim
// the server holds as spawned, so a player is killed no more often than it spawns.
// Shares are kept by address: a player takes the share its address's players left with
// the least in it (a fresh one when none is free), so a player that logs in again, under
// any name, finds its share as it left it.
//
// Comings: a player's leaving, told to every player, takes a coming of the peer whose act
// it is (the player's own endpoint, or that of the login that replaced it) and one of that
// peer's address. A peer has RelayComingRate a second and a burst of RelayComingBurst, an
// address slotsPerAddress times as many. A login comes only while its peer and its address
// each have a coming left for its own leaving besides those of the players it replaces
// (Admits). So a member that logs in again and again spends its own comings and never its
// neighbours'; an address's players come and go at slotsPerAddress times a peer's pace at
// most (a member that logs in from a new port each time spends its address's, as it could
// spend its address's slots). An address is forgotten once it holds no player and its
// shares and comings have filled up again, a peer once its comings have.
//
// One thread: the server's core.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

// How many players one address may hold: a household or a small LAN party behind one
// NAT plays together, while no fewer than 32 addresses can fill the 255 slots.
inline constexpr std::size_t DefaultSlotsPerAddress = 8;

// A player's share: datagrams a second that the server relays for it (twice the client's
// 30, for its shots), and how many more at once; bytes a second, and how many at once.
inline constexpr double RelayRate = 60.0;
inline constexpr double RelayBurst = 30.0;
inline constexpr double RelayBytesRate = 32.0 * 1024;
inline constexpr double RelayBytesBurst = 16.0 * 1024;
// Its spawns and despawns a second, and how many more at once.
inline constexpr double RelaySpawnRate = 2.0;
inline constexpr double RelaySpawnBurst = 6.0;
// A peer's players that come and go a second, and how many more at once; an address's
// are slotsPerAddress times as many.
inline constexpr double RelayComingRate = 2.0;
inline constexpr double RelayComingBurst = 16.0;

class RelayShares
{
public:
    using Address = boost::asio::ip::address;
    using Endpoint = boost::asio::ip::udp::endpoint;

    explicit RelayShares(std::size_t slotsPerAddress = DefaultSlotsPerAddress);

    // Player `id` at `at` holds a share from `now`.
    void Hold(std::uint8_t id, const Endpoint& at, double now);
    // Whether a login at `at` may come now: its peer and its address have a coming left for
    // its leaving, once the `replacing` players it replaces have left at its cost.
    bool Admits(const Endpoint& at, double now, std::size_t replacing = 0);
    // It holds none any more (it left): its leaving, told to every player, takes a coming
    // (down to none) of the peer at `by` (its own endpoint when null) and of its address.
    void Release(std::uint8_t id, double now, const Endpoint* by = nullptr);
    // Whether a position of `bytes` may be relayed for player `id` now: taken from its share.
    bool Take(std::uint8_t id, std::size_t bytes, double now);
    // Whether a spawn or despawn of player `id` may be relayed now: taken from its share.
    bool TakeSpawn(std::uint8_t id, double now);
    // Forgets the addresses that hold no player and whose shares and comings have filled
    // up, and the peers whose comings have.
    void Sweep(double now);
    // Addresses and peers remembered.
    std::size_t Addresses() const { return m_byAddress.size(); }
    std::size_t Peers() const { return m_byPeer.size(); }

private:
    struct Share
    {
        double datagrams = RelayBurst;
        double bytes = RelayBytesBurst;
        double spawns = RelaySpawnBurst;
        double refilled = 0.0;
        std::uint8_t holder = 0;
    };
    struct Comings
    {
        double left = 0.0;
        double refilled = 0.0;
    };
    struct AddressShares
    {
        // A deque: a share stays where it is as others are added.
        std::deque<Share> shares;
        Comings comings;
    };
    static void Refill(Share& share, double now);
    static void Refill(Comings& comings, double burst, double rate, double now);
    // Of a burst: the least of its measures.
    static double Level(const Share& share);
    // The share a player of `address` would take: the free one with the least in it (null:
    // none is free, a fresh one).
    Share* Free(const Address& address, double now);
    AddressShares& AddressOf(const Address& address, double now);
    Comings& PeerOf(const Endpoint& at, double now);

    double m_addressBurst;
    double m_addressRate;
    std::unordered_map<Address, AddressShares> m_byAddress;
    std::unordered_map<Endpoint, Comings> m_byPeer;
    std::array<Share*, 256> m_held{};
    std::array<Endpoint, 256> m_heldAt{};
};
