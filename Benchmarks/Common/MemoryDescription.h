// The description of the installed memory modules that QRXRAMBench adds to its
// reply, read from the firmware's SMBIOS table: one Memory Device structure (type
// 17) per slot gives the module's size, form factor, type, speed, maker, part
// number and configured clock. Every entry goes into "componentInfo" as a JSON
// string:
//
//     ReadRamConfiguration(reply, StandardConsole());          // the real table
//     ReadRamConfiguration(reply, console, [] { return raw; }); // a synthetic one
//
// The table is split by smbios::parser, which never reads past the bytes it holds:
// a structure or string set that runs past the end ends the walk and makes the
// table count as unreadable. Main thread only.
#pragma once

#include "Benchmarks/Common/BenchFramework.h"

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace smbios
{
// One structure of the table; its bytes belong to the parser that found it.
struct Structure
{
    std::uint8_t type = 0;
    std::uint8_t length = 0;                 // of the formatted area, as stored
    std::span<const std::uint8_t> formatted; // the formatted area, header included
    std::vector<std::string_view> strings;   // string set, numbered from 1

    // Fields of the formatted area (little-endian); 0 outside it.
    std::uint8_t Byte(std::size_t offset) const;
    std::uint16_t Word(std::size_t offset) const;
};

class parser
{
public:
    parser() = default;
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;
    virtual ~parser() = default;

    // Replaces the held copy with `size` bytes and splits it into structures.
    // False when a structure or its string set runs past the end; the structures
    // before it are kept.
    bool Feed(const std::uint8_t* bytes, std::size_t size);
    const std::vector<Structure>& Structures() const { return m_structures; }

private:
    std::vector<std::uint8_t> m_table;
    std::vector<Structure> m_structures;
};
} // namespace smbios

// Code to text tables of the Memory Device fields.
extern const std::map<int, std::string_view> FormFactorNames;
extern const std::map<int, std::string_view> MemoryTypeNames;

// The table's text, else the code in upper-case hexadecimal ("25", "0").
std::string NameOrHex(const std::map<int, std::string_view>& names, int code);
std::string ByteToHex(std::uint8_t value);
// "na" for number 0 or past the last string, else the trimmed string made valid
// UTF-8 (an invalid byte becomes U+FFFD).
std::string StructureString(const std::vector<std::string_view>& strings, std::uint8_t number);

// Reads the raw table (8-byte header + structures, empty when there is none) and
// adds the memory description to the reply's "componentInfo".
void ReadRamConfiguration(nlohmann::json& reply, BenchConsole& console,
                          const std::function<std::vector<std::uint8_t>()>& readRawTable = {});
