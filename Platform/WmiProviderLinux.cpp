// The Linux row source of WMIProvider: each Win32_* class the run engine asks for,
// answered from the machine's own files. Paths are below the roots of SystemRoots
// (proc, sys, run, etc, pci.ids). "null" means Linux has no such fact; the caller
// then keeps its default.
//
// class.property                     Linux source
// ---------------------------------- ------------------------------------------------
// Win32_Processor                    one instance per physical package
//                                    (sys/devices/system/cpu/cpuN/topology/
//                                    physical_package_id of the online CPUs, else
//                                    cpuinfo "physical id"), in package order
//   .Name                            proc/cpuinfo "model name" of the package's first CPU
//   .SocketDesignation               SMBIOS type 4 Socket Designation (same order); null without SMBIOS
//   .MaxClockSpeed (uint32, MHz)     cpufreq base_frequency, else cpuinfo_max_freq,
//                                    else cpuinfo "cpu MHz" (rounded)
//   .ProcessorId                     CPUID leaf 1 EDX:EAX as 16 hex digits
//                                    (SystemRoots::processorId: the instruction); where
//                                    it cannot be asked, rebuilt from cpuinfo "flags",
//                                    "cpu family", "model", "stepping" (x86 only, else null)
//   .LoadPercentage (uint16)         busy share of the "cpu" line of proc/stat over
//                                    two samples loadSampleInterval apart
// Win32_PhysicalMemory               SMBIOS type 17 devices with a module fitted
//   .Capacity (uint64)               Size / Extended Size in bytes
//   .Speed (uint32, MT/s)            Speed / Extended Speed; null when unknown
//                                    Without SMBIOS: one instance, Capacity = proc/meminfo
//                                    MemTotal, Speed null
// Win32_ComputerSystem               one instance
//   .Manufacturer, .Model            sys/class/dmi/id sys_vendor, product_name
// Win32_OperatingSystem              one instance
//   .Caption                         etc/os-release PRETTY_NAME (else NAME VERSION)
//   .CSDVersion                      null (no service packs)
//   .Version                         proc/sys/kernel/osrelease (uname -r)
//   .SystemDrive                     "/" (the root file system's mount point)
// Win32_BaseBoard                    one instance when sys/class/dmi/id exists
//   .Manufacturer, .Product          dmi board_vendor, board_name
//   .SerialNumber                    dmi board_serial (readable by root only)
// Win32_BIOS                         one instance when sys/class/dmi/id exists
//   .Name, .SMBIOSBIOSVersion        dmi bios_version
//   .Version                         dmi bios_vendor + " - " + bios_release
//   .ReleaseDate                     dmi bios_date as a WMI date ("yyyymmdd000000.000000+000")
//   .SMBIOSMajorVersion/MinorVersion sys/firmware/dmi/tables/smbios_entry_point (root only)
// Win32_VideoController              one instance per sys/class/drm/cardN (GraphicsCards.h,
//                                    which the display list reads too); without a card,
//                                    one for the software renderer, the rest null
//   .Caption                         the card's caption (GraphicsCard::caption); the
//                                    software renderer's is SystemRoots::softwareRenderer
//   .AdapterCompatibility            pci.ids vendor name
//   .VideoProcessor                  pci.ids device name
//   .PNPDeviceID                     PCI\VEN_v&DEV_d&SUBSYS_ss&REV_r\<PCI slot>
//   .AdapterRAM (uint32)             amdgpu mem_info_vram_total (capped at 2^32-1), else null
//   .InstalledDisplayDrivers         the PCI function's driver name
//   .DriverVersion                   sys/module/<driver>/version, else the kernel release
//   .DriverDate                      null
//   .VideoModeDescription            first mode of the first connected connector:
//                                    "W x H x 4294967296 colors"; null when none
//   .Availability (uint16)           3 (running)
// Win32_DiskDrive                    one instance per whole disk (LinuxDevices.h)
//   .DeviceID                        "/dev/<kernel name>"
//   .Index (uint32)                  position in device-number order
//   .Model                           bus-specific model (LinuxDevices::Disk::model)
//   .MediaType                       "Removable Media" (removable), "External hard disk
//                                    media" (USB), else "Fixed hard disk media"
//   .Size (uint64)                   sys/block/X/size * 512; null when 0 (no medium)
//   .InterfaceType                   "USB", "IDE" (ATA/SATA), else "SCSI" (NVMe, virtio, SCSI, MMC)
//   .PNPDeviceID                     instance id (LinuxDevices.h)
//   .Signature (uint32)              udev ID_PART_TABLE_UUID of a "dos" table; null for GPT
//   .FirmwareRevision, .SerialNumber sysfs (nvme, scsi rev, virtio serial), udev
//                                    ID_REVISION / ID_SERIAL_SHORT, VPD page 0x80, USB serial
// Win32_DiskPartition                one per partition (sys/block/X/Xn), in start order; a
//                                    mounted disk without partitions gives one that starts at 0
//   .DeviceID                        "Disk #<disk index>, Partition #<n>"
//   .DiskIndex, .Index (uint32)
//   .StartingOffset, .Size (uint64)  start and size * 512
// Win32_LogicalDisk                  one per mounted device on a disk (proc/self/mountinfo,
//                                    through the holders of LUKS/LVM/md)
//   .DeviceID                        the mount point, control characters, backslashes
//                                    and bytes that are no UTF-8 as "\ooo"
//   .FileSystem                      the mount's file-system type ("ext4", "vfat")
//   .FreeSpace, .Size (uint64)       statvfs f_bavail and f_blocks times f_frsize
// Win32_USBHub                       every USB device and hub (sys/bus/usb/devices), walk order
//   .DeviceID                        USB\VID_VVVV&PID_PPPP\<serial or port path>
// Associations (ASSOCIATORS OF, key property DeviceID):
//   Win32_DiskDriveToDiskPartition   Win32_DiskDrive <-> Win32_DiskPartition
//   Win32_LogicalDiskToPartition     Win32_DiskPartition <-> Win32_LogicalDisk
#include "Platform/SafeText.h"
#include "Platform/TextUtils.h"
#include "Platform/GraphicsCards.h"
#include "Platform/LinuxDevices.h"
#include "Platform/LinuxFiles.h"
#include "Platform/PciIds.h"
#include "Platform/SmbiosStructures.h"
#include "Platform/WmiProvider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <set>

