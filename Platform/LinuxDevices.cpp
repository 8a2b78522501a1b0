/*
 * Describes disks, with their partitions and mounted volumes, and USB devices from sysfs, udev's
 * database and the mount table. ListDisks reads the mounts once, resolves each block folder to its
 * real device path, takes the bus from that path, fills the identity by bus, and then matches
 * mounts to partitions. Indexes are given only after sorting, so they follow the final order.
 * ListUsbDevices works apart from this: it links devices by their names and walks down from the
 * root hubs.
 */
#include "Platform/LinuxDevices.h"

#include "Platform/SafeText.h"
#include "Platform/TextUtils.h"
#include "Platform/LinuxFiles.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using LinuxFiles::ReadAttribute;

namespace LinuxDevices
{
namespace
{
// A holder chain deeper than this is a loop in a broken tree, not a real stack
// (LVM on LUKS on a partition is three levels).
constexpr int MaxHolderDepth = 8;
// USB allows five hubs between the root hub and a device: seven tiers in all.
constexpr int MaxUsbDepth = 7;

// "2-1.3": bus, "-", then port numbers joined by ".".
bool IsUsbDeviceName(std::string_view name)
{
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !LinuxFiles::AllDigits(name.substr(0, dash))) return false;
    // This also turns away interfaces: "2-1:1.0" leaves the pieces "1:1" and "0", and "1:1" is not
    // all digits.
    for (const std::string& port : SplitText(name.substr(dash + 1), "."))
        if (!LinuxFiles::AllDigits(port)) return false;
    return true;
}

// A root hub's name has no dash, so no name passes both this test and IsUsbDeviceName.
bool IsRootHubName(std::string_view name)
{
    return name.starts_with("usb") && LinuxFiles::AllDigits(name.substr(3));
}

bool IsExcludedDiskName(std::string_view name)
{
    // Mapped and RAID devices are no disks of their own here; VolumeFinder reaches their volumes
    // through the holders of the disks they are built on.
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd", "zd"})
        if (name.starts_with(prefix)) return true;
    // The boot, RPMB and general-purpose areas of an eMMC: "mmcblk0boot1".
    if (name.starts_with("mmcblk"))
    {
        // The search starts behind the six letters of "mmcblk": "mmcblk0" has only digits left and
        // stays, "mmcblk0boot1" has a "b" and is excluded.
        const std::size_t rest = name.find_first_not_of("0123456789", 6);
        return rest != std::string_view::npos;
    }
    return false;
}

// A pair of numbers, because text would put "8:128" before "8:16". Without a colon the key is the
// largest there is, so such a disk sorts last.
std::pair<unsigned, unsigned> DevNumberKey(const std::string& dev)
{
    unsigned major = 0;
    unsigned minor = 0;
    const std::size_t colon = dev.find(':');
    if (colon == std::string::npos) return {~0u, ~0u};
    std::from_chars(dev.data(), dev.data() + colon, major);
    std::from_chars(dev.data() + colon + 1, dev.data() + dev.size(), minor);
    return {major, minor};
}

// Takes copies, so the trimming does not touch the caller's strings. An empty part adds no stray
// blank.
std::string JoinWords(std::string a, std::string b)
{
    Trim(a);
    Trim(b);
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

std::string UpperInstanceSafe(std::string_view text)
{
    // Trimmed before the replacement, or outer blanks would turn into underscores: " Disk 1 "
    // becomes "DISK_1". Only ASCII letters are raised, whatever the locale.
    std::string safe = InstanceSafe(TrimCopy(text));
    for (char& c : safe)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return safe;
}

// The unit serial number page: four header bytes, then the serial in ASCII.
std::string ReadVpdSerial(const fs::path& file)
{
    const auto bytes = LinuxFiles::ReadFile(file, 4096);
    // Byte 1 is the page code, which has to be 0x80. Four bytes at least are needed for the
    // header, and substr(4) would throw on a shorter text.
    if (!bytes || bytes->size() < 4 || static_cast<unsigned char>((*bytes)[1]) != 0x80) return {};
    // The length is big-endian: 0x00 0x0E means 14 characters. A length beyond the end of the file
    // is cut by substr.
    const std::size_t length =
        static_cast<unsigned char>((*bytes)[2]) << 8 | static_cast<unsigned char>((*bytes)[3]);
    return TrimCopy(std::string_view(*bytes).substr(4, length));
}

// The encoded form is preferred because it keeps the blanks. In ID_MODEL they have become
// underscores, and turning these back also changes an underscore that belongs to the name.
std::string UdevModel(const std::map<std::string, std::string>& udev)
{
    if (const auto it = udev.find("ID_MODEL_ENC"); it != udev.end())
        return TrimCopy(LinuxFiles::DecodeUdevText(it->second));
    if (const auto it = udev.find("ID_MODEL"); it != udev.end())
    {
        std::string model = it->second;
        std::replace(model.begin(), model.end(), '_', ' ');
        return TrimCopy(model);
    }
    return {};
}

std::string UdevValue(const std::map<std::string, std::string>& udev, const std::string& key)
{
    const auto it = udev.find(key);
    return it == udev.end() ? std::string() : TrimCopy(it->second);
}

// True for a mount point that exists and is no folder; one that cannot be looked at
// (a description read from a copy of another machine) is taken as a folder.
bool MountsAFile(const MountEntry& mount)
{
    // This defines a variable set to zeros, not a new type; the word struct is needed because stat
    // is also the function's name.
    struct stat info
    {
    };
    // ParseMountInfo stores the mount point escaped, so it has to be unescaped before the system
    // sees it.
    return ::stat(UnescapePathName(mount.mountPoint).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Matches mounts to block devices. It owns the mount list but only refers to the roots, which must
// outlive it.
class VolumeFinder
{
public:
    VolumeFinder(const SystemRoots& roots, std::vector<MountEntry> mounts)
        : m_roots(roots), m_mounts(std::move(mounts))
    {
    }

    // Volumes on the block device `name` whose sysfs folder is `folder`, and on the
    // devices stacked on it.
    void Collect(const std::string& name, const fs::path& folder, std::vector<Volume>& out,
                 int depth = 0) const
    {
        if (depth > MaxHolderDepth) return;
        const std::string dev = ReadAttribute(folder / "dev");
        const std::string dmName = ReadAttribute(folder / "dm/name");
        // Points into m_mounts, which does not change while Collect runs.
        const MountEntry* chosen = nullptr;
        for (const MountEntry& m : m_mounts)
        {
            // btrfs reports an anonymous device number, so the source names the device.
            const bool match = (!dev.empty() && m.devNumber == dev) || m.source == "/dev/" + name ||
                               (!dmName.empty() && m.source == "/dev/mapper/" + dmName);
            // Containers bind single files (/etc/hosts) from the host's disk: only a
            // folder can hold a drive's test files.
            if (!match || MountsAFile(m)) continue;
            // The root mount wins at once, whatever was chosen before it.
            if (m.mountPoint == "/")
            {
                chosen = &m;
                break;
            }
            // Otherwise the first match stays unless it shows only a subfolder of the file system
            // and a later one shows all of it: root "/data" on "/a" gives way to root "/" on "/b".
            if (chosen == nullptr || (chosen->root != "/" && m.root == "/")) chosen = &m;
        }
        // At most one volume for each device, under the name of the device it was found on. The
        // holders follow: an encrypted sda2 leads to dm-0, and from there to the logical volumes
        // on it. A device held by two partitions is listed under both.
        if (chosen != nullptr) out.push_back({chosen->mountPoint, chosen->fsType, name});
        for (const std::string& holder : LinuxFiles::ListFolder(folder / "holders"))
            Collect(holder, m_roots.sys / "block" / holder, out, depth + 1);
    }

private:
    const SystemRoots& m_roots;
    std::vector<MountEntry> m_mounts;
};

// NVMe controllers and MMC cards name themselves in their own attribute files.
void ReadIdentity(const fs::path& deviceDir, const char* modelFile, const char* firmwareFile, Disk& disk)
{
    disk.model = ReadAttribute(deviceDir / modelFile);
    disk.serial = ReadAttribute(deviceDir / "serial");
    disk.firmware = ReadAttribute(deviceDir / firmwareFile);
}

// Walks the resolved path from the top. The usbDevice output is written again at each USB level,
// so it ends as the deepest one: ".../usb2/2-1/2-1.3/2-1.3:1.0/..." gives "2-1.3". It is left
// alone for a disk that is not on USB.
DiskBus DetectBus(const std::string& name, const fs::path& canonical, std::string& usbDevice)
{
    bool usb = false;
    bool ata = false;
    bool virtio = false;
    bool nvme = false;
    for (const fs::path& part : canonical)
    {
        const std::string piece = part.string();
        if (IsRootHubName(piece)) usb = true;
        if (usb && IsUsbDeviceName(piece)) usbDevice = piece;
        // The digit tells a port such as "ata1" from other names that begin with the same letters.
        if (piece.starts_with("ata") && piece.size() > 3 &&
            std::isdigit(static_cast<unsigned char>(piece[3])))
            ata = true;
        if (piece.starts_with("virtio")) virtio = true;
        if (piece == "nvme") nvme = true;
    }
    // The order decides when several marks are in one path, and USB comes first. The disk's own
    // name is asked where the path alone does not tell, and SCSI is what remains.
    if (usb) return DiskBus::Usb;
    if (ata) return DiskBus::Ata;
    if (nvme || name.starts_with("nvme")) return DiskBus::Nvme;
    if (virtio || name.starts_with("vd")) return DiskBus::Virtio;
    if (name.starts_with("mmcblk")) return DiskBus::Mmc;
    return DiskBus::Scsi;
}

void DescribeDisk(const SystemRoots& roots, PciIds& pciIds, const fs::path& blockDir,
                  const fs::path& canonical, Disk& disk)
{
    const fs::path deviceDir = blockDir / "device";
    // udev names its record after the device number, "b8:0" for 8:0, so devNumber must be set
    // before this call.
    const auto udev = LinuxFiles::ReadUdevProperties(roots.run / "udev/data" / ("b" + disk.devNumber));
    const std::string vendor = ReadAttribute(deviceDir / "vendor");
    const std::string product = ReadAttribute(deviceDir / "model");
    const std::string revision = ReadAttribute(deviceDir / "rev");
    // Stays as it is for ATA and SCSI; NVMe, virtio and MMC put a fixed word in its place.
    std::string instanceVendor = vendor;

    switch (disk.bus)
    {
    case DiskBus::Usb:
    {
        // Rebuilds the path up to and including the USB device's folder, as the serial and product
        // texts lie there and not in the disk's own folder.
        fs::path usbDir;
        for (const fs::path& part : canonical)
        {
            usbDir /= part;
            if (part == disk.usbDevice) break;
        }
        const std::string usbSerial = ReadAttribute(usbDir / "serial");
        disk.model = JoinWords(vendor, product) + " USB Device";
        disk.firmware = revision;
        disk.serial = usbSerial;
        disk.busDescription = ReadAttribute(usbDir / "product");
        // A device without a serial number is told apart by its port name, so its id changes when
        // it is plugged in elsewhere.
        const std::string instance = usbSerial.empty() ? disk.usbDevice : InstanceSafe(usbSerial);
        disk.instanceId = "USBSTOR\\DISK&VEN_" + UpperInstanceSafe(vendor) + "&PROD_" +
                          UpperInstanceSafe(product) + "&REV_" + UpperInstanceSafe(revision) + "\\" +
                          instance + "&0";
        break;
    }
    case DiskBus::Ata:
        // The SCSI inquiry cuts the ATA model at 16 characters; udev has it whole.
        disk.model = UdevModel(udev);
        if (disk.model.empty()) disk.model = product;
        disk.firmware = UdevValue(udev, "ID_REVISION");
        if (disk.firmware.empty()) disk.firmware = revision;
        disk.busDescription = disk.model;
        break;
    case DiskBus::Nvme:
        ReadIdentity(deviceDir, "model", "firmware_rev", disk);
        instanceVendor = "NVME";
        break;
    case DiskBus::Virtio:
    {
        disk.serial = ReadAttribute(blockDir / "serial");
        disk.model = UdevModel(udev);
        if (disk.model.empty())
        {
            // A virtio disk has no model of its own: name it after its PCI function.
            const fs::path pciDir = fs::path(canonical).parent_path().parent_path().parent_path();
            // Three levels above ".../0000:00:05.0/virtio2/block/vda" is the PCI function that
            // carries the ids. If either cannot be read the model stays empty.
            const auto vendorId = LinuxFiles::ReadNumber(pciDir / "vendor", 16);
            const auto deviceId = LinuxFiles::ReadNumber(pciDir / "device", 16);
            if (vendorId && deviceId)
                disk.model = pciIds.DeviceName(static_cast<std::uint16_t>(*vendorId),
                                               static_cast<std::uint16_t>(*deviceId));
        }
        instanceVendor = "VIRTIO";
        break;
    }
    case DiskBus::Mmc:
        ReadIdentity(deviceDir, "name", "fwrev", disk);
        instanceVendor = "MMC";
        break;
    case DiskBus::Scsi:
        disk.model = JoinWords(vendor, product);
        if (disk.model.empty()) disk.model = UdevModel(udev);
        disk.firmware = revision.empty() ? UdevValue(udev, "ID_REVISION") : revision;
        break;
    }
    // Each source is asked only if the ones before gave nothing: the bus's own file, udev, then
    // the serial number page. A USB instance id is already built by now and does not take up a
    // serial found here.
    if (disk.serial.empty()) disk.serial = UdevValue(udev, "ID_SERIAL_SHORT");
    if (disk.serial.empty()) disk.serial = ReadVpdSerial(deviceDir / "vpd_pg80");
    if (disk.bus != DiskBus::Usb)
    {
        // ATA and SCSI use the product text of the inquiry, even where disk.model holds the longer
        // name from udev; the model steps in only when that text is empty.
        const std::string instanceProduct = disk.bus == DiskBus::Ata || disk.bus == DiskBus::Scsi
                                                ? (product.empty() ? disk.model : product)
                                                : disk.model;
        // The kernel name keeps two disks of the same model apart: vendor "ATA" and product "DISK
        // 1" on sda give "SCSI\DISK&VEN_ATA&PROD_DISK_1\sda&0".
        disk.instanceId = "SCSI\\DISK&VEN_" + UpperInstanceSafe(instanceVendor) + "&PROD_" +
                          UpperInstanceSafe(instanceProduct) + "\\" + disk.kernelName + "&0";
    }

    // An MBR disk carries a 32-bit signature (udev shows it as the table's id); a
    // GPT disk has none.
    if (UdevValue(udev, "ID_PART_TABLE_TYPE") == "dos")
    {
        const std::string id = UdevValue(udev, "ID_PART_TABLE_UUID");
        std::uint32_t signature = 0;
        const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), signature, 16);
        // The whole text must be one hexadecimal number that fits 32 bits: "1a2b3c4d" is taken,
        // while a text with a dash stops early and leaves the signature unset.
        if (error == std::errc() && end == id.data() + id.size() && !id.empty())
            disk.mbrSignature = signature;
    }
}
} // namespace

// Backslash and "&" separate the parts of an instance id, so they must not occur inside one. The
// replacement goes byte by byte and keeps the length: a two-byte UTF-8 letter becomes two
// underscores.
std::string InstanceSafe(std::string_view text)
{
    std::string safe(text);
    for (char& c : safe)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '\\' || c == '&' || c == ',') c = '_';
    }
    return safe;
}

