#include "Platform/PciIds.h"

#include "Platform/TextUtils.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

PciIds::~PciIds()
{
    if (m_map != nullptr) ::munmap(m_map, m_size);
}

std::string_view PciIds::VendorSection(std::uint16_t vendor)
{
    if (!m_loaded)
    {
        m_loaded = true;
        const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info
        {
        };
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        {
            m_size = static_cast<std::size_t>(info.st_size);
            void* map = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (map != MAP_FAILED)
            {
                m_map = map;
                m_text = std::string_view(static_cast<const char*>(map), m_size);
            }
        }
        if (fd >= 0) ::close(fd);
    }
    // "vvvv  Vendor" at column 0, then its "\tdddd  Device" and "\t\t" subsystem
    // lines up to the next line that starts in column 0.
    const std::string key = fmt::format("{:04x}  ", vendor);
    std::size_t at = m_text.starts_with(key) ? 0 : m_text.find("\n" + key);
    if (at == std::string_view::npos) return {};
    if (at != 0 || m_text[0] == '\n') ++at;
    std::size_t end = at;
    do
        end = m_text.find('\n', end + 1);
    while (end != std::string_view::npos && end + 1 < m_text.size() &&
           (m_text[end + 1] == '\t' || m_text[end + 1] == '#'));
    return m_text.substr(at, (end == std::string_view::npos ? m_text.size() : end) - at);
}

std::string PciIds::VendorName(std::uint16_t vendor)
{
    const std::string_view section = VendorSection(vendor);
    return TrimCopy(section.substr(std::min<std::size_t>(4, section.size()), section.find('\n') - 4));
}

std::string PciIds::DeviceName(std::uint16_t vendor, std::uint16_t device)
{
    const std::string_view section = VendorSection(vendor);
    const std::string key = fmt::format("\n\t{:04x}  ", device);
    const std::size_t at = section.find(key);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + key.size();
    return TrimCopy(section.substr(from, section.find('\n', from) - from));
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