namespace fs = std::filesystem;
using LinuxFiles::ReadAttribute;

namespace
{
using CpuInfoBlock = std::map<std::string, std::string>;

// proc/cpuinfo as one key/value block per logical processor, by processor number.
std::map<int, CpuInfoBlock> ReadCpuInfo(const fs::path& procRoot)
{
    std::map<int, CpuInfoBlock> blocks;
    const auto raw = LinuxFiles::ReadFile(procRoot / "cpuinfo");
    if (!raw) return blocks;
    // The model name is the processor's own brand string.
    const std::optional<std::string> text = ValidUtf8(*raw);
    CpuInfoBlock block;
    const auto flush = [&]
    {
        const auto it = block.find("processor");
        int number = 0;
        if (it != block.end() &&
            std::from_chars(it->second.data(), it->second.data() + it->second.size(), number).ec ==
                std::errc())
            blocks[number] = block;
        block.clear();
    };
    for (const std::string& line : SplitText(*text, "\n"))
    {
        const std::size_t colon = line.find(':');
        if (TrimCopy(line).empty())
        {
            flush();
            continue;
        }
        if (colon == std::string::npos) continue;
        block[TrimCopy(std::string_view(line).substr(0, colon))] =
            TrimCopy(std::string_view(line).substr(colon + 1));
    }
    flush();
    return blocks;
}

int ToInt(const std::string& text, int fallback = 0)
{
    int value = fallback;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// CPUID leaf 1: EDX holds the classic feature bits in this order; EAX the
// signature (stepping, model, family, extended model and family).
std::optional<std::string> RebuildProcessorId(const CpuInfoBlock& cpu)
{
    static const char* const EdxFlags[32] = {
        "fpu",  "vme",  "de",   "pse", "tsc",  "msr", "pae",   "mce", "cx8",     "apic",  nullptr,
        "sep",  "mtrr", "pge",  "mca", "cmov", "pat", "pse36", "pn",  "clflush", nullptr, "dts",
        "acpi", "mmx",  "fxsr", "sse", "sse2", "ss",  "ht",    "tm",  "ia64",    "pbe"};
    const auto flags = cpu.find("flags");
    const auto family = cpu.find("cpu family");
    const auto model = cpu.find("model");
    const auto stepping = cpu.find("stepping");
    if (flags == cpu.end() || family == cpu.end() || model == cpu.end() || stepping == cpu.end())
        return std::nullopt;
    std::set<std::string> present;
    for (const std::string& flag : SplitText(flags->second, " "))
        if (!flag.empty()) present.insert(flag);
    std::uint32_t edx = 0;
    for (unsigned bit = 0; bit < 32; ++bit)
        if (EdxFlags[bit] != nullptr && present.count(EdxFlags[bit])) edx |= 1u << bit;
    const auto f = static_cast<std::uint32_t>(ToInt(family->second, -1));
    const auto m = static_cast<std::uint32_t>(ToInt(model->second, -1));
    const auto s = static_cast<std::uint32_t>(ToInt(stepping->second, -1));
    if (f > 0xFF + 0xF || m > 0xFF || s > 0xF) return std::nullopt;
    const std::uint32_t baseFamily = f < 0xF ? f : 0xF;
    const std::uint32_t extFamily = f < 0xF ? 0 : f - 0xF;
    const std::uint32_t eax = s | (m & 0xF) << 4 | baseFamily << 8 | (m >> 4) << 16 | extFamily << 20;
    return fmt::format("{:08X}{:08X}", edx, eax);
}

// Busy and total jiffies of the "cpu" line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ReadCpuTimes(const fs::path& procRoot)
{
    const auto text = LinuxFiles::ReadFile(procRoot / "stat", 1u << 20);
    if (!text || !text->starts_with("cpu ")) return std::nullopt;
    const std::string line = text->substr(0, text->find('\n'));
    std::vector<std::uint64_t> values;
    for (const std::string& field : SplitText(line.substr(4), " "))
    {
        if (field.empty()) continue;
        std::uint64_t v = 0;
        if (std::from_chars(field.data(), field.data() + field.size(), v).ec != std::errc())
            return std::nullopt;
        values.push_back(v);
    }
    if (values.size() < 4) return std::nullopt;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < values.size() && i < 8; ++i)
        total += values[i];
    const std::uint64_t idle = values[3] + (values.size() > 4 ? values[4] : 0);
    return std::pair{total - idle, total};
}

// "05/15/2023" (dmi) as a WMI date-time text.
std::string WmiDateFromDmi(const std::string& date)
{
    const std::string_view d = date;
    if (d.size() != 10 || d[2] != '/' || d[5] != '/' || !LinuxFiles::AllDigits(d.substr(0, 2)) ||
        !LinuxFiles::AllDigits(d.substr(3, 2)) || !LinuxFiles::AllDigits(d.substr(6)))
        return {};
    return date.substr(6) + date.substr(0, 2) + date.substr(3, 2) + "000000.000000+000";
}

class LinuxWmiRowSource final : public WmiRowSource
{
public:
    explicit LinuxWmiRowSource(SystemRoots roots)
        : m_roots(std::move(roots.WithDefaults())), m_pciIds(m_roots.pciIds)
    {
    }

