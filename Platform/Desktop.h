// The desktop's opener in place of the shell's "open" verb, and the desktop programs
// that stand in for the system tools the interface links to: an address or a folder
// is handed to xdg-open; a program is started from its explicit path with an
// argument vector (never through a shell) and not waited for.
//
//     if (!Platform::OpenWithDesktop("https://host/UserRun/12")) ... errno holds the cause
//     const std::string tool = Platform::FindDiskTool();      // "" when none is installed
//     if (!tool.empty()) Platform::StartDesktopProgram(tool, {tool});
//
// A started program keeps only the standard streams of ours; it is reaped by a thread
// of its own. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Platform
{
// False (errno set) when the opener is missing or cannot be started.
bool OpenWithDesktop(const std::string& target);

// Starts `program` (an explicit path) with `arguments` (the first is its name). False
// (errno set) when it is not an executable file or cannot be started.
bool StartDesktopProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The desktop's disk tool: the first of GNOME Disks, KDE Partition Manager and GParted
// installed in /usr/bin below `root`; empty when there is none.
std::filesystem::path FindDiskTool(const std::filesystem::path& root = "/");
} // namespace Platform
