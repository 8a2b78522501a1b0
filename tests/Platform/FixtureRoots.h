// Roots of the hand-made machine trees under tests/Platform/fixtures:
//   desktop  two-socket board with DMI, an NVMe disk (LUKS root and EFI partition),
//            a SATA disk with two partitions, a USB 3 stick behind a USB 3 hub, a
//            USB keyboard, a DRM card with one connected connector
//   vm       a virtual machine: one virtio disk carrying its file system without a
//            partition table, no DMI, no DRM card, no USB, no CPU topology
// Free space comes from a table instead of statvfs; the CPU-load pause does nothing.
#pragma once

#include "Platform/SystemRoots.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

inline std::filesystem::path FixtureFolder(const std::string& name)
{
    return std::filesystem::path(QRX_TEST_SOURCE_DIR) / "tests/Platform/fixtures" / name;
}

inline SystemRoots FixtureRoots(const std::filesystem::path& folder,
                                std::map<std::string, VolumeSpace> volumes = {
                                    {"/", {490'000'000'000ull, 123'456'789'012ull}},
                                    {"/boot/efi", {535'805'952ull, 500'000'000ull}},
                                    {"/data", {206'158'430'208ull, 1'610'612'736ull}},
                                    {"/media/user/SAN DISK", {30'738'677'760ull, 1'073'741'823ull}},
                                })
{
    SystemRoots roots;
    roots.proc = folder / "proc";
    roots.sys = folder / "sys";
    roots.run = folder / "run";
    roots.etc = folder / "etc";
    roots.pciIds = FixtureFolder("desktop") / "pci.ids";
    roots.volumeSpace = [volumes](const std::string& mountPoint) -> std::optional<VolumeSpace>
    {
        const auto it = volumes.find(mountPoint);
        if (it == volumes.end()) return std::nullopt;
        return it->second;
    };
    roots.machine = [] { return std::string("x86_64"); };
    // The processor ID comes from the fixture's cpuinfo, not from this machine.
    roots.processorId = [] { return std::optional<std::string>(); };
    roots.pause = [](std::chrono::milliseconds) {};
    return roots;
}

// A private copy of a fixture that a test may change.
class FixtureCopy
{
public:
    explicit FixtureCopy(const std::string& name)
    {
        char pattern[] = "/tmp/qrx-fixture-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        std::filesystem::copy(FixtureFolder(name), m_folder,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
    }
    ~FixtureCopy()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    FixtureCopy(const FixtureCopy&) = delete;
    FixtureCopy& operator=(const FixtureCopy&) = delete;

    const std::filesystem::path& Folder() const { return m_folder; }
    void Write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path m_folder;
};

inline void FixtureCopy::Write(const std::string& relative, const std::string& content) const
{
    const std::filesystem::path file = m_folder / relative;
    std::filesystem::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}
