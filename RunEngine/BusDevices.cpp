/*
 * Reads disk descriptions and USB speeds through a DeviceTree built afresh for each call;
 * collecting adds to the caller's map without clearing it.
 */
#include "RunEngine/BusDevices.h"

#include "Platform/DeviceTree.h"

void CollectBusDescriptions(std::map<std::string, BusDescription>& target, const SystemRoots& roots)
{
    for (const DiskDeviceDescription& disk : DeviceTree(roots).DiskDrives())
        target[disk.instanceId] = BusDescription{disk.instanceId, disk.busReportedDescription};
}

std::string LookupUsbSpeed(std::string_view key, const SystemRoots& roots)
{
    return DeviceTree(roots).LookupUsbSpeed(key);
}
