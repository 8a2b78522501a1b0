#include "Network/Update.h"

#include "Core/Log.h"
#include "Platform/ProgramFile.h"

std::string InstallDirectory()
{
    static const std::string folder = ProgramFolder().generic_string() + "/";
    return folder;
}

void RunUpdate(QRXGPUBench& /*application*/, bool genManifest,
               const std::map<std::string, std::string>* /*serverManifest*/, MemoryZipReader* /*patch*/)
{
    LogLine("W: {} skipped: no updater in this build (manifest:{})", "CheckVersion", genManifest);
}
