// The /proc, /sys and /etc readers behind the WMI-style rows (cpuinfo, stat,
// meminfo, osrelease, os-release, the DMI attributes): any file content gives rows
// or nothing. The input holds the files' texts in a fixed order, separated by zero
// bytes; they are written into a small tree of this process's own (a few files in
// /dev/shm, so that a run stays at thousands of inputs a second) that the row source
// reads as its machine.
#include "Platform/WmiProvider.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

constexpr const char* Files[] = {
    "proc/cpuinfo",
    "proc/stat",
    "proc/meminfo",
    "proc/sys/kernel/osrelease",
    "etc/os-release",
    "sys/class/dmi/id/sys_vendor",
    "sys/class/dmi/id/product_name",
    "sys/class/dmi/id/board_vendor",
    "sys/class/dmi/id/board_name",
    "sys/class/dmi/id/bios_vendor",
    "sys/class/dmi/id/bios_version",
    "sys/class/dmi/id/bios_date",
    "proc/self/mountinfo",
};

constexpr const char* Classes[] = {"Win32_Processor",       "Win32_PhysicalMemory", "Win32_OperatingSystem",
                                   "Win32_ComputerSystem",  "Win32_BaseBoard",      "Win32_BIOS",
                                   "Win32_LogicalDisk",     "Win32_DiskDrive"};

// The tree, removed when the process ends.
struct Tree
{
    fs::path root;
    Tree()
    {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        root = base / ("qrx-fuzz-wmirows-" + std::to_string(::getpid()));
        for (const char* file : Files)
            fs::create_directories((root / file).parent_path());
    }
    ~Tree()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

const fs::path& Root()
{
    static const Tree tree;
    return tree.root;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& root = Root();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (const char* file : Files)
    {
        const std::size_t end = rest.find('\0');
        const std::string_view text = rest.substr(0, end);
        std::ofstream(root / file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    SystemRoots roots;
    roots.proc = root / "proc";
    roots.sys = root / "sys";
    roots.run = root / "run";
    roots.etc = root / "etc";
    roots.pciIds = root / "pci.ids";
    roots.volumeSpace = [](const std::string&) { return std::optional<VolumeSpace>(VolumeSpace{1u << 30, 1u << 20}); };
    roots.machine = [] { return std::string("x86_64"); };
    roots.softwareRenderer = [] { return std::string("llvmpipe"); };
    roots.pause = [](std::chrono::milliseconds) {};
    const auto source = MakeLinuxWmiRowSource(roots);
    for (const char* className : Classes)
        source->Instances(className, {});
    return 0;
}
