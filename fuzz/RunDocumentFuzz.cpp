// Result files: bytes in, the readable run document or a clear error out.
#include "Core/ResultFile.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        ReadableRunDocument(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
