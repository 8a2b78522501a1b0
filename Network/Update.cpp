#include "Network/Update.h"

#include "Core/Log.h"
#include "Platform/Process.h"

std::string InstallDirectory()
{
    static const std::string folder = Platform::ExecutableFolder().generic_string() + "/";
    return folder;
}

void RunUpdate(QRXGPUBench& /*application*/, bool genManifest,
               const std::map<std::string, std::string>* /*serverManifest*/, MemoryZipReader* /*patch*/)
{
    LogLine("W: {} skipped: no updater in this build (manifest:{})", "CheckVersion", genManifest);
}
