// DX10 DDS textures with mip chains and cube faces: bytes in, the levels or a clear
// error out; every level holds exactly its size.
#include "Platform/Toolkit/DdsTextures.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const Toolkit::DdsTexture t = Toolkit::ReadDdsDx10({data, size});
        const std::uint32_t faces = t.cube ? 6 : 1;
        if (t.levels.size() != std::size_t{faces} * t.mipLevels) __builtin_trap();
        for (std::size_t i = 0; i < t.levels.size(); ++i)
        {
            const std::uint32_t mip = static_cast<std::uint32_t>(i % t.mipLevels);
            if (t.levels[i].size() != std::size_t{std::max(1u, t.width >> mip)} * std::max(1u, t.height >> mip) * 4)
                __builtin_trap();
        }
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
