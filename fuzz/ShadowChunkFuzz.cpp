// Shadow-replay chunks and state-history entries as the game server relays them:
// the first bytes pick the pseq and the reported pose, the rest is the payload.
// Nothing read from them may crash the replay or grow it without bound.
#include "Core/Sounds.h"
#include "Core/World/Players.h"
#include "Core/World/ShadowReplay.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    AudioOff = true;
    if (size < 3) return 0;
    static ShadowReplay replay(3);
    if (data[0] == 0) replay.Spawn(data[1] % 16, 3, {}, data[2], data[1] % 7);
    std::uint16_t pseq = 0;
    std::memcpy(&pseq, data + 1, 2);
    WirePose pose;
    if (size >= 3 + 8 + 12)
    {
        std::memcpy(&pose.packedOrientation, data + 3, 8);
        std::memcpy(&pose.position, data + 11, 12);
    }
    const std::span<const std::uint8_t> payload(data + 3, size - 3);
    replay.Consume(pseq, payload, pose);
    if (replay.chunks.size() > ShadowChunkLimit) __builtin_trap();
    HandleStateHistory(payload, 1.0, pseq % 64);
    if (ParkedSnapshots.size() > ParkedSnapshotLimit) __builtin_trap();
    if (PlayerHistory.size() > 1000) PlayerHistory.clear();
    return 0;
}
