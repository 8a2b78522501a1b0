// Names of PCI vendors and devices from the pci.ids list (Debian's pci.ids package,
// /usr/share/misc/pci.ids), as lspci shows them.
//
//     PciIds ids("/usr/share/misc/pci.ids");
//     ids.VendorName(0x10de);          // "NVIDIA Corporation"
//     ids.DeviceName(0x10de, 0x2484);  // "GA104 [GeForce RTX 3070]"
//
// The file is read into memory on the first look-up and searched as text (it holds
// some 40000 names, of which a description needs a handful); a missing file gives
// empty names. Names are valid UTF-8 (an invalid byte becomes U+FFFD). Not
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

class PciIds
{
public:
    explicit PciIds(std::filesystem::path file) : m_file(std::move(file)) {}
    PciIds(const PciIds&) = delete;
    PciIds& operator=(const PciIds&) = delete;

    std::string VendorName(std::uint16_t vendor);
    std::string DeviceName(std::uint16_t vendor, std::uint16_t device);

private:
    const std::string& Text();

    std::filesystem::path m_file;
    bool m_loaded = false;
    std::string m_text;
};

// The look-ups over the text of a pci.ids file (what PciIds does after reading it).
std::string PciVendorName(std::string_view text, std::uint16_t vendor);
std::string PciDeviceName(std::string_view text, std::uint16_t vendor, std::uint16_t device);

// The short form of a graphics adapter's name, as its driver would show it: the
// vendor's short name (its bracketed short name up to a "/", else its first word)
// and the device's marketing name (the bracketed part, else the whole name):
// "NVIDIA GeForce RTX 3070" from "NVIDIA Corporation" and "GA104 [GeForce RTX 3070]".
// Empty when the device name is empty.
std::string AdapterCaption(const std::string& vendorName, const std::string& deviceName);
