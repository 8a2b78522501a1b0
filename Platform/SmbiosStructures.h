// Reader of the SMBIOS structure table as Linux exposes it in
// /sys/firmware/dmi/tables/DMI (root only), with its version from smbios_entry_point.
//
//     auto table = ReadSmbiosTable(sysRoot);     // empty when not readable
//     for (const SmbiosStructure& s : table.structures)
//         if (s.type == 17) { auto size = s.Word(0x0C); auto part = s.String(s.Byte(0x1A)); }
//
// Only walks the table; what a field means is the caller's business. A truncated or
// malformed table ends the walk at the last whole structure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SmbiosStructure
{
    std::uint8_t type = 0;
    std::uint16_t handle = 0;
    std::vector<std::uint8_t> formatted; // the whole formatted area, header included
    std::vector<std::string> strings;    // string 1 is strings[0]

    // Fields by offset from the start of the structure; nothing past its length.
    std::optional<std::uint8_t> Byte(std::size_t offset) const;
    std::optional<std::uint16_t> Word(std::size_t offset) const;
    std::optional<std::uint32_t> Dword(std::size_t offset) const;
    // The string a field's index names, trimmed; empty for index 0 or out of range.
    std::string String(std::optional<std::uint8_t> index) const;
};

struct SmbiosTable
{
    int majorVersion = 0; // 0 when the entry point was not readable
    int minorVersion = 0;
    std::vector<SmbiosStructure> structures;
};

// Parses raw structure-table bytes (the DMI file's content).
std::vector<SmbiosStructure> ParseSmbiosStructures(std::string_view bytes);

// Reads <sysRoot>/firmware/dmi/tables/{DMI,smbios_entry_point}.
SmbiosTable ReadSmbiosTable(const std::filesystem::path& sysRoot);
