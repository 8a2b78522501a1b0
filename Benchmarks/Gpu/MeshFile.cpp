/*
 * Converts meshes between memory and the binary file format. WriteMesh builds the whole file as
 * one string and puts it in place by a rename; ReadMesh loads a file whole and leaves the decoding
 * to ParseMesh. Both directions go through header, materials, subsets, vertices and indices in the
 * same order, so a change to one needs the same change in the other. Indices are 32 bits wide in
 * memory and are narrowed or widened at the file's edge.
 */
#include "Benchmarks/Gpu/MeshFile.h"

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>

namespace MeshFile
{
namespace
{

// Copies the objects' raw bytes, so T must be trivially copyable and free of padding, and the file
// gets the byte order of the machine.
template <typename T> void Append(std::string& out, const T* data, std::size_t count)
{
    out.append(reinterpret_cast<const char*>(data), sizeof(T) * count);
}

template <typename T> bool Take(const std::string& in, std::size_t& at, T* data, std::size_t count)
{
    const std::size_t bytes = sizeof(T) * count;
    // Comparing with what is left, rather than adding to at, cannot overflow as long as at is
    // within the string. On failure at and data stay as they were.
    if (in.size() - at < bytes) return false;
    std::memcpy(data, in.data() + at, bytes);
    at += bytes;
    return true;
}

} // namespace

bool WriteMesh(const std::filesystem::path& path, const Mesh& mesh, std::string& error)
{
    MeshFileHeader h{};
    std::memcpy(h.magic, Magic, 4);
    h.version = Version;
    h.vertexStride = sizeof(MeshVertex);
    h.vertexCount = static_cast<std::uint32_t>(mesh.vertices.size());
    h.indexCount = static_cast<std::uint32_t>(mesh.indices.size());
    h.indexBits = mesh.wideIndices ? 32 : 16;
    h.subsetCount = static_cast<std::uint32_t>(mesh.subsets.size());
    h.materialCount = static_cast<std::uint32_t>(mesh.materials.size());
    std::string bytes;
    Append(bytes, &h, 1);
    Append(bytes, mesh.materials.data(), mesh.materials.size());
    Append(bytes, mesh.subsets.data(), mesh.subsets.size());
    Append(bytes, mesh.vertices.data(), mesh.vertices.size());
    if (mesh.wideIndices)
        Append(bytes, mesh.indices.data(), mesh.indices.size());
    else
        for (std::uint32_t i : mesh.indices)
        {
            // Without this test index 65536 would be stored as 0 and quietly draw the wrong
            // vertex.
            if (i > 0xFFFF)
            {
                error = fmt::format("{}: index {} does not fit 16 bits", path.string(), i);
                return false;
            }
            const auto narrow = static_cast<std::uint16_t>(i);
            Append(bytes, &narrow, 1);
        }
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        // The block closes the stream before the rename, since Windows does not rename a file that
        // is open this way.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Also catches a failed open: the write then does nothing and the stream stays in its
        // failed state.
        if (!out.flush())
        {
            error = fmt::format("{}: cannot write", temporary.string());
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec)
    {
        error = fmt::format("{}: {}", path.string(), ec.message());
        return false;
    }
    return true;
}

bool ReadMesh(const std::filesystem::path& path, Mesh& mesh, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = fmt::format("{}: cannot open", path.string());
        return false;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (ParseMesh(bytes, mesh, error)) return true;
    error = fmt::format("{}: {}", path.string(), error);
    return false;
}

bool ParseMesh(const std::string& bytes, Mesh& mesh, std::string& error)
{
    auto bad = [&](const char* why)
    {
        error = why;
        return false;
    };
    std::size_t at = 0;
    MeshFileHeader h{};
    if (!Take(bytes, at, &h, 1)) return bad("shorter than its header");
    if (std::memcmp(h.magic, Magic, 4) != 0 || h.version != Version)
        return bad("not a mesh file of this version");
    if (h.vertexStride != sizeof(MeshVertex) || (h.indexBits != 16 && h.indexBits != 32))
        return bad("unknown vertex or index size");
    // Each count is checked against what is left before anything is allocated.
    const std::uint64_t need = std::uint64_t{h.materialCount} * sizeof(MeshMaterial) +
                               std::uint64_t{h.subsetCount} * sizeof(MeshSubset) +
                               std::uint64_t{h.vertexCount} * sizeof(MeshVertex) +
                               std::uint64_t{h.indexCount} * (h.indexBits / 8);
    // The sum is formed in 64 bits, where four 32-bit counts times these small sizes cannot
    // overflow. Equality also refuses trailing bytes, and it is why the results of Take below need
    // no check. One material, one subset, three vertices and three 16-bit indices need 32 + 20 +
    // 96 + 6 = 154 bytes after the header.
    if (need != bytes.size() - at) return bad("size does not match its header");
    Mesh m;
    m.wideIndices = h.indexBits == 32;
    m.materials.resize(h.materialCount);
    m.subsets.resize(h.subsetCount);
    m.vertices.resize(h.vertexCount);
    m.indices.resize(h.indexCount);
    Take(bytes, at, m.materials.data(), m.materials.size());
    Take(bytes, at, m.subsets.data(), m.subsets.size());
    Take(bytes, at, m.vertices.data(), m.vertices.size());
    if (m.wideIndices)
        Take(bytes, at, m.indices.data(), m.indices.size());
    else
        for (auto& i : m.indices)
        {
            std::uint16_t narrow = 0;
            Take(bytes, at, &narrow, 1);
            i = narrow;
        }
    if (m.vertices.empty() || m.subsets.empty()) return bad("has no vertices or no subsets");
    for (const MeshSubset& s : m.subsets)
    {
        // Written as a subtraction because indexStart + indexCount could wrap in 32 bits. With 100
        // indices, a start of 90 and a count of 20 fail, as 20 is more than the 10 left.
        if (s.indexStart > m.indices.size() || s.indexCount > m.indices.size() - s.indexStart)
            return bad("a subset runs past the indices");
        if (s.material >= m.materials.size()) return bad("a subset names a missing material");
        // The end of this range cannot wrap after the check above; the vertex sum is widened to 64
        // bits for the same reason.
        for (std::uint32_t k = s.indexStart; k < s.indexStart + s.indexCount; ++k)
            if (std::uint64_t{m.indices[k]} + s.vertexStart >= m.vertices.size())
                return bad("an index points past the vertices");
    }
    // Assigned only after every check, so a refused file leaves the caller's mesh untouched.
    mesh = std::move(m);
    return true;
}

} // namespace MeshFile
