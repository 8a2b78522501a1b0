/*
 * Fills the gaps in a SystemRoots: WithDefaults gives each system query still unset a Linux
 * implementation and leaves those the caller set, so a test can replace one and keep the rest. The
 * work happens when a query is called, not here, and a failed system call comes back as nullopt or
 * an empty string.
 */
#include "Platform/SystemRoots.h"

#include "Platform/GraphicsCards.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <fmt/format.h>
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
            // Block counts are in units of f_frsize, and widening before the multiplication keeps
            // large volumes from overflowing. f_bavail leaves out the blocks reserved for root.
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
    if (!processorId)
    {
        processorId = []() -> std::optional<std::string>
        {
#if defined(__x86_64__) || defined(__i386__)
            unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
            if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
            // EDX comes first: edx 0xBFEBFBFF and eax 0x000906EA give "BFEBFBFF000906EA".
            return fmt::format("{:08X}{:08X}", edx, eax);
#else
            return std::nullopt;
#endif
        };
    }
    if (!softwareRenderer) softwareRenderer = [] { return std::string(SoftwareAdapterCaption); };
    if (!pause) pause = [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); };
    return *this;
}
