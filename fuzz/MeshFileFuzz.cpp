// Mesh files of the GPU tests: any bytes give a mesh whose subsets, materials and
// indices all stay in range, or a refusal with its reason.
#include "Benchmarks/Gpu/MeshFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    MeshFile::Mesh mesh;
    std::string error;
    if (!MeshFile::ParseMesh(bytes, mesh, error))
    {
        if (error.empty()) std::abort();
        return 0;
    }
    for (const MeshFile::MeshSubset& s : mesh.subsets)
    {
        if (s.material >= mesh.materials.size() || s.indexStart > mesh.indices.size() ||
            s.indexCount > mesh.indices.size() - s.indexStart)
            std::abort();
        for (std::uint32_t k = s.indexStart; k < s.indexStart + s.indexCount; ++k)
            if (std::uint64_t{mesh.indices[k]} + s.vertexStart >= mesh.vertices.size()) std::abort();
    }
    return 0;
}
