// Small readers for the text files of /proc, /sys, /run/udev and /etc that the Linux
// back-ends of the system-description layers parse. Internal to Platform/.
//
// Every reader returns "nothing" for a file that is missing or unreadable; none
// throws for a file-system error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LinuxFiles
{
// The whole file, at most `limit` bytes (sysfs and proc files report no size).
std::optional<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit = 16u << 20);

// A one-value attribute file of sysfs or proc, trimmed at both ends, made valid
// UTF-8 (an invalid byte becomes U+FFFD); empty when missing.
std::string ReadAttribute(const std::filesystem::path& path);

// An attribute holding an unsigned number (decimal, or hexadecimal with "0x").
std::optional<std::uint64_t> ReadNumber(const std::filesystem::path& path, int base = 10);

// "KEY=value" lines (os-release); double or single quotes around the value are
// removed and backslash escapes inside double quotes resolved; values valid UTF-8.
std::map<std::string, std::string> ReadEnvFile(const std::filesystem::path& path);

// The "E:KEY=value" properties of a udev database entry.
std::map<std::string, std::string> ReadUdevProperties(const std::filesystem::path& path);

// The two above over a file's text.
std::map<std::string, std::string> ParseEnvText(std::string_view text);
std::map<std::string, std::string> ParseUdevProperties(std::string_view text);

// udev's encoded texts ("Samsung\x20SSD") decoded, valid UTF-8.
std::string DecodeUdevText(std::string_view text);

// A CPU list such as "0-3,8,10-11" as numbers; an unreadable part is skipped.
std::vector<int> ParseCpuList(std::string_view text);

// Mount paths in mountinfo carry space, tab, newline and backslash as "\ooo".
std::string DecodeMountPath(std::string_view text);

// Entries of a folder (names only, sorted); empty when the folder is missing.
std::vector<std::string> ListFolder(const std::filesystem::path& folder);

// The file name that a symbolic link points to ("../../bus/pci/drivers/nvme" gives
// "nvme"); empty when the path is no link.
std::string LinkTargetName(const std::filesystem::path& link);

// True for a non-empty text of ASCII digits only.
bool AllDigits(std::string_view text);

// Compares texts of names such as "sda10" and "sda9" by their digit runs' values.
bool NaturalLess(std::string_view a, std::string_view b);
} // namespace LinuxFiles