    std::optional<std::vector<WmiObject>> Instances(std::string_view className,
                                                    const std::vector<std::string>& wanted) override
    {
        const auto wants = [&](std::string_view property)
        {
            return wanted.empty() ||
                   std::any_of(wanted.begin(), wanted.end(),
                               [&](const std::string& w) { return WmiNameEquals(w, property); });
        };
        if (WmiNameEquals(className, "Win32_Processor")) return Processors(wants("LoadPercentage"));
        if (WmiNameEquals(className, "Win32_PhysicalMemory")) return PhysicalMemory();
        if (WmiNameEquals(className, "Win32_ComputerSystem")) return ComputerSystem();
        if (WmiNameEquals(className, "Win32_OperatingSystem")) return OperatingSystem();
        if (WmiNameEquals(className, "Win32_BaseBoard")) return BaseBoard();
        if (WmiNameEquals(className, "Win32_BIOS")) return Bios();
        if (WmiNameEquals(className, "Win32_VideoController")) return VideoControllers();
        if (WmiNameEquals(className, "Win32_USBHub")) return UsbHubs();
        if (WmiNameEquals(className, "Win32_DiskDrive") || WmiNameEquals(className, "Win32_DiskPartition") ||
            WmiNameEquals(className, "Win32_LogicalDisk"))
        {
            // A query of a disk class reads the machine afresh; the ASSOCIATORS
            // queries that follow it walk the same model.
            m_disks = BuildDiskObjects();
            const DiskObjects& objects = *m_disks;
            if (WmiNameEquals(className, "Win32_DiskDrive")) return objects.drives;
            if (WmiNameEquals(className, "Win32_DiskPartition")) return objects.partitions;
            std::vector<WmiObject> unique;
            std::set<std::string> seen;
            for (const WmiObject& volume : objects.volumes)
                if (seen.insert(volume.Find("DeviceID")->text).second) unique.push_back(volume);
            return unique;
        }
        return std::nullopt;
    }

