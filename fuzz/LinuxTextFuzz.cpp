// The small text readers of /proc, /sys, /run/udev and /etc: mountinfo, udev
// database entries and their encoded texts, os-release, CPU lists, mount paths and
// the natural order of device names. The first byte picks the reader.
#include "Platform/LinuxDevices.h"
#include "Platform/LinuxFiles.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6)
    {
    case 0:
        for (const LinuxDevices::MountEntry& m : LinuxDevices::ParseMountInfo(text))
            if (m.devNumber.empty() || m.fsType.empty()) std::abort();
        break;
    case 1:
        for (const auto& [key, value] : LinuxFiles::ParseUdevProperties(text))
            LinuxFiles::DecodeUdevText(value);
        break;
    case 2:
        LinuxFiles::ParseEnvText(text);
        break;
    case 3:
        for (const int cpu : LinuxFiles::ParseCpuList(text))
            if (cpu < 0) std::abort();
        break;
    case 4:
        LinuxFiles::DecodeMountPath(text);
        LinuxFiles::DecodeUdevText(text);
        LinuxFiles::AllDigits(text);
        break;
    case 5:
    {
        // A strict weak order: never both a < b and b < a, never a < a.
        const std::size_t half = text.size() / 2;
        const std::string_view a = text.substr(0, half), b = text.substr(half);
        if (LinuxFiles::NaturalLess(a, a) || (LinuxFiles::NaturalLess(a, b) && LinuxFiles::NaturalLess(b, a)))
            std::abort();
        break;
    }
    }
    return 0;
}
