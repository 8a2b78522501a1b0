// The self-update's file work, apart from the application: checking the server's
// manifest, choosing what to ask for, and installing a patch over the installation
// so that it either ends as the release describes or stays exactly as it was.
//
//     CheckServerManifest(server, "Tarvoset");                   // throws when refused
//     std::vector<std::string> missing = MissingDigests(local, server);
//     std::string request = PatchListDocument(server, missing);  // {"files": [...]}
//     ApplyUpdate(install, local, server, &patch, {});           // throws "Apply patch failed: ..."
//
// ApplyUpdate first extracts the patch into "UpdateStaging/" inside the install
// folder (entries under numbered names, never at their own paths) and checks that
// the entries are exactly the requested files and that each file's SHA-1 is the
// digest it was requested for. Only then does it touch the installation: every file
// that goes away or is replaced is renamed into "UpdateBackup/", the moved files are
// put at their new paths and the new files renamed into place. A failure at any step
// renames everything back, removes the folders it made, and throws; success removes
// the backup. All renames stay inside the install folder (one file system).
//
// Paths are checked before use: relative, generic form, no "." or ".." part, no
// root, backslash, colon or control character, fewer than 256 bytes, and either the
// program file or below App/ or Media/. No symbolic link is followed on the way to a
// file that the update writes, moves or removes.
//
// Main thread only (it logs through LogLine).
#pragma once

#include "Network/Manifest.h"

#include <functional>
#include <string>
#include <vector>

class MemoryZipReader;

struct UpdateHooks
{
    // Called before a file of the installation is renamed away or replaced (the
    // application lets go of a wave bank it holds open).
    std::function<void(const std::string& path)> beforeReplace;
    // Called once, when the new files are in hand and checked, before the first
    // change to the installation (the application ends its helper processes).
    std::function<void()> beforeInstall;
};

// True for a path the update may write: the program file, or a file below App/ or
// Media/, safe as IsSafeRelativeName says.
bool IsUpdatablePath(const std::string& path, const std::string& programFile);

// Throws std::runtime_error naming the first refused entry: a digest that is not 40
// upper-case hexadecimal characters, a path IsUpdatablePath refuses, a path listed
// twice, or a release without the program file.
void CheckServerManifest(const Manifest& server, const std::string& programFile);

// The server's digests the local manifest lacks, in digest order.
std::vector<std::string> MissingDigests(const Manifest& local, const Manifest& server);

// {"files": [the server's paths of the missing digests]} as compact JSON.
std::string PatchListDocument(const Manifest& server, const std::vector<std::string>& missing);

// Makes the installation at `install` (ending in "/") what `server` describes, from
// the files it has (`local`) and the patch (the missing files; null when none are
// missing). Throws std::runtime_error when the update cannot be made, the
// installation then being as before.
// The program file is always installed executable.
void ApplyUpdate(const std::string& install, const Manifest& local, const Manifest& server, MemoryZipReader* patch,
                 const UpdateHooks& hooks, const std::string& programFile = "Tarvoset");

inline constexpr const char* UpdateStagingFolder = "UpdateStaging/";
inline constexpr const char* UpdateBackupFolder = "UpdateBackup/";
