// DDS files of our subset: bytes in, an image or a clear error out.
#include "Platform/Toolkit/Textures.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const Toolkit::Image image = Toolkit::ReadDds({data, size});
        if (image.rgba.size() != std::size_t{image.width} * image.height * 4) __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
