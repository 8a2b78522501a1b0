// SDKMESH model files of our subset: bytes in, meshes whose every index names one of
// their vertices, or a clear error out.
#include "Platform/Toolkit/SdkMesh.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const Toolkit::SdkMesh mesh = Toolkit::ReadSdkMesh({data, size}, "fuzz.sdkmesh");
        for (const Toolkit::SdkMeshPart& part : mesh.meshes)
            for (std::uint16_t index : part.indices)
                if (index >= part.vertices.size()) __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
