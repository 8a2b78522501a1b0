// The /proc, /sys, /run and /etc readers behind the WMI-style rows: any file content
// gives rows or nothing, and every text in them is valid UTF-8 (the rows end up in
// JSON). The tree is a copy of the desktop fixture of the platform tests (a graphics
// card with two connectors, SATA, NVMe and USB disks with partitions and a
// device-mapper volume, USB hubs and devices, udev entries) in a folder of this
// process's own (in /dev/shm, so that a run stays at hundreds of inputs a second).
// The input holds the texts of the files below in order, separated by zero bytes;
// a file the input has no text for keeps the fixture's content.
#include "FuzzScratch.h"
#include "Platform/WmiProvider.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utf8.h>

namespace
{
namespace fs = std::filesystem;

constexpr std::string_view Pci = "sys/devices/pci0000:00/";
constexpr std::string_view Card = "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/";
constexpr std::string_view Nvme = "sys/devices/pci0000:00/0000:00:1d.0/0000:3b:00.0/nvme/nvme0/";
constexpr std::string_view Sata = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/";
constexpr std::string_view Usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/";

const std::vector<std::string> Files = [] {
    std::vector<std::string> files = {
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
    for (const char* file : {"vendor", "device", "subsystem_vendor", "drm/card0/card0-HDMI-A-1/modes",
                             "drm/card0/card0-HDMI-A-1/status"})
        files.push_back(std::string(Card) + file);
    for (const char* file : {"model", "serial", "firmware_rev", "nvme0n1/size", "nvme0n1/dev", "nvme0n1/nvme0n1p1/start",
                             "nvme0n1/nvme0n1p1/size", "nvme0n1/nvme0n1p1/partition", "nvme0n1/nvme0n1p2/dev"})
        files.push_back(std::string(Nvme) + file);
    for (const char* file : {"vendor", "model", "rev", "block/sda/size", "block/sda/sda1/start", "block/sda/sda1/size",
                             "block/sda/removable"})
        files.push_back(std::string(Sata) + file);
    for (const char* file : {"idVendor", "idProduct", "manufacturer", "product", "serial", "speed"})
        files.push_back(std::string(Usb) + file);
    files.push_back(std::string(Pci) + "0000:00:14.0/usb2/bDeviceClass");
    files.push_back("sys/devices/virtual/block/dm-0/dm/name");
    files.push_back("run/udev/data/b8:0");
    files.push_back("run/udev/data/b259:0");
    files.push_back("pci.ids");
    return files;
}();

constexpr const char* Classes[] = {"Win32_Processor",   "Win32_PhysicalMemory", "Win32_OperatingSystem",
                                   "Win32_ComputerSystem", "Win32_BaseBoard",   "Win32_BIOS",
                                   "Win32_LogicalDisk",    "Win32_DiskDrive",   "Win32_DiskPartition",
                                   "Win32_VideoController", "Win32_USBHub"};

std::string ReadWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tree and the fixture's texts of the files above; removed when the process ends.
struct Tree
{
    FuzzScratch scratch{"wmirows"};
    const fs::path& root = scratch.Path();
    std::map<std::string, std::string> original;
    Tree()
    {
        fs::copy(QRX_WMI_FIXTURE, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const std::string& file : Files)
        {
            fs::create_directories((root / file).parent_path());
            original[file] = ReadWhole(root / file);
        }
    }
};

const Tree& TheTree()
{
    static const Tree tree;
    return tree;
}

void CheckText(const WmiObject& row)
{
    for (const auto& [name, value] : row.Properties())
        if (value.type == WmiType::String && !utf8::is_valid(value.text.begin(), value.text.end())) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Tree& tree = TheTree();
    const fs::path& root = tree.root;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    bool more = true;
    for (const std::string& file : Files)
    {
        const std::size_t end = rest.find('\0');
        const std::string_view text = more ? rest.substr(0, end) : std::string_view(tree.original.at(file));
        std::ofstream(root / file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
        if (end == std::string_view::npos)
            more = false;
        else
            rest = rest.substr(end + 1);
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
        if (const auto rows = source->Instances(className, {}))
            for (const WmiObject& row : *rows)
            {
                CheckText(row);
                WmiValue key;
                if (className == std::string_view("Win32_DiskDrive") && row.Get("DeviceID", key))
                    if (const auto linked = source->Associators(className, "DeviceID", key))
                        for (const auto& [assocClass, object] : *linked)
                            CheckText(object);
            }
    return 0;
}
