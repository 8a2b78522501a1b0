// The game serial form: bytes in, records (or a reader error) out. A record read
// without error writes to bytes that read and write back to the same bytes (bytes,
// not records, are compared: a float may be NaN).
#include "Core/World/GameSerial.h"

#include <cstddef>
#include <cstdint>

namespace
{
std::vector<std::uint8_t> SnapshotBytes(const StateSnapshot& snapshot)
{
    SerialWriter writer;
    WriteStateSnapshot(writer, snapshot);
    return writer.Take();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    {
        SerialReader reader(bytes);
        const StateSnapshot snapshot = ReadStateSnapshot(reader);
        if (reader.Ok())
        {
            const auto written = SnapshotBytes(snapshot);
            SerialReader again(written);
            if (SnapshotBytes(ReadStateSnapshot(again)) != written || !again.Ok() || !again.AtEnd()) __builtin_trap();
        }
    }
    {
        SerialError error{};
        const ShadowData shadow = ReadShadowData(bytes, &error);
        if (error == SerialError::None)
        {
            const auto written = WriteShadowData(shadow);
            if (WriteShadowData(ReadShadowData(written)) != written) __builtin_trap();
        }
        for (const auto& block : shadow.blocks)
            InputBlockFromBytes(block);
    }
    {
        SerialReader reader(bytes);
        const InputBlock block = ReadInputBlock(reader);
        if (reader.Ok())
        {
            const auto written = InputBlockBytes(block);
            if (InputBlockBytes(InputBlockFromBytes(written)) != written) __builtin_trap();
        }
    }
    return 0;
}
