#include "Platform/PciIds.h"

#include "Platform/SafeText.h"
#include "Platform/TextUtils.h"
#include "Platform/LinuxFiles.h"

#include <algorithm>
#include <fmt/format.h>

namespace
{
// pci.ids is read whole: about 1.5 MB, and a mapping of a file that a package
// update rewrites in place would raise SIGBUS on the next look-up.
constexpr std::size_t MaxPciIdsBytes = 64u << 20;

// The vendor's line and the device lines below it; empty when unknown.
std::string_view VendorSection(std::string_view text, std::uint16_t vendor)
{
    // "vvvv  Vendor" at column 0, then its "\tdddd  Device" and "\t\t" subsystem
    // lines up to the next line that starts in column 0.
    const std::string key = fmt::format("{:04x}  ", vendor);
    std::size_t at = text.starts_with(key) ? 0 : text.find("\n" + key);
    if (at == std::string_view::npos) return {};
    if (at != 0 || text[0] == '\n') ++at;
    std::size_t end = at;
    do
        end = text.find('\n', end + 1);
    while (end != std::string_view::npos && end + 1 < text.size() &&
           (text[end + 1] == '\t' || text[end + 1] == '#'));
    return text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
}
} // namespace

std::string PciVendorName(std::string_view text, std::uint16_t vendor)
{
    const std::string_view section = VendorSection(text, vendor);
    if (section.size() < 4) return {};
    return ValidUtf8(TrimCopy(section.substr(4, section.find('\n') - 4)));
}

std::string PciDeviceName(std::string_view text, std::uint16_t vendor, std::uint16_t device)
{
    const std::string_view section = VendorSection(text, vendor);
    const std::string key = fmt::format("\n\t{:04x}  ", device);
    const std::size_t at = section.find(key);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + key.size();
    return ValidUtf8(TrimCopy(section.substr(from, section.find('\n', from) - from)));
}

const std::string& PciIds::Text()
{
    if (!m_loaded)
    {
        m_loaded = true;
        m_text = LinuxFiles::ReadFile(m_file, MaxPciIdsBytes).value_or(std::string());
    }
    return m_text;
}

std::string PciIds::VendorName(std::uint16_t vendor)
{
    return PciVendorName(Text(), vendor);
}

std::string PciIds::DeviceName(std::uint16_t vendor, std::uint16_t device)
{
    return PciDeviceName(Text(), vendor, device);
}

std::string AdapterCaption(const std::string& vendorName, const std::string& deviceName)
{
    if (deviceName.empty()) return {};
    std::string vendorShort;
    const std::size_t vOpen = vendorName.find('[');
    const std::size_t vClose = vendorName.rfind(']');
    if (vOpen != std::string::npos && vClose != std::string::npos && vClose > vOpen + 1)
    {
        vendorShort = vendorName.substr(vOpen + 1, vClose - vOpen - 1);
        vendorShort = vendorShort.substr(0, vendorShort.find('/'));
    }
    else
    {
        vendorShort = vendorName.substr(0, vendorName.find(' '));
    }
    std::string model = deviceName;
    const std::size_t dOpen = deviceName.find('[');
    const std::size_t dClose = deviceName.rfind(']');
    if (dOpen != std::string::npos && dClose != std::string::npos && dClose > dOpen + 1)
        model = deviceName.substr(dOpen + 1, dClose - dOpen - 1);
    Trim(vendorShort);
    Trim(model);
    return vendorShort.empty() ? model : vendorShort + " " + model;
}
