// What the game-server client tells the game of each player, in the order the server
// said it. The server numbers what it sends this client, and a datagram lost on the way
// comes again after later ones: the reliable queue passes such a late one on. Told as it
// comes, a kill that arrives after its victim's newer spawn would end the life begun
// since, and a spawn that arrives after a newer kill would bring back a player the
// server holds dead. So, for each player id, the order keeps where (the place of
// ReliableQueue::PlaceOf) the newest news of its life stood (a spawn, a despawn, a kill
// naming it the victim, its logout) and its newest shadow spawn, and tells
//   - news of its life only when it is newer than the player's newest, which it becomes;
//   - a position only when it is newer than that news: an older one is of a life over;
//   - a shadow spawn only when it is newer than that news and than the player's newest
//     shadow spawn: an older one would replay a life that is over, or replay this one
//     from further back (the server sends a shadow spawn after the spawn of its life).
// A message goes as a whole or not at all, but for one thing: a late kill that is not
// told takes what it says of its killer with it (the kill time), save that a kill by the
// own player still counts for it (GameEvents::OwnKillOfALifeOver). A player of whom no
// news of its life has come is told everything. Places count from one login's queue:
// Reset with the queue, at each login and logout.
//
//     const std::int64_t place = queue.PlaceOf(header.mrqseq);
//     if (order.Tell(victim, PlayerOrder::Life, place)) events->Kill(victim, killer, time);
//
// 16 bytes a player id, kept whole (4 KiB). Main thread only (the client's).
#pragma once

#include <array>
#include <cstdint>
#include <limits>

class PlayerOrder
{
public:
    enum News : std::uint8_t
    {
        Life,        // a spawn or despawn (not a shadow one), a kill of it, its logout
        Position,    // a position
        ShadowSpawn, // a spawn with the shadow flag
    };
    // Whether the message of `news` about player `id`, at `place`, is told; one told
    // notes its place.
    bool Tell(std::uint8_t id, News news, std::int64_t place);
    // No news of anyone: a fresh login's queue counts from the start again.
    void Reset();

private:
    static constexpr std::int64_t Never = std::numeric_limits<std::int64_t>::min();
    struct Heard
    {
        std::int64_t life = Never;
        std::int64_t shadow = Never;
    };
    std::array<Heard, 256> m_players{};
};
