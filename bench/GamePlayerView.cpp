/*
 * Turns the game server's messages into changes of the game's shared player, motion and block
 * records, and measures where those changes disagree with the server's order. Messages are ordered
 * by 16-bit sequence numbers widened to 64 bits against one moving reference. Kills, logouts and
 * despawns of others run inside a before-and-after check that counts a player newly hidden, while
 * a spawn lifts the block. Losing the own ship clears the arena and asks for a respawn.
 */
#include "bench/GamePlayerView.h"

#include "Core/QRXMath.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"

#include <chrono>
#include <cmath>
#include <cstring>

double PlayerView::Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The difference is taken modulo 65536 and read as signed, so a wrap counts as a step forward:
// with the reference at 65530, number 4 is 10 ahead and gives 65540, and a late 65535 then gives
// 65535. This holds only within about 32,767 of the reference, which never moves back.
std::int64_t PlayerView::Unwrap(std::uint16_t number)
{
    const int ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(number - m_referenceNumber));
    const std::int64_t unwrapped = m_reference + ahead;
    if (ahead > 0)
    {
        m_referenceNumber = number;
        m_reference = unwrapped;
    }
    return unwrapped;
}

bool PlayerView::Note(int id, Word word, std::int64_t number)
{
    if (id < 1 || id > 255) return false;
    Said& said = m_said[static_cast<std::size_t>(id)];
    // Judged against the newest spawn, not the newest word. After a spawn at 120, a kill at 115 is
    // late and leaves the word at Spawn, yet the caller still blocks the player, which makes it
    // hidden.
    const bool late = word == Word::Gone && said.spawnAt && *said.spawnAt > number;
    if (word == Word::Spawn && (!said.spawnAt || number > *said.spawnAt)) said.spawnAt = number;
    if (said.word == Word::None || number > said.at)
    {
        said.word = word;
        said.at = number;
    }
    return late;
}

bool PlayerView::IsHidden(int id) const
{
    return id >= 1 && id <= 255 && m_said[static_cast<std::size_t>(id)].word == Word::Spawn &&
           PendingSpawnSet.contains(id);
}

std::vector<int> PlayerView::Hidden() const
{
    std::vector<int> hidden;
    for (int id = 1; id <= 255; ++id)
        if (id != m_client.playerId && IsHidden(id)) hidden.push_back(id);
    return hidden;
}

std::vector<int> PlayerView::Targets() const
{
    std::vector<int> targets;
    for (const auto& [id, motion] : RemoteMotionMap)
        if (id != m_client.playerId && !PendingSpawnSet.contains(id) &&
            motion.reliableSequence != motion.previousReliableSequence)
            targets.push_back(id);
    return targets;
}

void PlayerView::Watch(int id, const std::function<void()>& apply)
{
    // Read before the change, because both the note and the block alter the answer; a player
    // already hidden is not counted again.
    const bool before = IsHidden(id);
    apply();
    if (!before && IsHidden(id))
    {
        ++hides;
        everHidden.insert(id);
    }
}

// The tallies and the game's own motion and block records are left as they are.
void PlayerView::Reset()
{
    m_said = {};
    m_referenceNumber = 0;
    m_reference = 0;
    spawned = false;
    spawnAskedAt.reset();
    m_respawning = false;
}

void PlayerView::LeaveArena()
{
    RemoteMotionMap.clear();
    PendingSpawnSet.clear();
    spawned = false;
}

void PlayerView::RequestSpawn(bool respawn)
{
    m_respawning = respawn;
    if (respawn) ++respawnsAsked;
    m_client.RequestSpawn(true);
    spawnAskedAt = Now();
    ++spawnsAsked;
}

void PlayerView::LoggedIn(std::int32_t, const std::vector<PlayerListEntry>& players)
{
    answers.push_back(Now());
    listed = players.size();
    for (const PlayerListEntry& entry : players)
    {
        PlayerInfo& player = AddPlayer(entry.id);
        player.name = entry.name;
        std::memcpy(&player.killValue, entry.killValue.data(), sizeof player.killValue);
        player.ship = &ShipModelFor(entry.shipType);
    }
    RequestSpawn();
}

void PlayerView::Position(const PositionFields& p)
{
    // Done before the early returns, so that even a position that is dropped moves the reference
    // forward.
    Unwrap(p.mrqseq);
    const QRX::Math::Quaternion orientation = UnpackQuaternion(p.packedOrientation);
    if (!std::isfinite(orientation.x) || !std::isfinite(orientation.y) || !std::isfinite(orientation.z) ||
        !std::isfinite(orientation.w))
        return;
    if (p.id == m_client.playerId || !spawned) return;
    if (IsHidden(p.id)) ++ignoredPositions;
    ApplyRemotePosition(p.id, PoseSample{orientation, {p.x, p.y, p.z}, p.fired}, p.pseq, p.senderSeconds,
                        Now(), p.mrqseq);
}

void PlayerView::PlayerLoggedOut(std::uint8_t id)
{
    const std::int64_t number = Unwrap(m_client.queue.LastReceived().mrqseq);
    Watch(id,
          [&]
          {
              if (Note(id, Word::Gone, number)) ++lateLogouts;
              BlockPendingSpawn(id);
          });
}

void PlayerView::Kill(int victim, int killer, float)
{
    const std::int64_t number = Unwrap(m_client.queue.LastReceived().mrqseq);
    const int own = m_client.playerId;
    ++killsHeard;
    if (killer == own) ++killsConfirmed;
    if (victim == own)
    {
        ++deaths;
        LeaveArena();
        RequestSpawn(true);
        // Must follow LeaveArena, which empties the set of blocked players; 0 is the own player's
        // record.
        BlockPendingSpawn(0);
        return;
    }
    Watch(victim,
          [&]
          {
              if (Note(victim, Word::Gone, number)) ++lateKills;
              BlockPendingSpawn(victim);
          });
}

void PlayerView::Spawn(const SpawnFields& s)
{
    if (s.shadow) return;
    const std::int64_t number = Unwrap(s.mrqseq);
    const bool own = s.id == m_client.playerId;
    if (s.despawn)
    {
        if (own)
        {
            LeaveArena();
            RequestSpawn(true);
            return;
        }
        Watch(s.id,
              [&]
              {
                  Note(s.id, Word::Gone, number);
                  BlockPendingSpawn(s.id);
              });
        return;
    }
    PlayerInfo& player = AddPlayer(own ? 0 : s.id);
    player.killValue = s.killValue;
    player.name = s.name;
    player.ship = &ShipModelFor(s.shipType);
    if (own)
    {
        spawned = true;
        // Only the first spawn after a request counts as its answer, since the request time is
        // cleared here.
        if (spawnAskedAt)
        {
            ++spawnsAnswered;
            if (m_respawning) ++respawnsAnswered;
            spawnAskedAt.reset();
        }
        if (firstSpawnAt < 0) firstSpawnAt = Now();
        return;
    }
    Note(s.id, Word::Spawn, number);
    // Needs no Watch: lifting a block can only end a player's being hidden.
    PendingSpawnSet.erase(s.id);
}

void PlayerView::LoggedOut(std::uint8_t ownId)
{
    BlockPendingSpawn(ownId);
    spawned = false;
}
