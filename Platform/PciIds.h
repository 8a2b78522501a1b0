// Names of PCI vendors and devices from the pci.ids list (Debian's pci.ids package,
// /usr/share/misc/pci.ids), as lspci shows them.
//
//     PciIds ids("/usr/share/misc/pci.ids");
//     ids.VendorName(0x10de);          // "NVIDIA Corporation"
//     ids.DeviceName(0x10de, 0x2484);  // "GA104 [GeForce RTX 3070]"
//
// The file is read once, on the first look-up; a missing file gives empty names.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

class PciIds
{
public:
    explicit PciIds(std::filesystem::path file) : m_file(std::move(file)) {}

    std::string VendorName(std::uint16_t vendor);
    std::string DeviceName(std::uint16_t vendor, std::uint16_t device);

private:
    void Load();

    std::filesystem::path m_file;
    bool m_loaded = false;
    std::map<std::uint16_t, std::string> m_vendors;
    std::map<std::uint32_t, std::string> m_devices; // vendor << 16 | device
};

// The short form of a graphics adapter's name, as its driver would show it: the
// vendor's short name (its bracketed short name up to a "/", else its first word)
// and the device's marketing name (the bracketed part, else the whole name):
// "NVIDIA GeForce RTX 3070" from "NVIDIA Corporation" and "GA104 [GeForce RTX 3070]".
// Empty when the device name is empty.
std::string AdapterCaption(const std::string& vendorName, const std::string& deviceName);
