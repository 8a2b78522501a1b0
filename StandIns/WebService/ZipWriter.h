// A small ZIP archive writer: the web service packs its update patches with it, and
// the tests make their archives (good and deliberately bad) with it.
//
//     std::vector<ZipWriterEntry> entries{{"App/a.txt", "text"}, {"App/", ""}};
//     std::vector<std::uint8_t> zip = WriteZip(entries);
//
// Stored or deflated entries, folder entries (names ending in "/"), no ZIP64 (every
// size below 4 GiB). An entry may be a run of zero bytes made while deflating, so a
// test can pack a large file without holding it, and may declare a size other than
// its real one. Not for archives from outside: it only writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ZipWriterEntry
{
    ZipWriterEntry(std::string entryName, std::string content, bool deflated = true, std::uint64_t zeros = 0,
                   std::optional<std::uint32_t> declared = std::nullopt)
        : name(std::move(entryName)), data(std::move(content)), deflate(deflated), zeroBytes(zeros),
          declaredSize(declared)
    {
    }

    std::string name;
    std::string data;
    bool deflate = true;
    // When non-zero, the entry's content is this many zero bytes (data is ignored).
    std::uint64_t zeroBytes = 0;
    // The uncompressed size written in the headers instead of the real one.
    std::optional<std::uint32_t> declaredSize;
    // Marked as a program (mode 0755) in the Unix attributes.
    bool executable = false;
    // 2024-05-17 12:30:00 as a DOS date and time.
    std::uint32_t dosDateTime = (44u << 25 | 5u << 21 | 17u << 16) | (12u << 11 | 30u << 5);
};

std::vector<std::uint8_t> WriteZip(const std::vector<ZipWriterEntry>& entries);
