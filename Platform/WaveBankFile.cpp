/*
 * Turns a bank's bytes into sound entries and back. Parsing checks the header and the entry count
 * before it allocates the table, then checks each entry's format and range before copying its
 * samples; the first failed check throws, so a caller gets a whole bank or none. Encoding writes
 * in two passes, the table first and the sample data after it, with the offsets worked out in
 * advance.
 */
#include "Platform/WaveBankFile.h"

#include <cstring>
#include <fmt/format.h>
#include <stdexcept>
#include <string_view>

namespace QRX
{
namespace
{
constexpr std::string_view Magic = "QRXWBNK1";
constexpr std::size_t HeaderSize = 16;
constexpr std::size_t EntrySize = 16;

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    // Put together byte by byte, so neither the machine's byte order nor alignment matters. The
    // caller must have checked that at + 3 lies inside `bytes`.
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

[[noreturn]] void Refuse(const std::string& what)
{
    throw std::runtime_error("wave bank: " + what);
}
} // namespace

std::vector<WaveBankEntry> ParseWaveBank(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < HeaderSize || std::memcmp(bytes.data(), Magic.data(), Magic.size()) != 0)
        Refuse("not a wave bank (no \"QRXWBNK1\" header)");
    const std::uint32_t count = Read32(bytes, 8);
    if (count > MaxWaveBankEntries) Refuse(fmt::format("{} entries, more than {}", count, MaxWaveBankEntries));
    // Counts the whole entries that fit: 40 bytes leave 24 after the header, 24 / 16 = 1, so a
    // count of 2 is refused. The size check above keeps the subtraction from wrapping.
    if ((bytes.size() - HeaderSize) / EntrySize < count)
        Refuse(fmt::format("the table of {} entries passes the end of the file", count));

    std::vector<WaveBankEntry> entries(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const std::size_t at = HeaderSize + i * EntrySize;
        const std::uint32_t offset = Read32(bytes, at);
        const std::uint32_t size = Read32(bytes, at + 4);
        const std::uint32_t rate = Read32(bytes, at + 8);
        const std::uint16_t channels = Read16(bytes, at + 12);
        const std::uint16_t bits = Read16(bytes, at + 14);
        if (bits != 16 || (channels != 1 && channels != 2) || rate < 8000 || rate > 192000)
            Refuse(fmt::format("entry {}: unsupported format ({} Hz, {} channels, {} bits)", i, rate, channels,
                               bits));
        // The offset is tested first because the subtraction would wrap for one past the end; the
        // sum offset + size could wrap in 32 bits.
        if (offset > bytes.size() || bytes.size() - offset < size)
            Refuse(fmt::format("entry {}: data ({} bytes at {}) passes the end of the file", i, size, offset));
        // A frame is 2 bytes in mono and 4 in stereo, so 6 bytes pass for mono and fail for
        // stereo.
        if (size % (2u * channels) != 0) Refuse(fmt::format("entry {}: {} bytes is not whole frames", i, size));

        WaveBankEntry& entry = entries[i];
        entry.sampleRate = rate;
        entry.channels = channels;
        entry.samples.resize(size / 2);
        for (std::size_t k = 0; k < entry.samples.size(); ++k)
            entry.samples[k] = static_cast<std::int16_t>(Read16(bytes, offset + 2 * k));
    }
    return entries;
}

std::vector<std::uint8_t> EncodeWaveBank(const std::vector<WaveBankEntry>& entries)
{
    std::vector<std::uint8_t> out(Magic.begin(), Magic.end());
    Put32(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, 0);
    // Sample data starts right after the table: with two entries at 16 + 2 * 16 = 48.
    std::size_t offset = HeaderSize + entries.size() * EntrySize;
    for (const WaveBankEntry& entry : entries)
    {
        const std::size_t size = entry.samples.size() * 2;
        Put32(out, static_cast<std::uint32_t>(offset));
        Put32(out, static_cast<std::uint32_t>(size));
        Put32(out, entry.sampleRate);
        Put16(out, entry.channels);
        Put16(out, 16);
        offset += size;
    }
    for (const WaveBankEntry& entry : entries)
        for (const std::int16_t sample : entry.samples)
            Put16(out, static_cast<std::uint16_t>(sample));
    return out;
}
} // namespace QRX