    std::optional<std::vector<Associated>>
    Associators(std::string_view className, std::string_view keyProperty, const WmiValue& keyValue) override
    {
        const bool disk = WmiNameEquals(className, "Win32_DiskDrive");
        const bool partition = WmiNameEquals(className, "Win32_DiskPartition");
        const bool volume = WmiNameEquals(className, "Win32_LogicalDisk");
        const auto keyMatches = [&](const WmiObject& object)
        {
            const WmiValue* value = object.Find(keyProperty);
            return value != nullptr && value->type == WmiType::String && keyValue.type == WmiType::String &&
                   WmiNameEquals(value->text, keyValue.text);
        };
        if (!disk && !partition && !volume)
        {
            // Other classes have no associations here; the object must still exist.
            const auto all = Instances(className, {});
            if (!all || std::none_of(all->begin(), all->end(), keyMatches)) return std::nullopt;
            return std::vector<Associated>{};
        }

        // Drive discovery asks once per disk and once per partition: building the
        // model for each would make the description quadratic in the disks.
        if (!m_disks) m_disks = BuildDiskObjects();
        const DiskObjects& objects = *m_disks;
        std::vector<Associated> result;
        bool found = false;
        for (const Link& link : objects.links)
        {
            const WmiObject& d = objects.drives[link.drive];
            const WmiObject& p = objects.partitions[link.partition];
            if (disk && keyMatches(d))
            {
                found = true;
                if (link.volume < 0) result.push_back({"Win32_DiskDriveToDiskPartition", p});
            }
            if (partition && keyMatches(p))
            {
                found = true;
                if (link.volume < 0)
                    result.push_back({"Win32_DiskDriveToDiskPartition", d});
                else
                    result.push_back({"Win32_LogicalDiskToPartition", objects.volumes[link.volume]});
            }
            if (volume && link.volume >= 0 && keyMatches(objects.volumes[link.volume]))
            {
                found = true;
                result.push_back({"Win32_LogicalDiskToPartition", p});
            }
        }
        if (disk && !found) found = std::any_of(objects.drives.begin(), objects.drives.end(), keyMatches);
        if (!found) return std::nullopt;
        return result;
    }

private:
    // Rows of the three disk classes, and which belong together: one link per
    // partition (volume -1) and one per volume on a partition.
    struct Link
    {
        std::size_t drive;
        std::size_t partition;
        int volume;
    };
    struct DiskObjects
    {
        std::vector<WmiObject> drives;
        std::vector<WmiObject> partitions;
        std::vector<WmiObject> volumes;
        std::vector<Link> links;
    };

