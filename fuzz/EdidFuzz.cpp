// EDID blocks as the kernel hands them over (/sys/class/drm/<connector>/edid): any
// bytes give monitor facts or a refusal. A second pass repairs the checksum so that
// the fields behind it are reached as well.
#include "Platform/Display.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> edid(data, data + size);
    Display::EdidInfo info;
    Display::ParseEdid(edid, info);
    if (edid.size() >= 128)
    {
        unsigned sum = 0;
        for (std::size_t i = 0; i < 127; ++i)
            sum += edid[i];
        edid[127] = static_cast<std::uint8_t>(256 - sum % 256);
        Display::ParseEdid(edid, info);
    }
    return 0;
}