std::vector<MountEntry> ReadMountInfo(const SystemRoots& roots)
{
    const auto text = LinuxFiles::ReadFile(roots.proc / "self/mountinfo");
    // Without a mount table the disks are still listed, but without volumes.
    if (!text) return {};
    return ParseMountInfo(*text);
}

// Reads one entry from each line and skips a line that does not have the expected shape. "36 35
// 98:0 / /mnt rw - ext4 /dev/sda1 rw" gives device 98:0, root "/", mount point "/mnt", type "ext4"
// and source "/dev/sda1".
std::vector<MountEntry> ParseMountInfo(std::string_view text)
{
    std::vector<MountEntry> mounts;
    for (const std::string& line : SplitText(text, "\n"))
    {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string> fields;
        for (std::string& field : SplitText(line, " "))
            if (!field.empty()) fields.push_back(std::move(field));
        // The number of optional fields varies, so type and source can be found only from the lone
        // dash.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // Six fields must stand before the dash, and type and source behind it, or the reads below
        // would run past the end.
        if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3 || dash - fields.begin() < 6)
            continue;
        // The mount point names a drive in JSON, log and protocol lines: a volume
        // label holding "\r\n" or bytes that are no UTF-8 keeps them escaped there, as
        // does the file system's name (a FUSE subtype is any text).
        mounts.push_back({fields[2], LinuxFiles::DecodeMountPath(fields[3]),
                          EscapePathName(LinuxFiles::DecodeMountPath(fields[4])),
                          EscapePathName(LinuxFiles::DecodeMountPath(*(dash + 1))),
                          LinuxFiles::DecodeMountPath(*(dash + 2))});
    }
    return mounts;
}