    // The disk model of the last disk-class query (or the first ASSOCIATORS query).
    std::optional<DiskObjects> m_disks;

    DiskObjects BuildDiskObjects()
    {
        DiskObjects objects;
        for (const LinuxDevices::Disk& disk : LinuxDevices::ListDisks(m_roots, m_pciIds))
        {
            WmiObject drive("Win32_DiskDrive");
            drive.Put("DeviceID", WmiValue::String("/dev/" + disk.kernelName));
            drive.Put("Index", WmiValue::UInt32(static_cast<std::uint32_t>(disk.index)));
            drive.Put("Model", WmiValue::OptionalString(disk.model));
            drive.Put("MediaType",
                      WmiValue::String(disk.removable                           ? "Removable Media"
                                       : disk.bus == LinuxDevices::DiskBus::Usb ? "External hard disk media"
                                                                                : "Fixed hard disk media"));
            drive.Put("Size", disk.sizeBytes == 0 ? WmiValue::Null() : WmiValue::UInt64(disk.sizeBytes));
            drive.Put("InterfaceType", WmiValue::String(disk.bus == LinuxDevices::DiskBus::Usb   ? "USB"
                                                        : disk.bus == LinuxDevices::DiskBus::Ata ? "IDE"
                                                                                                 : "SCSI"));
            drive.Put("PNPDeviceID", WmiValue::String(disk.instanceId));
            drive.Put("Signature",
                      disk.mbrSignature ? WmiValue::UInt32(*disk.mbrSignature) : WmiValue::Null());
            drive.Put("FirmwareRevision", WmiValue::OptionalString(disk.firmware));
            drive.Put("SerialNumber", WmiValue::OptionalString(disk.serial));
            const std::size_t driveAt = objects.drives.size();
            objects.drives.push_back(std::move(drive));

            for (const LinuxDevices::Partition& part : disk.partitions)
            {
                WmiObject partition("Win32_DiskPartition");
                partition.Put("DeviceID", WmiValue::String(fmt::format("Disk #{}, Partition #{}", disk.index,
                                                                       part.index)));
                partition.Put("DiskIndex", WmiValue::UInt32(static_cast<std::uint32_t>(disk.index)));
                partition.Put("Index", WmiValue::UInt32(static_cast<std::uint32_t>(part.index)));
                partition.Put("StartingOffset", WmiValue::UInt64(part.startBytes));
                partition.Put("Size", WmiValue::UInt64(part.sizeBytes));
                const std::size_t partitionAt = objects.partitions.size();
                objects.partitions.push_back(std::move(partition));
                objects.links.push_back({driveAt, partitionAt, -1});

                for (const LinuxDevices::Volume& v : part.volumes)
                {
                    WmiObject volume("Win32_LogicalDisk");
                    volume.Put("DeviceID", WmiValue::String(v.mountPoint));
                    volume.Put("FileSystem", WmiValue::OptionalString(v.fsType));
                    const std::optional<VolumeSpace> space =
                        m_roots.volumeSpace(UnescapePathName(v.mountPoint));
                    volume.Put("FreeSpace", space ? WmiValue::UInt64(space->freeBytes) : WmiValue::Null());
                    volume.Put("Size", space ? WmiValue::UInt64(space->totalBytes) : WmiValue::Null());
                    objects.links.push_back({driveAt, partitionAt, static_cast<int>(objects.volumes.size())});
                    objects.volumes.push_back(std::move(volume));
                }
            }
        }
        return objects;
    }

