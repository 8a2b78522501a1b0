// DDS files with the DX10 header (the world's textures): bytes in, every level of
// its stated size or a clear error out.
#include "Platform/Toolkit/DdsDx10.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const Toolkit::DdsDx10Texture t = Toolkit::ReadDdsDx10({data, size});
        const std::uint32_t faces = t.cube ? 6 : 1;
        if (t.levels.size() != std::size_t{faces} * t.mipLevels) __builtin_trap();
        for (std::uint32_t mip = 0; mip < t.mipLevels; ++mip)
        {
            const std::size_t expected =
                std::size_t{std::max(1u, t.width >> mip)} * std::max(1u, t.height >> mip) * 4;
            if (t.levels[mip].size() != expected) __builtin_trap();
        }
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
