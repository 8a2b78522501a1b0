// The Linux view of disks, volumes and USB devices that the WMI row source and the
// device tree both describe, so that the two agree on every identifier (a disk's
// instance id is the same text in Win32_DiskDrive.PNPDeviceID and in the device
// tree, a USB device's instance id ends with the same serial as the USB disk's).
// Internal to Platform/.
//
// Disks are the whole block devices of /sys/block that sit on real hardware: not
// loop, ram, zram, device-mapper, md, optical (sr), floppy or network block devices,
// nor the boot and RPMB areas of an eMMC. They are numbered 0, 1, ... in the order of
// their device numbers. A volume is a mounted file system: on a partition, on a disk
// without partition table, or on a device-mapper/md device stacked on one of those
// (LUKS, LVM), found through the "holders" links. Each mounted device counts once,
// under the mount point "/" when it is the root file system, else under its first
// mount of the file system's root.
//
// Instance ids take the forms the Windows device manager uses, because the
// drive discovery matches them as texts:
//   USB disk   USBSTOR\DISK&VEN_<vendor>&PROD_<product>&REV_<rev>\<instance>&0
//   other disk SCSI\DISK&VEN_<vendor>&PROD_<model>\<kernel name>&0
//   USB device USB\VID_<VVVV>&PID_<PPPP>\<instance>
// where <instance> is the USB serial number (white space, "\", "&" and characters
// outside printable ASCII replaced by "_"), or the USB port path ("2-1.3") when the
// device has none.
#pragma once

#include "Platform/PciIds.h"
#include "Platform/SystemRoots.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LinuxDevices
{
struct MountEntry
{
    std::string devNumber;  // "8:1"
    std::string root;       // the folder of the file system mounted here ("/" mostly)
    std::string mountPoint; // decoded
    std::string fsType;
    std::string source; // "/dev/sda1"
};

std::vector<MountEntry> ReadMountInfo(const SystemRoots& roots);
// The same over the text of a mountinfo file; a line it cannot read is skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

struct Volume
{
    std::string mountPoint;
    std::string fsType;
    std::string deviceName; // kernel name of the mounted device ("sda1", "dm-0")
};

struct Partition
{
    std::string kernelName; // "sda1"; the disk's own name for a disk without partitions
    int index = 0;          // 0, 1, ... in order of the start on the disk
    std::uint64_t startBytes = 0;
    std::uint64_t sizeBytes = 0;
    std::vector<Volume> volumes;
};

enum class DiskBus
{
    Ata,
    Nvme,
    Scsi,
    Usb,
    Virtio,
    Mmc,
};

struct Disk
{
    std::string kernelName; // "sda"
    std::string devNumber;  // "8:0"
    int index = 0;
    DiskBus bus = DiskBus::Scsi;
    std::uint64_t sizeBytes = 0;
    bool removable = false;
    std::string model; // as Windows names it ("SanDisk Ultra USB Device")
    std::string firmware;
    std::string serial;
    std::string instanceId;
    std::string busDescription; // the text the device reports on its bus
    std::optional<std::uint32_t> mbrSignature;
    std::string usbDevice; // name of the USB device it hangs on ("2-1.3"), USB disks only
    std::vector<Partition> partitions;
};

// The disks with their partitions and volumes. Reads sysfs, udev data, mountinfo
// and, through `pciIds`, pci.ids (for disks that report no model of their own).
std::vector<Disk> ListDisks(const SystemRoots& roots, PciIds& pciIds);

struct UsbDevice
{
    std::string name; // "usb2" for a root hub, "2-1.3" for a device
    int depth = 0;    // 0 for root hubs
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdUsb = 0; // the descriptor's USB release, 0x0320 for 3.2
    std::string speed;        // the link speed in Mbit/s as sysfs gives it ("5000")
    bool isHub = false;
    std::string serial; // raw
    std::string product;
    std::string manufacturer;
    std::string instanceId;
};

// Every USB device in walk order: host controllers (root hubs) by bus number, then
// depth first through the ports in port order, as the hub walk of the USB stack
// finds them. Seven tiers at most.
std::vector<UsbDevice> ListUsbDevices(const SystemRoots& roots);

// The serial number as it may stand in an instance id.
std::string InstanceSafe(std::string_view text);
} // namespace LinuxDevices
