// Drive discovery: every volume on a physical disk, walked from the disks through
// their partitions to the volumes, as WMI associates them.
#include "Core/TextUtils.h"
#include "Platform/WmiProvider.h"
#include "RunEngine/BusDevices.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/SystemInfoCollector.h"
#include "RunEngine/WmiQuery.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace
{
// A field the row lacks reads as empty text, the same as a field present but empty, so callers
// need no check of their own.
std::string Value(const WmiRow& row, const std::string& field)
{
    const auto found = row.find(field);
    return found == row.end() ? std::string() : found->second;
}

// A decimal integer as a 32-bit signed number would take it: leading number only,
// values beyond the range saturate (a partition at 3 TB reads 2147483647).
std::int32_t ParseInt32(const std::string& text)
{
    // Text without leading digits gives 0, and strtoll itself saturates at the 64-bit limits, so
    // the clamp gets a usable number for overlong input too.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Bytes to whole units, rounded half up (and kept within the 32-bit range).
std::int32_t RoundedUnits(const std::string& bytes, double unit)
{
    // Adding 0.5 before cutting the fraction does the rounding: 1610612736 bytes over 2^30 is 1.5,
    // becomes 2.0 and gives 2, while 1.4 becomes 1.9 and gives 1.
    const double units = std::trunc(std::atof(bytes.c_str()) / unit + 0.5);
    // NaN has to be replaced first: clamp would hand it through, since its comparisons are false,
    // and converting it to an integer is undefined.
    return static_cast<std::int32_t>(
        std::clamp<double>(std::isnan(units) ? 0.0 : units, INT32_MIN, INT32_MAX));
}
} // namespace

// Three nested queries lead to one record per volume, so a disk with two volumes gives two records
// that share phyIndex and the disk's facts. SelectDriveTargets later reduces them to one per disk.
// Records are appended to whatever drives already holds.
void SystemInfoCollector::DiscoverDrives()
{
    const std::string diskFields = "DeviceID,Model,MediaType,Size,InterfaceType,PNPDeviceID,Signature,Index,"
                                   "FirmwareRevision,SerialNumber";
    std::vector<WmiRow> disks;
    if (WmiQuery("select " + diskFields + " from Win32_DiskDrive", diskFields, disks) == 1)
        WriteEngineLog("S", 1213, "WARN Query Win32_DiskDrives failed.");

    for (std::size_t i = 0; i < disks.size(); ++i)
    {
        const WmiRow& disk = disks[i];
        WriteEngineLog("S", 1220, "INFO: Processing drive: " + std::to_string(i));
        const std::string deviceId = Value(disk, "DeviceID");
        // Device ids come from the machine; quoted, no character of theirs can change
        // what the query asks.
        std::vector<WmiRow> partitions;
        if (WmiQuery("ASSOCIATORS OF {Win32_DiskDrive.DeviceID=" + WqlQuote(deviceId) +
                         "} WHERE ResultClass=Win32_DiskPartition",
                     "DeviceID,StartingOffset", partitions) == 1)
        {
            WriteEngineLog("S", 1228, "WARN Query Win32_DiskDrive.DeviceID failed for " + deviceId);
            // Only this disk is lost; the remaining disks are still walked.
            continue;
        }
        for (const WmiRow& partition : partitions)
        {
            std::vector<WmiRow> volumes;
            if (WmiQuery("ASSOCIATORS OF {Win32_DiskPartition.DeviceID=" +
                             WqlQuote(Value(partition, "DeviceID")) + "} where ResultClass=Win32_LogicalDisk",
                         "DeviceID,FileSystem,FreeSpace,Size", volumes) == 1)
                continue;
            for (const WmiRow& volume : volumes)
            {
                DriveRecord record;
                record.basePath = Value(volume, "DeviceID");
                record.fileSystem = Value(volume, "FileSystem");
                // Free space is counted in units of 2^30 bytes but capacity below in units of
                // 10^9, so the two numbers can't be subtracted from each other: 107374182400 free
                // bytes read 100, and a size of 1000204886016 reads 1000.
                record.freeGB = RoundedUnits(Value(volume, "FreeSpace"), 1024.0 * 1024.0 * 1024.0);
                record.startingOffset = ParseInt32(Value(partition, "StartingOffset"));
                record.phyIndex = ParseInt32(Value(disk, "Index"));
                // Remembers which disk carries the system volume. SelectDriveTargets compares
                // every record with this index, so discovery has to run before it.
                if (record.basePath == systemDrive) systemDiskIndex = record.phyIndex;
                record.phyMediaType = Value(disk, "MediaType");
                record.phyInterfaceType = Value(disk, "InterfaceType");
                record.phyModel = Value(disk, "Model");
                record.phyFirmware = Value(disk, "FirmwareRevision");
                record.phySerialNumber = Value(disk, "SerialNumber");
                record.mbrSignature = Value(disk, "Signature");
                record.phyPnpId = Value(disk, "PNPDeviceID");
                // The lookup goes by the disk's PNP id, so busDescriptions must be filled before
                // discovery; an id without an entry leaves busDesc as it was.
                if (const auto bus = busDescriptions.find(record.phyPnpId); bus != busDescriptions.end())
                    record.busDesc = bus->second.description;
                record.phyCapacityGB = RoundedUnits(Value(disk, "Size"), 1000.0 * 1000.0 * 1000.0);
                // Must follow the assignment of phyPnpId, from which the USB lookup takes its key.
                if (record.phyInterfaceType == "USB") IdentifyUsbDevice(record);
                drives.push_back(std::move(record));
            }
        }
    }
    // The totals need every volume of a disk, so they are made after the last record is in.
    SumFreePerDisk();
}

void SystemInfoCollector::IdentifyUsbDevice(DriveRecord& record)
{
    // The mass-storage id ends in "\<serial>&0"; the USB device's id ends in "\<serial>".
    const std::string key = PnpInstanceTail(record.phyPnpId);
    // Every id ends with an empty text, so without this return each USB device would match.
    if (key.empty()) return;
    std::vector<WmiRow> devices;
    if (WmiQuery("Select DeviceID from Win32_USBHub", "DeviceID", devices) != 0)
    {
        WriteEngineLog("S", 1273, "ERROR: selecting Win32_USBHub ");
        return;
    }
    for (const WmiRow& device : devices)
    {
        const std::string id = Value(device, "DeviceID");
        if (!EndsWith(id, key)) continue;
        // An id such as USB\VID_0BDA&PID_9210\0123 gives 0BDA and 9210; in lower case and joined
        // they form the speed lookup key 0bda_9210.
        std::string vid = TextBetween(id, "VID_", "&");
        std::string pid = TextBetween(id, "PID_", "\\");
        ToLowerInPlace(vid);
        ToLowerInPlace(pid);
        const std::string speed = LookupUsbSpeed(vid + "_" + pid, m_roots);
        record.usbVID = vid;
        record.usbPID = pid;
        // "n/a" marks a device that was matched but whose speed is unknown. A drive without a
        // match keeps its USB fields unset. The loop doesn't stop at a match, so the last matching
        // device decides.
        record.usbConSpeed = speed.empty() ? "n/a" : speed;
    }
}

void SystemInfoCollector::SumFreePerDisk()
{
    // The first pass adds up, the second hands out: volumes with 20 and 30 free on one disk both
    // get 50. This happens before the selection drops volumes, so the total still counts those
    // that are not measured.
    std::map<std::int32_t, std::int32_t> freePerDisk;
    for (const DriveRecord& record : drives)
        freePerDisk[record.phyIndex] += record.freeGB;
    for (DriveRecord& record : drives)
        record.phyMinFreeGB = freePerDisk[record.phyIndex];
}