std::vector<Disk> ListDisks(const SystemRoots& roots, PciIds& pciIds)
{
    std::vector<Disk> disks;
    const fs::path blockRoot = roots.sys / "block";
    const VolumeFinder volumes(roots, ReadMountInfo(roots));

    for (const std::string& name : LinuxFiles::ListFolder(blockRoot))
    {
        if (IsExcludedDiskName(name)) continue;
        const fs::path blockDir = blockRoot / name;
        std::error_code error;
        const fs::path canonical = fs::canonical(blockDir, error);
        // A folder that cannot be resolved is skipped, and so is a device with no hardware behind
        // it.
        if (error || canonical.string().find("/devices/virtual/") != std::string::npos) continue;
        // The per-path namespaces of NVMe multipath are hidden behind the shared one.
        if (ReadAttribute(blockDir / "hidden") == "1") continue;

        Disk disk;
        disk.kernelName = name;
        disk.devNumber = ReadAttribute(blockDir / "dev");
        // sysfs counts in units of 512 bytes whatever the disk's real sector size; the same holds
        // for the partitions below, where a start of 2048 is 1 MiB.
        disk.sizeBytes = LinuxFiles::ReadNumber(blockDir / "size").value_or(0) * 512;
        disk.removable = ReadAttribute(blockDir / "removable") == "1";
        // Sets usbDevice as well as the bus; DescribeDisk reads both, and devNumber too, so it has
        // to come after.
        disk.bus = DetectBus(name, canonical, disk.usbDevice);
        DescribeDisk(roots, pciIds, blockDir, canonical, disk);

        for (const std::string& child : LinuxFiles::ListFolder(blockDir))
        {
            const fs::path partDir = blockDir / child;
            // Only a partition's folder has a "partition" file; this passes over neighbours such
            // as "queue" and "holders".
            if (!fs::exists(partDir / "partition", error)) continue;
            Partition partition;
            partition.kernelName = child;
            partition.startBytes = LinuxFiles::ReadNumber(partDir / "start").value_or(0) * 512;
            partition.sizeBytes = LinuxFiles::ReadNumber(partDir / "size").value_or(0) * 512;
            volumes.Collect(child, partDir, partition.volumes);
            disk.partitions.push_back(std::move(partition));
        }
        // By place on the disk and not by name, since sda3 may lie before sda1.
        std::sort(disk.partitions.begin(), disk.partitions.end(),
                  [](const Partition& a, const Partition& b) { return a.startBytes < b.startBytes; });
        if (disk.partitions.empty())
        {
            // A file system on the whole disk (no partition table) counts as one
            // partition that starts at 0, as Windows shows a superfloppy.
            Partition whole;
            whole.kernelName = name;
            whole.sizeBytes = disk.sizeBytes;
            volumes.Collect(name, blockDir, whole.volumes);
            if (!whole.volumes.empty()) disk.partitions.push_back(std::move(whole));
        }
        for (std::size_t i = 0; i < disk.partitions.size(); ++i)
            disk.partitions[i].index = static_cast<int>(i);
        disks.push_back(std::move(disk));
    }
    // Numeric order by device number, and stable, so disks with equal keys keep the order of the
    // listing. The indexes come after it.
    std::stable_sort(disks.begin(), disks.end(),
                     [](const Disk& a, const Disk& b)
                     { return DevNumberKey(a.devNumber) < DevNumberKey(b.devNumber); });
    for (std::size_t i = 0; i < disks.size(); ++i)
        disks[i].index = static_cast<int>(i);
    return disks;
}

