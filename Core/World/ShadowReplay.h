// Shadow replays: an invisible second cockpit per shadowed player that re-flies
// the input blocks carried by that player's positions and checks that it reaches
// exactly the reported pose; the verdict goes back to the server. Also the state
// history the server sends, put back in order.
//
//     ShadowReplayMap[5].Spawn(location, 5, blob, pseq, shipType);
//     HandleShadowInputBlock(5, pseq, payload, pose);   // every position of player 5
//
// Chunks that arrive early are held, at most ShadowChunkLimit of them and none
// more than ShadowChunkWindow ahead; at most two chunks are replayed per position.
// Main thread only.
#pragma once

#include "Core/World/Cockpit.h"
#include "Core/World/GameServerLink.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

inline constexpr std::size_t ShadowChunkLimit = 256;
inline constexpr std::uint16_t ShadowChunkWindow = 1024;
inline constexpr std::size_t ParkedSnapshotLimit = 3600;

struct ShadowChunk
{
    PlayerPose pose; // orientation, position, fired
    std::vector<InputBlock> blocks;
};

class ShadowReplay
{
public:
    explicit ShadowReplay(std::uint8_t source = 0);

    // Places the shadow; a blob that does not decompress to a cockpit state is
    // logged and the shadow starts from the spawn point.
    void Spawn(std::int32_t location, std::uint8_t source, std::span<const std::uint8_t> blob, std::uint16_t pseq,
               std::uint8_t shipType);
    // Takes one position's payload; true when the replay has failed.
    bool Consume(std::uint16_t pseq, std::span<const std::uint8_t> payload, const WirePose& reported);
    // Flies the blocks silently; "" when the pose agrees, else what differs.
    std::string ApplyChunk(const std::vector<InputBlock>& blocks, const PlayerPose& pose);

    QRXCockpit cockpit;
    std::uint8_t sourceId = 0;
    bool failed = false;
    std::string failureText;
    bool pendingSpawn = false;
    std::uint16_t nextExpected = 0;
    std::uint16_t lastStatus = 0;
    bool catchUp = false;
    std::map<std::uint16_t, ShadowChunk> chunks;
    const ShipModel* ship = nullptr;
};

extern std::map<std::uint8_t, ShadowReplay> ShadowReplayMap;

PlayerPose PoseFromWire(const WirePose& pose);
void HandleShadowInputBlock(std::uint8_t source, std::uint16_t pseq, std::span<const std::uint8_t> payload,
                            const WirePose& pose);
// One snapshot of the server's state history with its index: appended when it is
// the next, parked when it is early. The history keeps the newest
// PlayerHistoryLimit snapshots.
void HandleStateHistory(std::span<const std::uint8_t> payload, double value, std::int32_t index);
// Snapshots waiting for their turn in the history.
extern std::map<std::int32_t, StateSnapshot> ParkedSnapshots;
// The server's index of the history's first entry (0 until one is dropped; back to 0
// whenever the history is found empty).
extern std::int64_t HistoryFirstIndex;
