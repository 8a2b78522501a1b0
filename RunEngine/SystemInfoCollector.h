// The description of the machine that the run engine gathers before any benchmark:
// machine facts for the run document's "systemInfo", the processor facts of the CPU
// component, and, in the drive phase, the volumes to benchmark.
//
//     SystemInfoCollector collector;          // the running machine; or fixture roots
//     collector.CollectSystemInfo();          // fills systemInfo, cpuInfo, systemDrive,
//                                             // busDescriptions
//     ...
//     collector.DiscoverDrives();             // the drive phase: one record per volume
//     collector.SelectDriveTargets();         // keeps one volume per physical disk
//     for (const DriveRecord& drive : collector.drives)
//         drive.PutComponentInfo(component);
//
// The facts come from WMI-style queries (RunEngine/WmiQuery.h over the provider that
// GetWmiProvider returns) and from the machine facts, device tree and USB hubs read
// below `roots` (Platform/SystemFacts.h, Platform/DeviceTree.h). All values are text.
// A failing query or a missing fact is logged and leaves its key at its default ("",
// "0", "-1"); nothing here throws for it. Drive names are mount points and the system
// drive is the root file system's mount point "/".
//
// Main-thread only; the maps are complete when CollectSystemInfo returns and are only
// read afterwards.
#pragma once

#include "Platform/SystemRoots.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// One volume on one physical disk, a drive target of the drive phase.
struct DriveRecord
{
    bool driveOnSysDisk = false; // set by SelectDriveTargets
    std::string basePath;        // the volume's mount point, the key of the drive's results
    std::string fileSystem;
    std::int32_t freeGB = 0;     // gibibytes, rounded half up
    double startingOffset = 0.0; // partition start in bytes, at most 2147483647
    std::int32_t phyIndex = 0;   // physical disk number
    std::string phyMediaType;
    std::string phyInterfaceType;
    std::string phyModel;
    std::string phyFirmware;
    std::string phySerialNumber;
    std::string mbrSignature;
    std::string phyPnpId;
    std::string busDesc;            // bus-reported description, "" when none is known
    std::int32_t phyCapacityGB = 0; // decimal gigabytes, rounded half up
    std::int32_t phyMinFreeGB = 0;  // sum of freeGB over the disk's volumes
    std::string usbVID;             // four lower-case hex digits, "" unless a USB device matched
    std::string usbPID;
    std::string usbConSpeed; // bcdUSB as four hex digits, "n/a", or ""

    // Puts the record's "componentInfo." entries into `tree` in their fixed order
    // (familyGroup "Drive" first; a text field only when not empty) and returns it.
    boost::property_tree::ptree& PutComponentInfo(boost::property_tree::ptree& tree) const;
};

// One log line (log only) describing the record.
void LogDriveRecord(const DriveRecord& record);

// A disk device's description as the device reports it on its bus.
struct BusDescription
{
    std::string deviceId;
    std::string description;
};

class SystemInfoCollector
{
public:
    explicit SystemInfoCollector(SystemRoots roots = {});

    std::string systemDrive;           // the system's drive name ("/")
    std::int32_t systemDiskIndex = -1; // physical disk of systemDrive; -1 matches no disk
    std::vector<DriveRecord> drives;
    std::map<std::string, std::string> systemInfo;         // written under "systemInfo." + key
    std::map<std::string, std::string> cpuInfo;            // the CPU component's "componentInfo." entries
    std::map<std::string, BusDescription> busDescriptions; // by device instance id

    // Describes the machine: processor, topology, load, then CollectPlatformInfo.
    void CollectSystemInfo();
    // cpuCount, cpuCores and cpuThreads from the logical-processor information; 0 when
    // written, 1 when the information is not available (the keys are then absent).
    int CountProcessors();
    // Memory, computer system, operating system, board, video, BIOS, uptime, run time,
    // bitness, then the bus-reported descriptions of the disks.
    void CollectPlatformInfo();

    // Appends one record per volume on a physical disk to `drives` and sets
    // systemDiskIndex when the system drive is among them.
    void DiscoverDrives();
    // phyMinFreeGB of every record: the free space of all volumes of its disk.
    void SumFreePerDisk();
    // Marks the system disk's volumes and keeps the volume with the most free space
    // of each physical disk, largest first; among equal free space the earlier
    // discovered volume comes first.
    void SelectDriveTargets();

    const SystemRoots& Roots() const { return m_roots; }

private:
    // The USB vendor, product and release of a USB disk's record.
    void IdentifyUsbDevice(DriveRecord& record);

    SystemRoots m_roots;
};

// The text without the trailing characters for which isspace holds.
std::string RightTrim(std::string_view text);
