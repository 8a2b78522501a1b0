// The device facts that drive discovery reads from the device manager and the USB
// hubs rather than from WMI: the description a disk reports on its bus, and the USB
// release a USB device runs at.
//
//     DeviceTree tree;                                     // the running machine
//     for (const DiskDeviceDescription& d : tree.DiskDrives())
//         busDescriptions[d.instanceId] = d.busReportedDescription;
//     std::string speed = tree.LookupUsbSpeed("0781_5581"); // "0320", or ""
//
// Instance ids equal Win32_DiskDrive.PNPDeviceID of WmiProvider for the same disk.
// The bus-reported description is the USB product string for a USB disk (the
// bridge's or the stick's own text), the drive's model for an ATA disk, and empty
// otherwise (NVMe, virtio, SCSI, MMC).
//
// Reads sysfs on every call; keeps no state. Thread-safe.
#pragma once

#include "Platform/SystemRoots.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DiskDeviceDescription
{
    std::string instanceId;
    std::string busReportedDescription;
};

struct UsbPortDevice
{
    std::string port;   // sysfs name: "usb2" (root hub), "2-1.3"
    int depth = 0;      // hubs between it and its root hub, + 1; 0 for a root hub
    std::string key;    // "vvvv_pppp", lower-case hex
    std::string bcdUsb; // "0320": the USB release in its descriptor
    std::string speed;  // link speed in Mbit/s ("480", "5000")
    bool isHub = false;
};

class DeviceTree
{
public:
    explicit DeviceTree(SystemRoots roots = {});

    // The present disk-drive devices in disk order.
    std::vector<DiskDeviceDescription> DiskDrives() const;

    // Every USB hub and device in walk order: host controllers by bus number, then
    // ports in order, depth first.
    std::vector<UsbPortDevice> UsbDevices() const;

    // bcdUSB of the first device in walk order that is not a hub and whose key equals
    // `key` ("vvvv_pppp", lower-case; an upper-case key matches nothing); "" when none.
    std::string LookupUsbSpeed(std::string_view key) const;

private:
    SystemRoots m_roots;
};
