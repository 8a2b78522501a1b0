// Access to the installed data files of Tarvoset.
//
//     auto bytes = ReadFile(BinaryPath("Cockpit_VS.cso"));   // "App/Cockpit_VS.cso"
//     auto wave = MediaPath(u"wbank.xwb");                    // u"Media/QRX/wbank.xwb"
//
// Paths are relative to the current folder, which the program sets to its install
// folder at start. BinaryPath falls back to the program file's own folder. ReadFile
// and BinaryPath throw std::runtime_error (or std::filesystem::filesystem_error) with
// the operation and the name; nothing here logs.
//
// The functions that hand data to the GPU belong to the graphics layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view MediaFolder = "Media/QRX/";
inline constexpr std::string_view ProgramDataFolder = "App/";

// "Media/QRX/" followed by the name.
std::u16string MediaPath(std::u16string_view name);
std::string MediaPath(std::string_view name);

// "App/" + name when that file exists, else the program folder + "/" + name when that
// exists; otherwise throws "BinaryPath file not found:<name>".
std::string BinaryPath(std::string_view name);
// The same search with the program folder given.
std::string FindBinaryPath(std::string_view name, const std::filesystem::path& programFolder);

// The whole file; throws "ReadFile failed on:<path>" when it cannot be opened or read.
std::vector<std::uint8_t> ReadFile(const std::string& path);
