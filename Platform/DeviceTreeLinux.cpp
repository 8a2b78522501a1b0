/*
 * Turns the disk and USB lists of LinuxDevices into the plain records of DeviceTree. The roots are
 * completed once in the constructor and each call reads the lists anew, LookupUsbSpeed by way of
 * UsbDevices.
 */
#include "Platform/DeviceTree.h"

#include "Platform/LinuxDevices.h"

#include <fmt/format.h>

DeviceTree::DeviceTree(SystemRoots roots) : m_roots(std::move(roots.WithDefaults())) {}

std::vector<DiskDeviceDescription> DeviceTree::DiskDrives() const
{
    std::vector<DiskDeviceDescription> drives;
    PciIds pciIds(m_roots.pciIds);
    for (const LinuxDevices::Disk& disk : LinuxDevices::ListDisks(m_roots, pciIds))
        drives.push_back({disk.instanceId, disk.busDescription});
    return drives;
}

std::vector<UsbPortDevice> DeviceTree::UsbDevices() const
{
    std::vector<UsbPortDevice> devices;
    for (const LinuxDevices::UsbDevice& d : LinuxDevices::ListUsbDevices(m_roots))
    {
        // Ids are padded to four lower-case hex digits: 0x781 and 0x5581 give "0781_5581", the
        // form LookupUsbSpeed compares with.
        devices.push_back({d.name, d.depth, fmt::format("{:04x}_{:04x}", d.vendorId, d.productId),
                           fmt::format("{:04x}", d.bcdUsb), d.speed, d.isHub});
    }
    return devices;
}

std::string DeviceTree::LookupUsbSpeed(std::string_view key) const
{
    // Depth 0 marks a root hub, which is passed over like the other hubs.
    for (const UsbPortDevice& device : UsbDevices())
        if (!device.isHub && device.depth > 0 && device.key == key) return device.bcdUsb;
    return {};
}
