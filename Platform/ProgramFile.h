// Where the running program file lives. Programs find their data and the programs
// they start beside their own executable, never through the current folder or an
// environment variable.
//
// The result is worked out once per process and cached; thread-safe.
#pragma once

#include <filesystem>

// Full path of the running executable.
const std::filesystem::path& ProgramFilePath();

// The folder that holds it (no trailing separator).
std::filesystem::path ProgramFolder();
