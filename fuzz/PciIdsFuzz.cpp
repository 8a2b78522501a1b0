// pci.ids: any list text gives names or nothing. The first four bytes are the vendor
// and device ids to look up; the ids of the list's first vendor and device lines are
// looked up as well, so that the search reaches the names. A name is valid UTF-8 on
// one line without blanks around it, taken from the list (for a list of valid UTF-8,
// a part of its text); the adapter caption made of them is valid UTF-8 on one line,
// and empty without a device name.
#include "Platform/PciIds.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utf8.h>

namespace
{
std::uint16_t HexId(std::string_view text)
{
    std::uint16_t id = 0;
    std::from_chars(text.data(), text.data() + std::min<std::size_t>(4, text.size()), id, 16);
    return id;
}

void CheckName(std::string_view list, const std::string& name)
{
    if (!utf8::is_valid(name.begin(), name.end()) || name.find('\n') != std::string::npos) __builtin_trap();
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) __builtin_trap();
    if (utf8::is_valid(list.begin(), list.end()) && list.find(name) == std::string_view::npos) __builtin_trap();
}

void LookUp(std::string_view list, std::uint16_t vendor, std::uint16_t device)
{
    const std::string vendorName = PciVendorName(list, vendor);
    const std::string deviceName = PciDeviceName(list, vendor, device);
    CheckName(list, vendorName);
    CheckName(list, deviceName);
    const std::string caption = AdapterCaption(vendorName, deviceName);
    if ((deviceName.empty() && !caption.empty()) || !utf8::is_valid(caption.begin(), caption.end()) ||
        caption.find('\n') != std::string::npos)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    const std::string_view list(reinterpret_cast<const char*>(data + 4), size - 4);
    LookUp(list, static_cast<std::uint16_t>(data[0] | data[1] << 8), static_cast<std::uint16_t>(data[2] | data[3] << 8));
    const std::size_t vendorLine = list.find_first_not_of("#\t\n");
    if (vendorLine != std::string_view::npos)
    {
        const std::size_t deviceLine = list.find("\n\t", vendorLine);
        LookUp(list, HexId(list.substr(vendorLine)),
               deviceLine == std::string_view::npos ? 0 : HexId(list.substr(deviceLine + 2)));
    }
    return 0;
}
