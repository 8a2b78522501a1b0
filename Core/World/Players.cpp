/*
 * Keeps the table of ships in the world and fills it from live play or from stored snapshots. Id 0
 * is the local player, positive ids are remote players and ids below -1 are roboships. Samples of
 * remote players go into a separate motion table: ApplyRemotePosition turns each newer sample into
 * a base position and a velocity, and ExtrapolateRemote computes the pose for a given moment. The
 * two depend on each other, since the time of the last extrapolation becomes the base time of the
 * next sample. RecordSnapshot appends the table to a bounded history, and RestoreSnapshot rebuilds
 * the table from it.
 */
#include "Core/World/Players.h"

#include "Core/Log.h"
#include "Core/Sounds.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

using namespace QRX::Math;

PlayerMapType PlayerMap;
std::unordered_set<int> PendingSpawnSet;
std::map<int, RemoteMotion> RemoteMotionMap;
// One object shared by the failed lookups of FindPlayer; a value written to it is seen by the next
// caller whose id is missing.
PlayerInfo PlaceholderPlayer{DefaultShip, 0.0f, {}, {}, {}, false, false};
std::deque<StateSnapshot> PlayerHistory;

// Also resets a record that already exists, so callers set pose, ship and active flag afterwards.
PlayerInfo& AddPlayer(int id)
{
    PlayerInfo& record = PlayerMap[id];
    record = PlayerInfo{};
    record.ship = DefaultShip;
    record.isRobot = id < -1;
    return record;
}

// A missing id is logged and not inserted, so a lookup doesn't make a player appear in the table.
PlayerInfo& FindPlayer(int id)
{
    const auto found = PlayerMap.find(id);
    if (found != PlayerMap.end()) return found->second;
    LogLine("E: Unable to find pid:{}", id);
    return PlaceholderPlayer;
}

std::string PlayerName(int id, bool useLocalRecord)
{
    // Widened before negating, because the lowest int has no positive counterpart; id -5 becomes
    // "Roboship.R5".
    if (id < 0) return fmt::format("Roboship.R{}", -static_cast<long long>(id));
    // The flag swaps the source of name and ship, while the printed number remains the given id.
    const PlayerInfo& record = FindPlayer(useLocalRecord ? 0 : id);
    const int shipType = record.ship ? record.ship->type : DefaultShip->type;
    return fmt::format("P{}.{}.L{}", id, record.name, shipType + 1);
}

void RemovePlayers(bool includeRemote)
{
    // Ids -2, -1 and 0 survive in either case; positive ids go when includeRemote is set.
    std::erase_if(PlayerMap, [&](const auto& entry) { return entry.first < -2 || (includeRemote && entry.first > 0); });
}

void BlockPendingSpawn(int id)
{
    PlayerMap.erase(id);
    // The record is gone for any id, but the block on later samples applies to remote players
    // alone.
    if (id <= 0) return;
    LogLine("I: Blocked pid:{} pending spawn", id);
    PendingSpawnSet.insert(id);
    // Forgetting the motion makes the first sample accepted later start afresh, without the old
    // velocity or sequence.
    RemoteMotionMap.erase(id);
}

void ApplyRemotePosition(int id, const PoseSample& sample, std::uint16_t sequence, double sampleTime,
                         const double& localNow, std::uint16_t reliableSequence)
{
    if (PendingSpawnSet.contains(id)) return;
    // Comes before the sequence check, so a late sample can still fire although its pose is
    // dropped.
    if (sample.fire) FireShot(id);

    const auto found = RemoteMotionMap.find(id);
    if (found == RemoteMotionMap.end())
    {
        RemoteMotion motion;
        motion.basePosition = motion.lastPosition = sample.position;
        motion.latestOrientation = motion.previousOrientation = sample.orientation;
        motion.sampleTime = sampleTime;
        motion.baseTime = localNow;
        // Difference between the local and the sender's clock, fixed by the first sample: 100.0
        // here and 40.0 there give 60.0. Later samples reuse it.
        motion.clockOffset = localNow - sampleTime;
        motion.sequence = sequence;
        motion.reliableSequence = motion.previousReliableSequence = reliableSequence;
        RemoteMotionMap.emplace(id, motion);
        return;
    }
    RemoteMotion& m = found->second;
    if (!SequenceNewer(sequence, m.sequence)) return;

    // Velocity is kept per RemoteTick, not per second: 6 units over 2 ticks give 3.
    const double ticksBetween = sampleTime / RemoteTick - m.sampleTime / RemoteTick;
    // Two samples of the same moment give no velocity: keep the one we have.
    if (ticksBetween != 0.0 && std::isfinite(ticksBetween))
    {
        m.velocity = {static_cast<float>((sample.position.x - m.lastPosition.x) / ticksBetween),
                      static_cast<float>((sample.position.y - m.lastPosition.y) / ticksBetween),
                      static_cast<float>((sample.position.z - m.lastPosition.z) / ticksBetween)};
    }
    m.lastPosition = sample.position;
    // Ticks from the sample's moment, moved to the local clock, to the last extrapolation. At 1.5
    // ticks and a velocity of 3, the base lies 4.5 units past the sample.
    const double ticksBehind =
        m.lastExtrapolation / RemoteTick - sampleTime / RemoteTick - m.clockOffset / RemoteTick;
    m.basePosition = {static_cast<float>(sample.position.x + ticksBehind * m.velocity.x),
                      static_cast<float>(sample.position.y + ticksBehind * m.velocity.y),
                      static_cast<float>(sample.position.z + ticksBehind * m.velocity.z)};
    // Shifted before the new one is stored, so the slerp runs from the former sample to this one.
    m.previousOrientation = m.latestOrientation;
    m.latestOrientation = sample.orientation;
    m.sequence = sequence;
    m.previousReliableSequence = m.reliableSequence;
    m.reliableSequence = reliableSequence;
    m.sampleTime = sampleTime;
    // Must be the moment basePosition was projected to above, or the next extrapolation would
    // count that stretch twice or skip it.
    m.baseTime = m.lastExtrapolation;
}

