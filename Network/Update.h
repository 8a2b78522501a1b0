// The version check and self-update of Tarvoset, and the install folder it works on.
//
//     RunUpdate(app, false, nullptr, nullptr);   // check the version (first frame)
//     RunUpdate(app, true, nullptr, nullptr);    // "genManifest": write ManifestFilePath()
//     RunUpdate(app, false, &manifest, nullptr); // "notok": ask for the missing files
//     RunUpdatePatch(app, body);                 // the patch: install and restart
//
// The plain call describes the installed files by content (Network/Manifest.h) and
// posts the version check (HttpsGCPostCheckVersion), tagged with the SHA-1 of that
// description, with the PreBench request on the first call of the program run and
// the closed event trail when there is one; the reply reaches
// QRXGPUBench::OnResponse. A "notok" reply brings the release's manifest, which is
// checked (Network/Updater.h) before anything is asked for; the files whose content
// is missing are requested as a patch, and the patch, or a release that only moves
// and removes files, is installed by ApplyUpdate, which leaves the installation as
// it was when anything fails. After a successful update the program starts its new
// self, detached, in the install folder, with the same mode words ("headless",
// "monr", "monl"), once its instance lock is released, and closes its window.
//
// Failures of the reply and patch calls are thrown as std::runtime_error: the reply
// handler logs them and shows that an automatic upgrade is not possible. RunUpdate
// and RunUpdatePatch work on the application object, so they are defined with it
// (Core/VersionCheck.cpp); InstallDirectory and WriteFileBytes are defined here.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QRXGPUBench;
class MemoryZipReader;

// The program file's name in the install folder.
inline constexpr const char* ProgramFileName = "Tarvoset";

// The folder of the program file as text ending in "/"; worked out once.
std::string InstallDirectory();
// Replaces the install folder for the rest of the process (tests that run the
// application inside the test program).
void SetInstallDirectory(const std::string& folder);

// Writes the bytes as the whole file `path` through a temporary file and a rename
// (nothing for an empty vector). Throws std::runtime_error naming the path and the
// cause when the file cannot be written; the old file is then untouched.
void WriteFileBytes(const std::vector<std::uint8_t>& bytes, const std::string& path);

// Where "genManifest" writes the manifest: "User/manifest.dat" in the install folder, or
// in the user's data folder when the install folder cannot be written (Core/UserFiles.h).
std::string ManifestFilePath();

// False when the call ended in a failure it logged (the flow then shows
// AutoUpgradeFailed; for "genManifest" the manifest file was not written), or when a
// stop request came while the installed files were read (Platform/StopRequests.h: the
// check is left, the flow stays where it is). The reply and patch calls throw instead.
bool RunUpdate(QRXGPUBench& application, bool genManifest,
               const std::map<std::string, std::string>* serverManifest, MemoryZipReader* patch);

// The patch reply's archive, read in memory and installed.
void RunUpdatePatch(QRXGPUBench& application, const std::vector<std::uint8_t>& archive);
