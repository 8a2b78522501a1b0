#include "Platform/PciIds.h"

#include "Core/TextUtils.h"
#include "Platform/LinuxFiles.h"

#include <charconv>

namespace
{
bool ParseHex4(std::string_view text, std::uint16_t& value)
{
    if (text.size() < 4) return false;
    unsigned parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + 4, parsed, 16);
    if (error != std::errc() || end != text.data() + 4) return false;
    value = static_cast<std::uint16_t>(parsed);
    return true;
}
} // namespace

void PciIds::Load()
{
    m_loaded = true;
    const auto text = LinuxFiles::ReadFile(m_file, 64u << 20);
    if (!text) return;
    // Layout: "vvvv  Vendor" at column 0, "\tdddd  Device" below it, "\t\t" subsystem
    // lines we do not need, then the device classes from the first "C " line on.
    std::uint16_t vendor = 0;
    bool inVendor = false;
    for (const std::string& line : SplitText(*text, "\n"))
    {
        if (line.empty() || line[0] == '#') continue;
        if (line.starts_with("C ")) break;
        if (line[0] != '\t')
        {
            inVendor = ParseHex4(line, vendor) && line.size() > 4;
            if (inVendor) m_vendors[vendor] = TrimCopy(std::string_view(line).substr(4));
            continue;
        }
        if (!inVendor || line.size() < 2 || line[1] == '\t') continue;
        std::uint16_t device = 0;
        if (ParseHex4(std::string_view(line).substr(1), device) && line.size() > 5)
            m_devices[static_cast<std::uint32_t>(vendor) << 16 | device] =
                TrimCopy(std::string_view(line).substr(5));
    }
}

std::string PciIds::VendorName(std::uint16_t vendor)
{
    if (!m_loaded) Load();
    const auto it = m_vendors.find(vendor);
    return it == m_vendors.end() ? std::string() : it->second;
}

std::string PciIds::DeviceName(std::uint16_t vendor, std::uint16_t device)
{
    if (!m_loaded) Load();
    const auto it = m_devices.find(static_cast<std::uint32_t>(vendor) << 16 | device);
    return it == m_devices.end() ? std::string() : it->second;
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
