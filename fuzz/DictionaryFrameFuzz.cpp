// Dictionary-codec frames from datagrams and recordings: bytes in, the content or
// a std::runtime_error out, never more than the cap. Reads the dictionary from
// "Media/QRX/QRXD1.dat": run from the build's program folder.
#include "Network/Dictionary.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const std::vector<std::uint8_t> out = DecompressPayload(std::span<const std::uint8_t>(data, size), 1u << 16);
        if (out.size() > (1u << 16)) __builtin_trap();
        if (DecompressPayload(CompressPayload(out), 1u << 16) != out) __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
