// The wave-bank file "wbank.xwb": recorded sounds, one entry each, in a format of
// our own that the build writes (Core/WaveBankGen.cpp) and the audio back-ends read.
//
//     std::vector<WaveBankEntry> entries = ParseWaveBank(bytes);   // throws when bad
//     std::vector<std::uint8_t> file = EncodeWaveBank(entries);
//
// Layout, all numbers little-endian:
//   header (16 bytes):  "QRXWBNK1", entry count (u32), reserved 0 (u32)
//   entry table (16 bytes per entry): data offset (u32), data size in bytes (u32),
//                       sample rate in Hz (u32), channels (u16, 1 or 2),
//                       bits per sample (u16, 16)
//   sample data: signed 16-bit samples, channels interleaved, where the table says.
// Every size is checked against the file on load: a table or data range past the
// end, a size that is not whole frames, an unknown format or more than
// MaxWaveBankEntries entries is refused with a message naming what is wrong.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace QRX
{
inline constexpr std::uint32_t MaxWaveBankEntries = 4096;

struct WaveBankEntry
{
    std::uint32_t sampleRate = 44100;
    std::uint16_t channels = 1;
    std::vector<std::int16_t> samples; // interleaved when channels is 2
};

// Throws std::runtime_error("wave bank: ...") when the bytes are not a valid bank.
std::vector<WaveBankEntry> ParseWaveBank(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> EncodeWaveBank(const std::vector<WaveBankEntry>& entries);
} // namespace QRX
