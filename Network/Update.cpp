#include "Network/Update.h"

#include "Platform/Process.h"

std::string InstallDirectory()
{
    static const std::string folder = Platform::ExecutableFolder().generic_string() + "/";
    return folder;
}
