// A virtual machine with many disks, made from the "vm" fixture: `count` virtio
// disks (vdb, vdc, ... beside the system disk vda), each with one partition
// mounted at /mnt/diskN with 10 GiB free of 100. For tests and benchmarks of how
// the description and drive discovery grow with the number of disks.
//
//     ManyDisks machine(32);
//     SystemInfoCollector collector(machine.Roots());
#pragma once

#include "tests/Platform/FixtureRoots.h"

#include <filesystem>
#include <map>
#include <string>

class ManyDisks
{
public:
    explicit ManyDisks(int count) : m_copy("vm"), m_count(count)
    {
        std::string mounts = "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                             "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
                             "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n";
        for (int k = 1; k <= count; ++k)
        {
            const std::string name = DiskName(k);
            const std::string slot = "0000:00:" + Hex2(2 + k) + ".0";
            const std::string pci = "sys/devices/pci0000:00/" + slot;
            const std::string virtio = "virtio" + std::to_string(k + 1);
            const std::string block = pci + "/" + virtio + "/block/" + name;
            m_copy.Write(pci + "/vendor", "0x1af4\n");
            m_copy.Write(pci + "/device", "0x1042\n");
            m_copy.Write(pci + "/" + virtio + "/vendor", "0x1af4\n");
            m_copy.Write(pci + "/" + virtio + "/device", "0x0002\n");
            const std::string major = "254:" + std::to_string(16 * k);
            m_copy.Write(block + "/dev", major + "\n");
            m_copy.Write(block + "/size", "209715200\n");
            m_copy.Write(block + "/removable", "0\n");
            m_copy.Write(block + "/serial", "SERIAL" + std::to_string(k) + "\n");
            m_copy.Write(block + "/" + name + "1/dev", "254:" + std::to_string(16 * k + 1) + "\n");
            m_copy.Write(block + "/" + name + "1/start", "2048\n");
            m_copy.Write(block + "/" + name + "1/size", "209713152\n");
            m_copy.Write(block + "/" + name + "1/partition", "1\n");
            std::filesystem::create_directory_symlink("../../../" + virtio,
                                                      m_copy.Folder() / block / "device");
            std::filesystem::create_directory_symlink("../devices/pci0000:00/" + slot + "/" + virtio + "/block/" + name,
                                                      m_copy.Folder() / "sys/block" / name);
            mounts += std::to_string(100 + k) + " 27 254:" + std::to_string(16 * k + 1) + " / /mnt/disk" +
                      std::to_string(k) + " rw,relatime - ext4 /dev/" + name + "1 rw\n";
        }
        m_copy.Write("proc/self/mountinfo", mounts);
    }

    // Roots of the machine: every /mnt/diskN has 10 GiB free of 100, "/" as in "vm".
    SystemRoots Roots() const
    {
        std::map<std::string, VolumeSpace> volumes = {{"/", {490'000'000'000ull, 123'456'789'012ull}}};
        for (int k = 1; k <= m_count; ++k)
            volumes["/mnt/disk" + std::to_string(k)] = {100ull << 30, 10ull << 30};
        return FixtureRoots(m_copy.Folder(), volumes);
    }

    // vdb, vdc, ..., vdz, vdaa, ... for k = 1, 2, ... (vda is the system disk)
    static std::string DiskName(int k)
    {
        const int n = k + 1;
        std::string name = "vd";
        if (n >= 26) name += static_cast<char>('a' + n / 26 - 1);
        name += static_cast<char>('a' + n % 26);
        return name;
    }

private:
    static std::string Hex2(int n)
    {
        const char* digits = "0123456789abcdef";
        return {digits[(n >> 4) & 15], digits[n & 15]};
    }

    FixtureCopy m_copy;
    int m_count;
};
