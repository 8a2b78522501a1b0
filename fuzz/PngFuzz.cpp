// PNG textures: bytes in, an image of its stated size within the side limit, or a
// clear error out; an image read back from what WritePng makes of it is the same.
#include "Platform/Toolkit/Textures.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Toolkit::Image image;
    try
    {
        image = Toolkit::ReadPng({data, size});
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    if (image.width == 0 || image.height == 0 || image.width > Toolkit::MaxImageSide ||
        image.height > Toolkit::MaxImageSide || image.rgba.size() != std::size_t{image.width} * image.height * 4)
        __builtin_trap();
    const Toolkit::Image again = Toolkit::ReadPng(Toolkit::WritePng(image));
    if (again.width != image.width || again.height != image.height || again.rgba != image.rgba) __builtin_trap();
    return 0;
}
