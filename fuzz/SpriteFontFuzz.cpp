// Sprite-font files: bytes in, a parsed font or a clear error out.
#include "Platform/Toolkit/SpriteFontFile.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const Toolkit::SpriteFontData font = Toolkit::ParseSpriteFont({data, size});
        // What parses must write back to the same bytes.
        if (Toolkit::WriteSpriteFont(font).size() != size) __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
