// Where Tarvoset writes its own files. The program names them as its program folder
// holds them ("User/settings.ini", "User/RunHistory", ...), relative to the current
// folder, which is the program folder. When the program folder cannot be written (a
// copy installed under a system prefix), ChooseUserFiles moves them to the user's
// XDG folders (Platform/UserFolders.h):
//
//   User/settings.ini, User/guipos.ini                  <config>/settings.ini, ...
//   User/*.log, User/*.log_old, User/Headless/...       <state>/Tarvoset.log, ...
//   everything else (RunHistory, PendingRuns, ...)      <data>/RunHistory, ...
//
//     const UserFilePlaces places = ChooseUserFiles(InstallDirectory());   // once, at start
//     OpenLogFile(UserFile(LogFilePath));
//
// Main thread only; chosen before anything is written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

struct UserFilePlaces
{
    bool inProgramFolder = true;
    std::filesystem::path config, state, data; // empty in the program folder
};

// Decides once for the process: the program folder's "User/" when it can be written,
// else the user's XDG folders. Returns what was chosen.
UserFilePlaces ChooseUserFiles(const std::filesystem::path& programFolder);
// Sets the places directly (tests).
void UseUserFilePlaces(const UserFilePlaces& places);
const UserFilePlaces& CurrentUserFilePlaces();

// The path to use for `path` (one of the program's "User/..." names; any other path
// is returned unchanged).
std::string UserFile(std::string_view path);
