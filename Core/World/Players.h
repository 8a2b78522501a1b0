// The players of the Aimtrix world, the remote players' motion between their
// position samples, and the players' state history.
//
//     PlayerInfo& me = AddPlayer(0);             // 0 local, 1-255 remote, < -1 robots
//     ApplyRemotePosition(5, sample, seq, t, now, rseq);
//     auto [q, p] = ExtrapolateRemote(RemoteMotionMap.at(5), now);
//     RecordSnapshot(-1, now);                    // one history entry per block
//
// The history lives here, outside any device object, so a device restore keeps it.
// Main thread only.
#pragma once

#include "Core/World/WorldTypes.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

using PlayerMapType = std::map<int, PlayerInfo>;
extern PlayerMapType PlayerMap;
// Players blocked until the game server spawns them again.
extern std::unordered_set<int> PendingSpawnSet;
extern std::map<int, RemoteMotion> RemoteMotionMap;
// The inactive Gunship record that FindPlayer answers for a missing id.
extern PlayerInfo PlaceholderPlayer;

inline constexpr double RemoteTick = 1.0 / 30.0;

// Creates or resets the record of an id: Gunship, no name, zero pose, inactive.
PlayerInfo& AddPlayer(int id);
// The record, or PlaceholderPlayer after logging "E: Unable to find pid:<id>".
PlayerInfo& FindPlayer(int id);
// "Roboship.R7" for -7; "P3.Ann.L2" for player 3 named Ann flying a Jetship (from
// record 0 when `useLocalRecord`).
std::string PlayerName(int id, bool useLocalRecord);
// Removes the roboship records (id < -2) and, with `includeRemote`, every id > 0.
void RemovePlayers(bool includeRemote);
// Removes a player until its next spawn.
void BlockPendingSpawn(int id);

// Stores one received position sample of a remote player (fires its shot first
// when the sample says so). Newer means a later sequence number in serial-number
// order, so the count may wrap past 65535.
void ApplyRemotePosition(int id, const PoseSample& sample, std::uint16_t sequence, double sampleTime,
                         const double& localNow, std::uint16_t reliableSequence);
// The pose at localNow, at most five ticks past the newest sample.
std::pair<QRX::Math::Quaternion, QRX::Math::Float3> ExtrapolateRemote(RemoteMotion& motion, double localNow);

// a is newer than b as 16-bit serial numbers (RFC 1982).
inline bool SequenceNewer(std::uint16_t a, std::uint16_t b)
{
    return a != b && static_cast<std::uint16_t>(a - b) < 0x8000;
}

// ---- State history --------------------------------------------------------------

inline constexpr std::size_t PlayerHistoryLimit = 3600;
extern std::deque<StateSnapshot> PlayerHistory;

// Appends the poses of every player; `firedId` marks the shooter of this block.
void RecordSnapshot(int firedId, double time);
// Rebuilds PlayerMap from the history: the followed player at `index` takes slot 0,
// everybody else is shown `lookBack` entries earlier (clamped to the history's
// start). Killers and despawns of the entry go into `text`. Empty when `index` lies
// past the history.
std::optional<PlayerPose> RestoreSnapshot(std::size_t index, int playerId, int lookBack, bool playSounds,
                                          std::string& text);
