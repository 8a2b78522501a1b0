// Writes a file whole or not at all: the contents go to "<target>.tmp" in the same
// folder, which is then renamed over the target, so a reader sees the old file or
// the new one, never half of one.
//
//     std::string error;
//     if (!WriteFileReplacing(folder / "rawresults.dat", text, error)) ... error says why
//
// The temporary file has a fixed name, so it is created exclusively and never
// through a symbolic link (O_EXCL | O_NOFOLLOW): a link or file planted under that
// name is removed first (only the entry, never what a link points to), and a folder
// there makes the write fail. Thread-safe for different targets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// True when `target` now holds `contents`; false with `error` set (a system error
// text) otherwise, leaving no temporary file of ours behind.
bool WriteFileReplacing(const std::filesystem::path& target, std::string_view contents, std::string& error);