std::pair<Quaternion, Float3> ExtrapolateRemote(RemoteMotion& motion, double localNow)
{
    double a = localNow / RemoteTick - motion.baseTime / RemoteTick;
    // After 5 ticks without a newer sample the ship stands still instead of flying on along its
    // last velocity.
    if (a > 5.0) a = 5.0;
    if (a < 0.0) a = 0.0;
    const float af = static_cast<float>(a);
    motion.outPosition = motion.basePosition + motion.velocity * af;
    // The turn is finished after one tick and then held: at a = 3 the position is three velocities
    // ahead, the orientation simply the latest.
    const float t = std::clamp(af, 0.0f, 1.0f);
    motion.outOrientation =
        QuaternionNormalize(QuaternionSlerp(motion.previousOrientation, motion.latestOrientation, t));
    // Stored unclamped, because ApplyRemotePosition measures the next sample against it.
    motion.lastExtrapolation = localNow;
    return {motion.outOrientation, motion.outPosition};
}

void RecordSnapshot(int firedId, double time)
{
    StateSnapshot snapshot;
    snapshot.time = time;
    for (const auto& [id, player] : PlayerMap)
    {
        PlayerPose pose;
        pose.orientation = player.orientation;
        pose.position = player.position;
        // One shooter per snapshot; an id not in the table marks no pose as fired.
        pose.fired = id == firedId;
        pose.shipType = player.ship ? player.ship->type : DefaultShip->type;
        snapshot.poses[id] = pose;
    }
    PlayerHistory.push_back(std::move(snapshot));
    // Once the limit is reached, each new snapshot shifts the indices of the older ones down by
    // one.
    if (PlayerHistory.size() > PlayerHistoryLimit) PlayerHistory.pop_front();
}


// A recorded or received ship type beyond the five (the recordings' sentinel 5, a
// server's bad byte) keeps the record's ship, Trunkship when it has none.
const ShipModel* RecordedShip(std::uint8_t type, const ShipModel* current, int id)
{
    if (IsShipType(type)) return &ShipModels[type];
    const ShipModel* kept = current ? current : &ShipModels[0];
    LogLine("W: Ship type {} of pid:{} out of range, kept {}", type, id, kept->name);
    return kept;
}

// Shows the followed player as local player 0 at `index` and the others as they were lookBack
// snapshots earlier. An index past the end returns nothing and leaves the table untouched.
std::optional<PlayerPose> RestoreSnapshot(std::size_t index, int playerId, int lookBack, bool playSounds,
                                          std::string& text)
{
    if (index >= PlayerHistory.size()) return std::nullopt;
    StateSnapshot& s = PlayerHistory[index];
    if (!s.killers.empty())
    {
        text = fmt::format("Killer:{}", FormatIdSet(s.killers));
        if (playSounds && s.killers.contains(playerId)) PlayWaveSound(7, 1.0f, 0.0f, 0.0f);
    }
    if (!s.despawns.empty())
    {
        text += fmt::format("{}Despawn:{}", text.empty() ? "" : " ", FormatIdSet(s.despawns));
        if (playSounds && s.despawns.contains(playerId)) PlayWaveSound(18, 1.0f, 0.0f, 0.0f);
    }
    // Copied before the table is rebuilt. A player absent from the snapshot gets a default pose,
    // which the lookup also inserts there.
    const PlayerPose followed = s.poses[playerId];

    PlayerMap.clear();
    // Keeps the subtraction within the history: index 3 with a lookBack of 10 uses snapshot 0, and
    // a negative lookBack counts as 0.
    const std::size_t back = static_cast<std::size_t>(std::clamp<long long>(lookBack, 0, static_cast<long long>(index)));
    const StateSnapshot& earlier = PlayerHistory[index - back];
    for (const auto& [id, pose] : earlier.poses)
    {
        // Skipped because this player is added below under id 0, from the later snapshot.
        if (id == playerId) continue;
        PlayerInfo& record = AddPlayer(id);
        record.orientation = pose.orientation;
        record.position = pose.position;
        record.ship = RecordedShip(pose.shipType, record.ship, id);
        record.active = true;
        if (pose.fired) FireShot(id);
    }
    // Comes after the loop, so a recorded player 0 is replaced when another player is followed.
    PlayerInfo& local = AddPlayer(0);
    local.orientation = followed.orientation;
    local.position = followed.position;
    local.active = true;
    local.ship = RecordedShip(followed.shipType, local.ship, 0);
    return followed;
}
