// Where the programs write.
//
// A program folder that its user can write keeps its own layout, as built: Tarvoset's
// files in "User/" below it, the run engine's result file beside the engine, the web
// service's data in "WebService/Data". A copy installed under a system prefix cannot
// be written by a normal user; the writable parts then go to the user's XDG base
// folders, each under "QRX":
//
//   config  $XDG_CONFIG_HOME/QRX  (~/.config/QRX)        settings, window positions
//   state   $XDG_STATE_HOME/QRX   (~/.local/state/QRX)   logs, the run engine's result file
//   data    $XDG_DATA_HOME/QRX    (~/.local/share/QRX)   run history, pending uploads,
//                                                        the web service's data
//   cache   $XDG_CACHE_HOME/QRX   (~/.cache/QRX)         what can be made again: the
//                                                        software renderer's name, the
//                                                        instance socket where /tmp is
//                                                        taken (Platform/SingleInstance.h)
//
// A program that needs another's folder (Tarvoset reading the run engine's result file
// or the web service's CA file) asks the same function that program asks.
//
//     if (!CanWriteFolder(programFolder / "User")) settings = UserFolder(UserFolderKind::Config);
//
// The XDG variables count when they hold an absolute path (as the XDG rules say);
// otherwise the defaults below the home folder of the user the program runs as.
#pragma once

#include <filesystem>
#include <string>

enum class UserFolderKind
{
    Config,
    State,
    Data,
    Cache,
};

// "<XDG base folder of the kind>/QRX".
std::filesystem::path UserFolder(UserFolderKind kind);

// True when this process may create and replace files in `folder`, or, where it does
// not exist yet, could create it: its nearest existing parent is a folder the process
// may write (a read-only file system counts as not writable).
bool CanWriteFolder(const std::filesystem::path& folder);

// Where the run engine whose program file lies in `engineFolder` writes its result
// file: that folder when it can be written, else "<state>/RunEngine". Tarvoset starts
// the engine in this folder and reads the result from it.
std::filesystem::path EngineResultFolder(const std::filesystem::path& engineFolder);

// Where the web service whose program file lies in `serviceFolder` keeps its data (its
// CA file "ca.pem" among them): "<serviceFolder>/Data" when that can be written, else
// "<data>/WebService". Tarvoset looks for the service's CA file there.
std::filesystem::path WebServiceDataFolder(const std::filesystem::path& serviceFolder);

// Creates `folder` and its parents for this user (mode 0700 for the folders made
// here). False with the reason (the system's error text) in `error` when it cannot be
// made or written.
bool PrepareUserFolder(const std::filesystem::path& folder, std::string& error);
