// The firmware's SMBIOS structure table, handed out in the raw form the memory
// description reads: an 8-byte header (calling-method flag, SMBIOS major and minor
// version, DMI revision, u32 little-endian length of the table) followed by the
// structure table itself.
//
//     std::vector<std::uint8_t> raw = ReadRawSmbiosTable();   // empty: no table
//
// The Linux back-end reads the kernel's copy of the table and of its entry point
// (both readable by root only, and absent in many virtual machines). It checks
// the entry point's anchor and takes the versions from it; it does not split or
// validate the structures: that is the reader's job. Thread-safe (no state).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

struct SmbiosPaths
{
    std::filesystem::path entryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";
    std::filesystem::path table = "/sys/firmware/dmi/tables/DMI";
};

inline constexpr std::size_t RawSmbiosHeaderSize = 8;

// The 8-byte header for a table of `tableLength` bytes, from a 32-bit ("_SM_") or
// 64-bit ("_SM3_") entry point; nullopt for anything else or a short entry point.
std::optional<std::array<std::uint8_t, RawSmbiosHeaderSize>>
RawSmbiosHeader(std::span<const std::uint8_t> entryPoint, std::uint32_t tableLength);

// Header + table, or an empty vector when either file is missing, unreadable,
// empty, or the entry point is not recognised.
std::vector<std::uint8_t> ReadRawSmbiosTable(const SmbiosPaths& paths = {});