    std::vector<WmiObject> Processors(bool withLoad)
    {
        const auto cpuInfo = ReadCpuInfo(m_roots.proc);
        const fs::path cpuRoot = m_roots.sys / "devices/system/cpu";
        std::vector<int> online = LinuxFiles::ParseCpuList(ReadAttribute(cpuRoot / "online"));
        if (online.empty())
            for (const auto& [number, block] : cpuInfo)
                online.push_back(number);

        // Package id -> its first CPU.
        std::map<int, int> packages;
        for (const int cpu : online)
        {
            int package = -1;
            if (const auto id =
                    LinuxFiles::ReadNumber(cpuRoot / fmt::format("cpu{}/topology/physical_package_id", cpu)))
                package = static_cast<int>(*id);
            else if (const auto it = cpuInfo.find(cpu);
                     it != cpuInfo.end() && it->second.count("physical id"))
                package = ToInt(it->second.at("physical id"), 0);
            else
                package = 0;
            packages.emplace(package, cpu);
        }

        const SmbiosTable smbios = ReadSmbiosTable(m_roots.sys);
        std::vector<std::string> sockets;
        for (const SmbiosStructure& s : smbios.structures)
            if (s.type == 4) sockets.push_back(s.String(s.Byte(0x04)));

        WmiValue load;
        if (withLoad && !packages.empty()) load = CpuLoad();

        std::vector<WmiObject> rows;
        for (const auto& [package, cpu] : packages)
        {
            const auto block = cpuInfo.find(cpu);
            const CpuInfoBlock empty;
            const CpuInfoBlock& info = block == cpuInfo.end() ? empty : block->second;
            WmiObject row("Win32_Processor");
            const auto name = info.find("model name");
            row.Put("Name", name == info.end() ? WmiValue::Null() : WmiValue::OptionalString(name->second));
            row.Put("SocketDesignation", rows.size() < sockets.size()
                                             ? WmiValue::OptionalString(sockets[rows.size()])
                                             : WmiValue::Null());
            row.Put("MaxClockSpeed", MaxClockSpeed(cpuRoot / fmt::format("cpu{}", cpu), info));
            // The kernel's flag list leaves out bits the instruction reports.
            std::optional<std::string> id = m_roots.processorId();
            if (!id) id = RebuildProcessorId(info);
            row.Put("ProcessorId", id ? WmiValue::String(*id) : WmiValue::Null());
            if (withLoad) row.Put("LoadPercentage", load);
            rows.push_back(std::move(row));
        }
        return rows;
    }

    static WmiValue MaxClockSpeed(const fs::path& cpuDir, const CpuInfoBlock& info)
    {
        for (const char* file : {"cpufreq/base_frequency", "cpufreq/cpuinfo_max_freq"})
            if (const auto khz = LinuxFiles::ReadNumber(cpuDir / file); khz && *khz > 0)
                return WmiValue::UInt32(static_cast<std::uint32_t>((*khz + 500) / 1000));
        if (const auto it = info.find("cpu MHz"); it != info.end())
        {
            const double mhz = std::atof(it->second.c_str());
            if (mhz > 0 && mhz < 4.0e9) return WmiValue::UInt32(static_cast<std::uint32_t>(std::lround(mhz)));
        }
        return WmiValue::Null();
    }

    WmiValue CpuLoad()
    {
        const auto first = ReadCpuTimes(m_roots.proc);
        if (!first) return WmiValue::Null();
        m_roots.pause(m_roots.loadSampleInterval);
        const auto second = ReadCpuTimes(m_roots.proc);
        if (!second || second->second <= first->second || second->first < first->first)
            return WmiValue::Null();
        const double busy = static_cast<double>(second->first - first->first) /
                            static_cast<double>(second->second - first->second);
        return WmiValue::UInt32(static_cast<std::uint32_t>(std::lround(std::clamp(busy, 0.0, 1.0) * 100.0)));
    }

