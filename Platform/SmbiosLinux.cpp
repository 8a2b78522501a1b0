/*
 * Joins two files into one buffer: the entry point supplies the version bytes, the table file
 * supplies the length and the body. ReadRawSmbiosTable loads both through ReadWholeFile and lets
 * RawSmbiosHeader judge the entry point before it copies anything. A failure at any step comes
 * back as an empty vector, so the caller can't tell which step it was.
 */
#include "Platform/Smbios.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace
{
// An empty file gives an empty vector, not nullopt, so the caller tests for that case separately.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}
} // namespace

std::optional<std::array<std::uint8_t, RawSmbiosHeaderSize>>
RawSmbiosHeader(std::span<const std::uint8_t> entryPoint, std::uint32_t tableLength)
{
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t revision = 0;
    const auto startsWith = [&](const char* anchor)
    {
        const std::size_t n = std::strlen(anchor);
        // The size test comes first, so memcmp never reads past a short span.
        return entryPoint.size() >= n && std::memcmp(entryPoint.data(), anchor, n) == 0;
    };
    if (startsWith("_SM3_"))
    {
        // 64-bit entry point: versions at 7 and 8, document revision at 9.
        if (entryPoint.size() < 0x18) return std::nullopt;
        major = entryPoint[7];
        minor = entryPoint[8];
        revision = entryPoint[9];
    }
    else if (startsWith("_SM_"))
    {
        // 32-bit entry point: versions at 6 and 7, BCD revision at 0x1E.
        if (entryPoint.size() < 0x1F) return std::nullopt;
        major = entryPoint[6];
        minor = entryPoint[7];
        revision = entryPoint[0x1E];
    }
    else
    {
        return std::nullopt;
    }
    std::array<std::uint8_t, RawSmbiosHeaderSize> header{};
    header[0] = 0; // the 32-bit calling method was never used
    header[1] = major;
    header[2] = minor;
    header[3] = revision;
    // Shifting writes the low byte first on any host: a length of 0x1234 becomes 34 12 00 00 in
    // bytes 4 to 7.
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<std::uint8_t>(tableLength >> (8 * i));
    return header;
}

std::vector<std::uint8_t> ReadRawSmbiosTable(const SmbiosPaths& paths)
{
    const auto entryPoint = ReadWholeFile(paths.entryPoint);
    if (!entryPoint) return {};
    auto table = ReadWholeFile(paths.table);
    // The header's length field has 32 bits, so a larger table is refused here; the cast below
    // would cut its size short.
    if (!table || table->empty() || table->size() > UINT32_MAX) return {};
    const auto header = RawSmbiosHeader(*entryPoint, static_cast<std::uint32_t>(table->size()));
    if (!header) return {};
    std::vector<std::uint8_t> raw(header->begin(), header->end());
    raw.insert(raw.end(), table->begin(), table->end());
    return raw;
}
