// The version check and self-update of Tarvoset, and the install folder it works on.
//
//     RunUpdate(app, false, nullptr, nullptr);   // check the version (first frame)
//     RunUpdate(app, true, nullptr, nullptr);    // "genManifest": write User/manifest.dat
//
// The plain call posts the version check (HttpsGCPostCheckVersion) with the PreBench
// request on the first call of the program run and the closed event trail when
// there is one; the reply reaches QRXGPUBench::OnResponse. RunUpdate and
// RunUpdatePatch work on the application object, so they are defined with it
// (Core/VersionCheck.cpp); InstallDirectory is defined here.
//
// The updater itself is not built yet: the manifest of the installed files is not
// made (the check carries the tag of an empty manifest), "genManifest" writes
// nothing, and a "notok" reply or a patch ends in an exception (the reply handler
// then shows that an automatic upgrade is not possible).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class QRXGPUBench;
class MemoryZipReader;

// The folder of the program file as text ending in "/"; worked out once.
std::string InstallDirectory();

void RunUpdate(QRXGPUBench& application, bool genManifest,
               const std::map<std::string, std::string>* serverManifest, MemoryZipReader* patch);

// The patch reply's archive, read in memory and installed.
void RunUpdatePatch(QRXGPUBench& application, const std::vector<std::uint8_t>& archive);