    std::vector<WmiObject> PhysicalMemory()
    {
        std::vector<WmiObject> rows;
        for (const SmbiosStructure& s : ReadSmbiosTable(m_roots.sys).structures)
        {
            if (s.type != 17) continue;
            const auto size = s.Word(0x0C);
            if (!size || *size == 0 || *size == 0xFFFF) continue; // empty slot, unknown size
            std::uint64_t bytes = 0;
            if (*size == 0x7FFF)
                bytes = static_cast<std::uint64_t>(s.Dword(0x1C).value_or(0) & 0x7FFFFFFF) << 20;
            else if (*size & 0x8000)
                bytes = static_cast<std::uint64_t>(*size & 0x7FFF) << 10;
            else
                bytes = static_cast<std::uint64_t>(*size) << 20;
            std::uint32_t speed = s.Word(0x15).value_or(0);
            if (speed == 0xFFFF) speed = s.Dword(0x54).value_or(0);
            WmiObject row("Win32_PhysicalMemory");
            row.Put("Capacity", WmiValue::UInt64(bytes));
            row.Put("Speed", speed == 0 ? WmiValue::Null() : WmiValue::UInt32(speed));
            rows.push_back(std::move(row));
        }
        if (!rows.empty()) return rows;
        // No module table: the memory the kernel sees stands in for one module.
        const auto meminfo = LinuxFiles::ReadFile(m_roots.proc / "meminfo");
        if (!meminfo) return rows;
        for (const std::string& line : SplitText(*meminfo, "\n"))
        {
            if (!line.starts_with("MemTotal:")) continue;
            const std::string kb = TrimCopy(std::string_view(line).substr(9, line.find(" kB") - 9));
            std::uint64_t value = 0;
            if (std::from_chars(kb.data(), kb.data() + kb.size(), value).ec != std::errc()) break;
            WmiObject row("Win32_PhysicalMemory");
            row.Put("Capacity", WmiValue::UInt64(value * 1024));
            row.Put("Speed", WmiValue::Null());
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::string Dmi(const char* name) const { return ReadAttribute(m_roots.sys / "class/dmi/id" / name); }
    bool HasDmi() const { return fs::is_directory(m_roots.sys / "class/dmi/id"); }

    std::vector<WmiObject> ComputerSystem()
    {
        WmiObject row("Win32_ComputerSystem");
        row.Put("Manufacturer", WmiValue::OptionalString(Dmi("sys_vendor")));
        row.Put("Model", WmiValue::OptionalString(Dmi("product_name")));
        return {row};
    }

    std::vector<WmiObject> OperatingSystem()
    {
        const auto release = LinuxFiles::ReadEnvFile(m_roots.etc / "os-release");
        std::string caption;
        if (const auto it = release.find("PRETTY_NAME"); it != release.end()) caption = it->second;
        if (caption.empty())
        {
            const auto name = release.find("NAME");
            const auto version = release.find("VERSION");
            caption = TrimCopy((name != release.end() ? name->second : "") + " " +
                               (version != release.end() ? version->second : ""));
        }
        const auto mounts = LinuxDevices::ReadMountInfo(m_roots);
        const bool rootMounted =
            std::any_of(mounts.begin(), mounts.end(),
                        [](const LinuxDevices::MountEntry& m) { return m.mountPoint == "/"; });
        WmiObject row("Win32_OperatingSystem");
        row.Put("Caption", WmiValue::OptionalString(caption));
        row.Put("CSDVersion", WmiValue::Null());
        row.Put("Version", WmiValue::OptionalString(ReadAttribute(m_roots.proc / "sys/kernel/osrelease")));
        row.Put("SystemDrive", rootMounted ? WmiValue::String("/") : WmiValue::Null());
        return {row};
    }

    std::vector<WmiObject> BaseBoard()
    {
        if (!HasDmi()) return {};
        WmiObject row("Win32_BaseBoard");
        row.Put("Manufacturer", WmiValue::OptionalString(Dmi("board_vendor")));
        row.Put("Product", WmiValue::OptionalString(Dmi("board_name")));
        row.Put("SerialNumber", WmiValue::OptionalString(Dmi("board_serial")));
        return {row};
    }

    std::vector<WmiObject> Bios()
    {
        if (!HasDmi()) return {};
        const std::string version = Dmi("bios_version");
        const std::string vendor = Dmi("bios_vendor");
        const std::string revision = Dmi("bios_release");
        const SmbiosTable smbios = ReadSmbiosTable(m_roots.sys);
        WmiObject row("Win32_BIOS");
        row.Put("Name", WmiValue::OptionalString(version));
        row.Put("Version",
                WmiValue::OptionalString(revision.empty() || vendor.empty() ? vendor + revision
                                                                            : vendor + " - " + revision));
        row.Put("ReleaseDate", WmiValue::OptionalString(WmiDateFromDmi(Dmi("bios_date"))));
        row.Put("SMBIOSBIOSVersion", WmiValue::OptionalString(version));
        const bool known = smbios.majorVersion > 0;
        row.Put("SMBIOSMajorVersion",
                known ? WmiValue::UInt32(static_cast<std::uint32_t>(smbios.majorVersion)) : WmiValue::Null());
        row.Put("SMBIOSMinorVersion",
                known ? WmiValue::UInt32(static_cast<std::uint32_t>(smbios.minorVersion)) : WmiValue::Null());
        return {row};
    }

    std::vector<WmiObject> VideoControllers()
    {
        std::vector<WmiObject> rows;
        const fs::path drm = m_roots.sys / "class/drm";
        const std::string kernel = ReadAttribute(m_roots.proc / "sys/kernel/osrelease");

        for (const GraphicsCard& card : ListGraphicsCards(drm, m_pciIds))
        {
            std::string driverVersion = card.driver.empty()
                                            ? std::string()
                                            : ReadAttribute(m_roots.sys / "module" / card.driver / "version");
            if (driverVersion.empty()) driverVersion = kernel;

            WmiObject row("Win32_VideoController");
            row.Put("Caption", WmiValue::String(card.caption));
            row.Put("AdapterCompatibility", WmiValue::OptionalString(card.vendorName));
            row.Put("VideoModeDescription", ModeDescription(drm, card.connectors));
            row.Put("PNPDeviceID", WmiValue::OptionalString(card.pnpDeviceId));
            row.Put("AdapterRAM", card.memoryBytes > 0
                                      ? WmiValue::UInt32(static_cast<std::uint32_t>(
                                            std::min<std::uint64_t>(card.memoryBytes, UINT32_MAX)))
                                      : WmiValue::Null());
            row.Put("InstalledDisplayDrivers", WmiValue::OptionalString(card.driver));
            row.Put("DriverVersion", WmiValue::OptionalString(driverVersion));
            row.Put("DriverDate", WmiValue::Null());
            row.Put("VideoProcessor", WmiValue::OptionalString(card.deviceName));
            row.Put("Availability", WmiValue::UInt32(3));
            rows.push_back(std::move(row));
        }
        if (rows.empty())
        {
            WmiObject row("Win32_VideoController");
            row.Put("Caption", WmiValue::String(m_roots.softwareRenderer()));
            for (const char* name :
                 {"AdapterCompatibility", "VideoModeDescription", "PNPDeviceID", "AdapterRAM",
                  "InstalledDisplayDrivers", "DriverVersion", "DriverDate", "VideoProcessor"})
                row.Put(name, WmiValue::Null());
            row.Put("Availability", WmiValue::UInt32(3));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    static WmiValue ModeDescription(const fs::path& drm, const std::vector<std::string>& connectors)
    {
        for (const std::string& name : connectors)
        {
            const std::string modes = ReadAttribute(drm / name / "modes");
            const std::string first = modes.substr(0, modes.find('\n'));
            const std::size_t x = first.find('x');
            if (x == std::string::npos) continue;
            return WmiValue::String(
                fmt::format("{} x {} x 4294967296 colors", first.substr(0, x),
                            first.substr(x + 1, first.find_first_not_of("0123456789", x + 1) - x - 1)));
        }
        return WmiValue::Null();
    }

    std::vector<WmiObject> UsbHubs()
    {
        std::vector<WmiObject> rows;
        for (const LinuxDevices::UsbDevice& device : LinuxDevices::ListUsbDevices(m_roots))
        {
            WmiObject row("Win32_USBHub");
            row.Put("DeviceID", WmiValue::String(device.instanceId));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    SystemRoots m_roots;
    PciIds m_pciIds;
};
} // namespace

std::unique_ptr<WmiRowSource> MakeLinuxWmiRowSource(SystemRoots roots)
{
    return std::make_unique<LinuxWmiRowSource>(std::move(roots));
}
