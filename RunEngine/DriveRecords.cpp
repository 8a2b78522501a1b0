// Drive records as the run document and the log show them, and the choice of one
// volume per physical disk.
#include "RunEngine/EngineLog.h"
#include "RunEngine/SystemInfoCollector.h"

#include <algorithm>
#include <fmt/format.h>
#include <locale>
#include <set>
#include <sstream>

// Writes the facts under "componentInfo.", where the dot is a path separator, so all keys land in
// one child node. Texts that are empty are left out, while numbers and the system-disk flag are
// always written, a 0 included.
boost::property_tree::ptree& DriveRecord::PutComponentInfo(boost::property_tree::ptree& tree) const
{
    const auto put = [&](const char* key, const std::string& value)
    { tree.put(std::string("componentInfo.") + key, value); };
    const auto putText = [&](const char* key, const std::string& value)
    {
        if (!value.empty()) put(key, value);
    };
    put("familyGroup", "Drive");
    put("driveOnSysDisk", driveOnSysDisk ? "true" : "false");
    putText("basePath", basePath);
    putText("fileSystem", fileSystem);
    put("freeGB", std::to_string(freeGB));
    // 17 significant digits: an offset such as 1048576 stays whole, without exponent.
    put("startingOffset", fmt::format("{:.17g}", startingOffset));
    put("phyIndex", std::to_string(phyIndex));
    putText("phyMediaType", phyMediaType);
    putText("phyInterfaceType", phyInterfaceType);
    putText("phyModel", phyModel);
    putText("phyFirmware", phyFirmware);
    putText("phySerialNumber", phySerialNumber);
    putText("phyPnpId", phyPnpId);
    putText("busDesc", busDesc);
    putText("mbrSignature", mbrSignature);
    put("phyCapacityGB", std::to_string(phyCapacityGB));
    put("phyMinFreeGB", std::to_string(phyMinFreeGB));
    putText("usbVID", usbVID);
    putText("usbPID", usbPID);
    putText("usbConSpeed", usbConSpeed);
    return tree;
}

void LogDriveRecord(const DriveRecord& record)
{
    std::ostringstream line;
    // The classic locale keeps numbers free of digit grouping and of a decimal comma, whatever the
    // global locale is.
    line.imbue(std::locale::classic());
    // The offset in the stream's default six significant digits (1048576 as 1.04858e+06).
    line << "INFO: driveLetter = " << record.basePath << " fileSystem = " << record.fileSystem
         << " freeGB = " << record.freeGB << " startingOffset = " << record.startingOffset
         << " phyIndex = " << record.phyIndex << " phyMediaType = " << record.phyMediaType
         << " phyInterfaceType = " << record.phyInterfaceType << " phyModel = " << record.phyModel
         << " phyFirmware = " << record.phyFirmware << " phySerialNumber = " << record.phySerialNumber
         << " phyPnpId = " << record.phyPnpId << " busDesc = " << record.busDesc
         << " phyCapacityGB = " << record.phyCapacityGB << " phyMinFreeGB = " << record.phyMinFreeGB
         << " usbVID = " << record.usbVID << " usbPID = " << record.usbPID
         << " usbConSpeed = " << record.usbConSpeed;
    WriteEngineLog("S", 1412, line.str());
}

// Keeps the volume with the most free space on each disk. With C: (50 free) and D: (200) on disk 0
// and E: (100) on disk 1, the sorted order is D:, E:, C:, so D: and E: stay and C: is erased.
void SystemInfoCollector::SelectDriveTargets()
{
    WriteEngineLog("S", 1418, "INFO: PreSelection targets");
    for (DriveRecord& record : drives)
    {
        // Marked by disk, not by volume, and before anything is erased: if the system volume
        // itself is dropped, the volume kept from its disk still carries the mark.
        if (record.phyIndex == systemDiskIndex) record.driveOnSysDisk = true;
        LogDriveRecord(record);
    }

    // Stable: among volumes with equal free space the one discovered first stays, so
    // the same machine always gets the same targets.
    std::stable_sort(drives.begin(), drives.end(),
                     [](const DriveRecord& a, const DriveRecord& b) { return a.freeGB > b.freeGB; });

    std::set<std::int32_t> takenDisks;
    // Paths are tracked as well because a volume reached through partitions on two disks has a
    // record for each; only the first of them may stay, or the volume would be measured twice.
    std::set<std::string> takenPaths;
    // The iterator advances only for a kept record, since erase already returns the one that
    // follows.
    for (auto record = drives.begin(); record != drives.end();)
    {
        // Both the disk and the path must be new. A skipped record enters neither set, so it
        // blocks no later volume.
        if (!takenDisks.count(record->phyIndex) && !takenPaths.count(record->basePath))
        {
            takenDisks.insert(record->phyIndex);
            takenPaths.insert(record->basePath);
            ++record;
            continue;
        }
        WriteEngineLog("S", 1441, "INFO: Skipping " + record->basePath);
        record = drives.erase(record);
    }

    // Logs the list a second time, now in order of free space, which is also the order in which
    // the drive phase measures.
    WriteEngineLog("S", 1445, "INFO: Post selection targets");
    for (const DriveRecord& record : drives)
        LogDriveRecord(record);
}