// Works in two passes: the first reads each device and files it under its parent's name, the
// second puts the tree in order. Two passes are needed because a device may be listed before its
// hub.
std::vector<UsbDevice> ListUsbDevices(const SystemRoots& roots)
{
    const fs::path folder = roots.sys / "bus/usb/devices";
    std::map<std::string, UsbDevice> byName;
    std::map<std::string, std::vector<std::string>> children;
    std::vector<std::string> rootHubs;
    for (const std::string& name : LinuxFiles::ListFolder(folder))
    {
        const bool rootHub = IsRootHubName(name);
        if (!rootHub && !IsUsbDeviceName(name)) continue; // interfaces such as "2-1:1.0"
        const fs::path dir = folder / name;
        UsbDevice device;
        device.name = name;
        device.vendorId =
            static_cast<std::uint16_t>(LinuxFiles::ReadNumber(dir / "idVendor", 16).value_or(0));
        device.productId =
            static_cast<std::uint16_t>(LinuxFiles::ReadNumber(dir / "idProduct", 16).value_or(0));
        // "version" is bcdUSB printed as "%2x.%02x".
        const std::string version = ReadAttribute(dir / "version");
        const std::size_t dot = version.find('.');
        unsigned major = 0;
        unsigned minor = 0;
        // Both halves are read as hexadecimal, since each digit is one of bcdUSB: "2.10" gives 2
        // and 0x10, together 0x0210. Without a dot the value is 0.
        if (dot != std::string::npos)
        {
            std::from_chars(version.data(), version.data() + dot, major, 16);
            std::from_chars(version.data() + dot + 1, version.data() + version.size(), minor, 16);
        }
        device.bcdUsb = static_cast<std::uint16_t>((major & 0xFF) << 8 | (minor & 0xFF));
        device.speed = ReadAttribute(dir / "speed");
        device.isHub = ReadAttribute(dir / "bDeviceClass") == "09";
        device.serial = ReadAttribute(dir / "serial");
        device.product = ReadAttribute(dir / "product");
        device.manufacturer = ReadAttribute(dir / "manufacturer");
        // A device without a serial number takes its port name as the last part.
        device.instanceId = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", device.vendorId, device.productId,
                                        device.serial.empty() ? name : InstanceSafe(device.serial));
        if (rootHub)
        {
            rootHubs.push_back(name);
        }
        else
        {
            // "2-1.3" hangs on "2-1", "2-1" on the root hub "usb2".
            const std::size_t lastDot = name.rfind('.');
            const std::string parent = lastDot != std::string::npos ? name.substr(0, lastDot)
                                                                    : "usb" + name.substr(0, name.find('-'));
            children[parent].push_back(name);
            // One level for the root hub's port and one more for each dot: "2-1" is 1, "2-1.3" is
            // 2.
            device.depth = static_cast<int>(std::count(name.begin(), name.end(), '.')) + 1;
        }
        // The device is moved away here, so its fields must be complete before this line.
        byName.emplace(name, std::move(device));
    }

    std::vector<UsbDevice> ordered;
    const auto byPort = [](const std::string& a, const std::string& b)
    { return LinuxFiles::NaturalLess(a, b); };
    std::sort(rootHubs.begin(), rootHubs.end(), byPort);
    // Depth first, ports in order; the depth limit also guards against a malformed
    // tree naming itself.
    std::vector<std::string> stack(rootHubs.rbegin(), rootHubs.rend());
    // The last name on the stack is taken next, so names go on in reverse order: with ports 1-1
    // and 1-2, 1-1 and all below it come out before 1-2. A device whose parent was not found is
    // never reached and so not listed.
    while (!stack.empty())
    {
        const std::string name = stack.back();
        stack.pop_back();
        // Cannot throw: each name in rootHubs or children was put into byName in the same turn of
        // the loop above.
        const UsbDevice& device = byName.at(name);
        // Skips the device before its children are pushed, so the whole branch below it ends here
        // too.
        if (device.depth > MaxUsbDepth - 1) continue;
        ordered.push_back(device);
        auto it = children.find(name);
        if (it == children.end()) continue;
        std::sort(it->second.begin(), it->second.end(), byPort);
        stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
    }
    return ordered;
}
} // namespace LinuxDevices
