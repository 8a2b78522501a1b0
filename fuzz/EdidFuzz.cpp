// EDID blocks as the kernel hands them over (/sys/class/drm/<connector>/edid): any
// bytes give monitor facts or a refusal, and a refusal leaves the facts as they were.
// Facts read are what the block can hold: a maker id of up to three capital letters,
// a monitor name of valid UTF-8 (it reaches JSON) on one line without blanks around
// it, and the 12-bit sizes of a detailed timing. A second pass repairs the checksum
// so that the fields behind it are reached as well.
#include "Platform/Display.h"

#include <cstdint>
#include <string>
#include <utf8.h>
#include <vector>

namespace
{
void Parse(const std::vector<std::uint8_t>& edid)
{
    Display::EdidInfo info;
    info.monitorName = "unchanged";
    if (!Display::ParseEdid(edid, info))
    {
        if (info.monitorName != "unchanged" || info.width != 0) __builtin_trap();
        return;
    }
    if (info.manufacturer.size() > 3 || info.manufacturer.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
        __builtin_trap();
    const std::string& name = info.monitorName;
    if (!utf8::is_valid(name.begin(), name.end()) || name.find('\n') != std::string::npos) __builtin_trap();
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) __builtin_trap();
    if (info.width > 4095 || info.height > 4095) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> edid(data, data + size);
    Parse(edid);
    if (edid.size() >= 128)
    {
        unsigned sum = 0;
        for (std::size_t i = 0; i < 127; ++i)
            sum += edid[i];
        edid[127] = static_cast<std::uint8_t>(256 - sum % 256);
        Parse(edid);
    }
    return 0;
}
