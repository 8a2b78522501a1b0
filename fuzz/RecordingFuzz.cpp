// Recording files after decompression: bytes in, a recording (shortened or empty
// on damage) out; a whole one writes to bytes that read and write back unchanged.
#include "Core/World/Recording.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SerialError error{};
    const Recording recording = ReadRecording(std::span<const std::uint8_t>(data, size), &error);
    if (recording.blocks.size() > RecordingBlockLimit) __builtin_trap();
    if (error == SerialError::None)
    {
        const auto written = WriteRecording(recording);
        if (WriteRecording(ReadRecording(written)) != written) __builtin_trap();
    }
    return 0;
}
