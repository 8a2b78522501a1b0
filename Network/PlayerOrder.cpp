/*
 * Drops late news per player id by its place; only life news and shadow spawns move the marks.
 */
#include "Network/PlayerOrder.h"

bool PlayerOrder::Tell(std::uint8_t id, News news, std::int64_t place)
{
    Heard& heard = m_players[id];
    // With life at 7, place 6 is dropped whatever its kind, while 7 passes.
    if (place < heard.life) return false;
    switch (news)
    {
    case Life:
        heard.life = place;
        return true;
    case Position:
        return true;
    case ShadowSpawn:
        if (place < heard.shadow) return false;
        heard.shadow = place;
        return true;
    }
    return false;
}

void PlayerOrder::Reset()
{
    m_players.fill(Heard{});
}
