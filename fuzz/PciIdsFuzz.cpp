// pci.ids: any list text gives names or nothing. The first four bytes are the vendor
// and device ids to look up; the ids of the list's first vendor and device lines are
// looked up as well, so that the search reaches the names. The list is written to a
// file of this process's own (in /dev/shm) because the reader takes a path.
#include "Platform/PciIds.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// The file, removed when the process ends.
struct ListFileHolder
{
    fs::path file;
    ListFileHolder()
    {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        file = base / ("qrx-fuzz-pci.ids-" + std::to_string(::getpid()));
    }
    ~ListFileHolder()
    {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
};

const fs::path& ListFile()
{
    static const ListFileHolder holder;
    return holder.file;
}

std::uint16_t HexId(std::string_view text)
{
    std::uint16_t id = 0;
    std::from_chars(text.data(), text.data() + std::min<std::size_t>(4, text.size()), id, 16);
    return id;
}

void LookUp(PciIds& ids, std::uint16_t vendor, std::uint16_t device)
{
    AdapterCaption(ids.VendorName(vendor), ids.DeviceName(vendor, device));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
    std::ofstream(ListFile(), std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));

    PciIds ids(ListFile());
    LookUp(ids, static_cast<std::uint16_t>(data[0] | data[1] << 8), static_cast<std::uint16_t>(data[2] | data[3] << 8));
    const std::size_t vendorLine = text.find_first_not_of("#\t\n");
    if (vendorLine != std::string_view::npos)
    {
        const std::size_t deviceLine = text.find("\n\t", vendorLine);
        LookUp(ids, HexId(text.substr(vendorLine)),
               deviceLine == std::string_view::npos ? 0 : HexId(text.substr(deviceLine + 2)));
    }
    return 0;
}
