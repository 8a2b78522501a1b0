// Writes the compression dictionary "QRXD1.dat": raw content made of our own serial
// forms with fixed values (cockpit states, input blocks, shadow payloads, state
// snapshots), so small payloads find their common byte patterns in it. Every value
// is fixed here, so the file is the same on every build; a test pins its digest,
// because recordings and every peer must share it byte for byte.
//
//     MakeDictionary <output file>

#include "Core/QRXMath.h"
#include "Core/World/GameSerial.h"
#include "Core/World/WorldTypes.h"

#include "Core/World/Tools/WriteFileAtomic.h"

#include <cstdio>
#include <vector>

namespace
{
void Append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

InputBlock Block(std::vector<std::uint8_t> held, std::vector<std::uint8_t> pressed,
                 std::vector<std::uint8_t> released, std::int16_t dx, std::int16_t dy, float frameTime)
{
    return InputBlock{std::move(held), std::move(pressed), std::move(released), dx, dy, 0, frameTime};
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: MakeDictionary <output file>\n");
        return 2;
    }
    std::vector<std::uint8_t> out;
    const float frameTimes[] = {1.0f / 480.0f, 1.0f / 240.0f, 1.0f / 144.0f, 1.0f / 120.0f, 1.0f / 60.0f,
                                1.0f / 30.0f, 1.0f / 10000.0f};

    // Input blocks, alone and as the byte blocks of shadow payloads.
    std::vector<InputBlock> blocks;
    for (const float t : frameTimes)
    {
        blocks.push_back(Block({}, {}, {}, 0, 0, t));
        blocks.push_back(Block({4}, {}, {}, 3, -2, t));
        blocks.push_back(Block({9}, {1}, {}, -12, 5, t));
        blocks.push_back(Block({8}, {0}, {}, 1, 1, t));
        blocks.push_back(Block({10}, {2}, {}, 0, -1, t));
        blocks.push_back(Block({6}, {}, {1}, -1, 0, t));
    }
    for (const InputBlock& block : blocks)
        Append(out, InputBlockBytes(block));
    for (std::size_t n : {1u, 4u, 8u, 16u})
    {
        ShadowData data;
        for (std::size_t i = 0; i < n; ++i)
            data.blocks.push_back(InputBlockBytes(blocks[i % blocks.size()]));
        Append(out, WriteShadowData(data));
    }

    // Cockpit states: reset, cruising, boosting.
    for (int k = 0; k < 3; ++k)
    {
        CockpitState state;
        state.packedOrientation = PackQuaternion({0.0f, 0.0f, 0.0f, 1.0f});
        state.position = {0.0f, 0.0f, -187.5f + 100.0f * static_cast<float>(k)};
        state.started = k > 0 ? 1 : 0;
        state.frameUnits = 1.0f;
        state.power = 125.0f;
        state.thrustFactor = static_cast<float>(k > 0);
        state.lastRing = -1;
        state.ringDistance = 306.25f;
        state.forwardVelocity = 0.1f * static_cast<float>(k);
        state.speed = 8.6f * static_cast<float>(k);
        state.thrustPercent = 100.0f * static_cast<float>(k > 0);
        state.engineLevel = 0.82f;
        state.clock = 1.5f * static_cast<float>(k);
        const auto bytes = state.Bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }

    // State snapshots of a few players.
    StateSnapshot snapshot;
    snapshot.time = 10.0;
    snapshot.poses[0] = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -187.5f}, false, 4};
    snapshot.poses[1] = {{0.0f, 0.7071068f, 0.0f, 0.7071068f}, {512.5f, 0.0f, 0.0f}, true, 2};
    snapshot.poses[-3] = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1025.0f, 500.0f}, false, 0};
    snapshot.spawns[1] = {3, 2};
    SerialWriter writer;
    WriteStateSnapshot(writer, snapshot);
    Append(out, writer.Take());

    if (!WriteFileAtomic(argv[1], out))
    {
        std::fprintf(stderr, "MakeDictionary: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
