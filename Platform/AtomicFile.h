// Writing a whole file so that readers see the old content or the new, never half of
// either: the bytes go to a fresh temporary file in the same folder (created
// exclusively, so no existing file or symbolic link is followed), are flushed to the
// disk, and the temporary file is renamed over the target.
//
//     std::string error;
//     if (!WriteFileAtomically("User/settings.ini", bytes, 0600, &error)) LogLine(...);
//
// On failure nothing is left behind under either name and the old file is untouched.
// Thread-safe: each call uses its own temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

// Writes `bytes` as the file `path` with permission bits `mode`. Returns false and sets
// `error` (when given) to the failing step and its cause.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                         std::string* error = nullptr);
