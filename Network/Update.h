// The version check and self-update of Tarvoset, and the install folder it works on.
//
//     RunUpdate(app, false, nullptr, nullptr);   // check the version (first frame)
//     RunUpdate(app, true, nullptr, nullptr);    // "genManifest": write User/manifest.dat
//
// The updater itself is not built yet: RunUpdate logs that the check was skipped and
// changes nothing.
//
// Main thread only.
#pragma once

#include <map>
#include <string>

class QRXGPUBench;
class MemoryZipReader;

// The folder of the program file as text ending in "/"; worked out once.
std::string InstallDirectory();

void RunUpdate(QRXGPUBench& application, bool genManifest,
               const std::map<std::string, std::string>* serverManifest, MemoryZipReader* patch);
