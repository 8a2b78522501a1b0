#include "Platform/SystemRoots.h"

#include "Platform/GraphicsCards.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <thread>

SystemRoots& SystemRoots::WithDefaults()
{
    if (!volumeSpace)
    {
        volumeSpace = [](const std::string& mountPoint) -> std::optional<VolumeSpace>
        {
            struct statvfs info
            {
            };
            if (::statvfs(mountPoint.c_str(), &info) != 0) return std::nullopt;
            return VolumeSpace{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                               static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
        };
    }
    if (!machine)
    {
        machine = []
        {
            struct utsname name
            {
            };
            return ::uname(&name) == 0 ? std::string(name.machine) : std::string();
        };
    }
    if (!softwareRenderer) softwareRenderer = [] { return std::string(SoftwareAdapterCaption); };
    if (!pause) pause = [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); };
    return *this;
}
