/*
 * Meters relayed traffic and logins with budgets that refill lazily, from the time passed since
 * each was last touched, so no timer runs. Hold ties a player id to a share of its address, Take
 * and TakeSpawn draw on that share, and Release frees it, its level kept, for a later player
 * there. Admits only looks at the comings; Release is what spends them. Sweep bounds the maps by
 * dropping entries no different from new ones.
 */
#include "StandIns/GameServer/RelayShares.h"

#include <algorithm>

// With 8 slots an address holds up to 16 * 8 = 128 comings and regains 2 * 8 = 16 a second.
RelayShares::RelayShares(std::size_t slotsPerAddress)
    : m_addressBurst(RelayComingBurst * static_cast<double>(slotsPerAddress)),
      m_addressRate(RelayComingRate * static_cast<double>(slotsPerAddress))
{
}

void RelayShares::Refill(Share& share, double now)
{
    // A `now` that is not later changes nothing, so no stretch of time is credited twice.
    if (now <= share.refilled) return;
    const double passed = now - share.refilled;
    // With 10 datagrams left, 0.25 s brings 10 + 0.25 * 60 = 25; 0.5 s would bring 40, cut to 30.
    share.datagrams = std::min(RelayBurst, share.datagrams + passed * RelayRate);
    share.bytes = std::min(RelayBytesBurst, share.bytes + passed * RelayBytesRate);
    share.spawns = std::min(RelaySpawnBurst, share.spawns + passed * RelaySpawnRate);
    share.refilled = now;
}

void RelayShares::Refill(Comings& comings, double burst, double rate, double now)
{
    if (now <= comings.refilled) return;
    comings.left = std::min(burst, comings.left + (now - comings.refilled) * rate);
    comings.refilled = now;
}

double RelayShares::Level(const Share& share)
{
    // With 15 of 30 datagrams, all bytes and 2 of 6 spawns left, the level is 2 / 6, about 0.33.
    return std::min(
        {share.datagrams / RelayBurst, share.bytes / RelayBytesBurst, share.spawns / RelaySpawnBurst});
}

RelayShares::Share* RelayShares::Free(const Address& address, double now)
{
    const auto at = m_byAddress.find(address);
    if (at == m_byAddress.end()) return nullptr;
    Share* taken = nullptr;
    for (Share& share : at->second.shares)
    {
        // Holder 0 marks a free share, so an id passed to Hold must not be 0.
        if (share.holder != 0) continue;
        // Free shares were last refilled at different times; their levels compare only once
        // brought up to `now`.
        Refill(share, now);
        if (!taken || Level(share) < Level(*taken)) taken = &share;
    }
    return taken;
}

RelayShares::AddressShares& RelayShares::AddressOf(const Address& address, double now)
{
    const auto [at, added] = m_byAddress.try_emplace(address);
    // A new entry's comings default to 0 left, which would refuse logins; it starts full instead.
    if (added) at->second.comings = {m_addressBurst, now};
    Refill(at->second.comings, m_addressBurst, m_addressRate, now);
    return at->second;
}

RelayShares::Comings& RelayShares::PeerOf(const Endpoint& at, double now)
{
    const auto [peer, added] = m_byPeer.try_emplace(at, Comings{RelayComingBurst, now});
    Refill(peer->second, RelayComingBurst, RelayComingRate, now);
    return peer->second;
}

bool RelayShares::Admits(const Endpoint& at, double now, std::size_t replacing)
{
    // Its own leaving, and those of the players it replaces, which are its acts.
    const double needed = 1.0 + static_cast<double>(replacing);
    // An unknown peer or address counts as full and is not added, so asking never grows the maps.
    double peer = RelayComingBurst;
    if (const auto known = m_byPeer.find(at); known != m_byPeer.end())
    {
        Refill(known->second, RelayComingBurst, RelayComingRate, now);
        peer = known->second.left;
    }
    double address = m_addressBurst;
    if (const auto known = m_byAddress.find(at.address()); known != m_byAddress.end())
    {
        Refill(known->second.comings, m_addressBurst, m_addressRate, now);
        address = known->second.comings.left;
    }
    return peer >= needed && address >= needed;
}

void RelayShares::Hold(std::uint8_t id, const Endpoint& at, double now)
{
    // Released before Free looks, so the id can get its old share back; this spends a coming of
    // its old endpoint.
    if (m_held[id]) Release(id, now);
    Share* taken = Free(at.address(), now);
    if (!taken)
    {
        taken = &AddressOf(at.address(), now).shares.emplace_back();
        taken->refilled = now;
    }
    taken->holder = id;
    m_held[id] = taken;
    m_heldAt[id] = at;
}

void RelayShares::Release(std::uint8_t id, double now, const Endpoint* by)
{
    Share* share = m_held[id];
    // Releasing an id that holds nothing spends no coming, so one leaving is charged once.
    if (!share) return;
    Refill(*share, now);
    share->holder = 0;
    m_held[id] = nullptr;
    const Endpoint charged = by ? *by : m_heldAt[id];
    Comings& peer = PeerOf(charged, now);
    peer.left = std::max(0.0, peer.left - 1.0);
    Comings& address = AddressOf(charged.address(), now).comings;
    address.left = std::max(0.0, address.left - 1.0);
}

bool RelayShares::Take(std::uint8_t id, std::size_t bytes, double now)
{
    Share* share = m_held[id];
    if (!share) return false;
    Refill(*share, now);
    // Both measures are checked before either is taken, so a refused datagram costs nothing.
    if (share->datagrams < 1.0 || share->bytes < static_cast<double>(bytes)) return false;
    share->datagrams -= 1.0;
    share->bytes -= static_cast<double>(bytes);
    return true;
}

bool RelayShares::TakeSpawn(std::uint8_t id, double now)
{
    Share* share = m_held[id];
    if (!share) return false;
    Refill(*share, now);
    // An empty share allows a spawn again after 1 / 2 = 0.5 s.
    if (share->spawns < 1.0) return false;
    share->spawns -= 1.0;
    return true;
}

void RelayShares::Sweep(double now)
{
    for (auto at = m_byAddress.begin(); at != m_byAddress.end();)
    {
        AddressShares& address = at->second;
        Refill(address.comings, m_addressBurst, m_addressRate, now);
        const bool full = address.comings.left >= m_addressBurst &&
                          std::all_of(address.shares.begin(), address.shares.end(),
                                      [&](Share& share)
                                      {
                                          // Erasing an address with a held share would leave its
                                          // pointer in m_held dangling.
                                          if (share.holder != 0) return false;
                                          Refill(share, now);
                                          return Level(share) >= 1.0;
                                      });
        at = full ? m_byAddress.erase(at) : std::next(at);
    }
    for (auto peer = m_byPeer.begin(); peer != m_byPeer.end();)
    {
        Refill(peer->second, RelayComingBurst, RelayComingRate, now);
        peer = peer->second.left >= RelayComingBurst ? m_byPeer.erase(peer) : std::next(peer);
    }
}
