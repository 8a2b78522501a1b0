// Where the Linux back-ends of the system-description layers (WmiProvider,
// DeviceTree, SystemFacts) read the machine from.
//
// Every root is a plain folder or file path, so tests point them at a fixture tree
// in place of /proc, /sys, /run and /etc. The two facts that do not come from a file
// (the space of a mounted volume and the machine name of uname) are functions, and
// the pause between the two CPU-load samples goes through a function too, so a test
// can change the fixture between them.
//
// A default-constructed SystemRoots describes the running machine (but for the
// software renderer's name, see softwareRenderer).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

struct VolumeSpace
{
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0; // free to an unprivileged caller (statvfs f_bavail)
};

struct SystemRoots
{
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path run = "/run";
    std::filesystem::path etc = "/etc";
    // Debian's pci.ids package.
    std::filesystem::path pciIds = "/usr/share/misc/pci.ids";

    // Size and free space of the file system mounted at the path; empty when it
    // cannot be asked (default: statvfs).
    std::function<std::optional<VolumeSpace>(const std::string& mountPoint)> volumeSpace;
    // uname's machine field, such as "x86_64" (default: uname).
    std::function<std::string()> machine;
    // The processor ID: CPUID leaf 1's EDX and EAX as 16 hex digits, EDX first
    // ("178BFBFF00B00F21"); nothing where the instruction cannot be asked, and the
    // description then rebuilds it from proc/cpuinfo (default: the instruction on x86).
    std::function<std::optional<std::string>()> processorId;
    // The name of the software renderer that draws on a machine without a DRM card:
    // the caption of its one video controller. It is the GL renderer string, which
    // this library cannot ask; a program that lists displays too hands in
    // Display::SoftwareAdapterName so both agree (default: SoftwareAdapterCaption).
    std::function<std::string()> softwareRenderer;

    // The CPU load is the busy share of /proc/stat between two samples taken this
    // far apart; `pause` waits between them (default: sleeps).
    std::chrono::milliseconds loadSampleInterval{50};
    std::function<void(std::chrono::milliseconds)> pause;

    // Fills the functions left empty with the real ones.
    SystemRoots& WithDefaults();
};
