// The description of the machine that the run engine gathers before any benchmark:
// machine facts for the run document's "systemInfo", the processor facts of the CPU
// component, and later the drives to benchmark.
//
//     SystemInfoCollector collector;
//     collector.CollectSystemInfo();          // fills systemInfo, cpuInfo, systemDrive
//     ...
//     collector.DiscoverDrives();             // the drive phase: fills drives
//     collector.SelectDriveTargets();         // keeps one volume per physical disk
//
// All values are text. Main-thread only; the maps are complete when CollectSystemInfo
// returns and are only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One volume on one physical disk, a drive target of the drive phase.
struct DriveRecord
{
    bool driveOnSysDisk = false; // set by SelectDriveTargets
    std::string basePath;        // "C:"-style drive name, the key of the drive's results
    std::string fileSystem;
    std::int32_t freeGB = 0;     // gibibytes, rounded half up
    double startingOffset = 0.0; // partition start in bytes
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
};

// A disk device's description as the device reports it on its bus.
struct BusDescription
{
    std::string deviceId;
    std::string description;
};

class SystemInfoCollector
{
public:
    std::string systemDrive;           // "C:"-style
    std::int32_t systemDiskIndex = -1; // physical disk of systemDrive; -1 matches no disk
    std::vector<DriveRecord> drives;
    std::map<std::string, std::string> systemInfo;         // written under "systemInfo." + key
    std::map<std::string, std::string> cpuInfo;            // the CPU component's "componentInfo." entries
    std::map<std::string, BusDescription> busDescriptions; // by device instance id

    // Describes the machine; failures leave each key at its default and are logged,
    // nothing is thrown for them.
    void CollectSystemInfo();
    // Appends one record per volume on a physical disk to `drives`.
    void DiscoverDrives();
    // Marks the system disk's volumes and keeps the volume with the most free space
    // of each physical disk, largest first.
    void SelectDriveTargets();
};
