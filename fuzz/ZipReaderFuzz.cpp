// The in-memory zip reader over any bytes: opening, listing with its bounds, and
// reading every entry's data into memory. Every refusal must be a std::runtime_error;
// a listed name must be shorter than 256 bytes and free of NUL, and no entry may give
// more bytes than it declares.
#include "Network/MemoryZipReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes(data, data + size);
    // Small bounds keep each input fast; the checks are the same at any size.
    const ZipLimits limits{64, 1u << 20, 4u << 20};
    try
    {
        MemoryZipReader reader(bytes, limits);
        const std::vector<ZipEntryInfo> entries = reader.Entries();
        for (const ZipEntryInfo& entry : entries)
        {
            if (entry.name.empty() || entry.name.size() >= ZipNameLimit ||
                entry.name.find('\0') != std::string::npos)
                std::abort();
            if (!reader.Locate(entry.name)) continue;
            std::ostringstream out;
            try
            {
                if (reader.ExtractToStream(out, entry) == 0 && out.str().size() != entry.uncompressedSize) std::abort();
            }
            catch (const std::runtime_error&)
            {
            }
            if (out.str().size() > entry.uncompressedSize) std::abort();
        }
        reader.Close();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
