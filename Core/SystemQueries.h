// What Tarvoset asks the machine directly: the processor's brand text, the first
// memory module's part number and configured speed, the mouse acceleration, the
// power source, opening a folder, creating a folder and a file's SHA-1 digest.
//
//     CpuBrand = CpuBrandString();                 // "AMD Ryzen 7 5800X 8-Core Processor"
//     RamModuleInfo ram = ReadRamModule();         // empty without a readable SMBIOS table
//     std::vector<std::uint8_t> digest = FileSha1(path);   // empty: no digest
//
// Each function keeps no state and turns its failures into a log line and an empty
// or zero result; EnsureDirectory alone lets a failed status query escape. The
// display's name and refresh rates are ReadDisplayInfo (Core/QRXGPUBench.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RamModuleInfo
{
    std::string partNumber;           // at most 32 printable ASCII characters
    std::uint32_t configuredSpeed = 0; // MHz (MT/s), 0 when not available
};

std::string CpuBrandString();
// The brand from the four registers of leaves 0x80000002-4 (48 bytes), trimmed;
// "UnknownCPU" when the highest extended leaf is below 0x80000004.
std::string BrandFromCpuid(std::uint32_t highestExtendedLeaf, const std::uint32_t (&registers)[12]);

// From the raw table (8-byte header + structures) that `readRaw` gives, by default the
// firmware's (root only).
RamModuleInfo ReadRamModule(const std::function<std::vector<std::uint8_t>()>& readRaw = {});

// Whether the pointer accelerates: the window system's pointer control where a
// display exists; false (with a log line) when it cannot be asked.
bool MouseAccelerationOn();

// Opens a folder with the desktop's opener; "\" in the path become "/". A path that is
// not a folder is refused with the error line (the opener would start whatever the
// desktop binds to a file).
void OpenFolder(std::string path);
// Starts the opener on an existing folder's absolute path; replaceable so that tests
// open nothing. The default hands it to "/usr/bin/xdg-open" (Platform/Desktop.h).
extern std::function<bool(const std::string& folder)> FolderStarter;

// True when the folder exists afterwards; creates one level. Throws
// std::filesystem::filesystem_error when its status cannot be read.
bool EnsureDirectory(const std::string& path);

// The file's 20-byte SHA-1 digest, or an empty vector when the file cannot be read
// or digested: callers treat empty as "no digest", never as the digest of nothing.
std::vector<std::uint8_t> FileSha1(const std::string& path);

// Copy without leading and trailing space, tab, line feed and carriage return.
std::string Trim(std::string_view text);
// The 1-based string of a structure's list (slot 0 empty) through Trim; "na" for 0 or
// past the end.
std::string SmbiosString(const std::vector<std::string>& strings, std::size_t index);
