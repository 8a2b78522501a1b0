// Starting a program that outlives us: the self-update starts the new Tarvoset this
// way just before the old one ends.
//
//     std::string error;
//     if (!Platform::StartDetached(folder / "Tarvoset", {"Tarvoset"}, folder, &error)) ...
//
// The program runs in a session of its own, in `workingFolder`, with its standard
// streams on /dev/null, no other inherited descriptor and default signal handling.
// It is started from its explicit path with an argument vector (no shell) and not
// waited for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Platform
{
bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingFolder, std::string* error = nullptr);
} // namespace Platform
