/*
 * Converts between in-memory mesh parts and the bytes of an SDKMESH file, and computes bounding
 * boxes. WriteSdkMesh first works out where each table starts and how large the file is, then
 * fills a zeroed buffer through Put, moving one running offset through the vertex and index data.
 * ReadSdkMesh goes the other way through Reader, whose range checks must come before any raw copy.
 * It follows each mesh record to its buffer headers and from there to the data, and any failed
 * check throws, so the caller gets a whole model or none.
 */
#include "Platform/Toolkit/SdkMesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <stdexcept>

namespace Toolkit
{
namespace
{
constexpr std::uint32_t Version = 101;
constexpr std::size_t HeaderSize = 104, VertexHeaderSize = 288, IndexHeaderSize = 32, MeshSize = 224,
                      SubsetSize = 144, VertexStride = 32;

// T sets how many bytes are written, so callers name it for counts and offsets, where the
// argument's own type may have another width. Nothing is range-checked: `out` must already have
// its full size. The copy through memcpy allows offsets that are not aligned for T.
template <typename T> void Put(std::vector<std::uint8_t>& out, std::size_t at, T v)
{
    std::memcpy(out.data() + at, &v, sizeof v);
}

// Bounds-checked view of the file image. It owns neither the bytes nor the name, which is held by
// reference, so both must outlive it.
class Reader
{
public:
    Reader(std::span<const std::uint8_t> b, const std::string& name) : m_bytes(b), m_name(name) {}
    template <typename T> T At(std::uint64_t at) const
    {
        // Compares by subtraction because at + sizeof(T) could wrap for a huge offset taken from
        // the file. The first test keeps the subtraction from going below zero.
        if (at > m_bytes.size() || m_bytes.size() - at < sizeof(T)) Fail("shorter than its records");
        T v;
        std::memcpy(&v, m_bytes.data() + at, sizeof v);
        return v;
    }
    // A block of count * size bytes at `at` lies inside the file.
    void Require(std::uint64_t at, std::uint64_t count, std::uint64_t size) const
    {
        // Divides rather than multiplies, since count * size could wrap to a small number and
        // pass. With 100 bytes left and a size of 32, a count of 3 passes and 4 fails.
        if (at > m_bytes.size() || (size != 0 && count > (m_bytes.size() - at) / size))
            Fail("shorter than its data");
    }
    [[noreturn]] void Fail(const char* why) const
    {
        throw std::runtime_error(fmt::format("SDKMESH {}: {}", m_name, why));
    }
    // Does no check of its own, so the range must have passed Require before the pointer is read
    // through.
    const std::uint8_t* Data(std::uint64_t at) const { return m_bytes.data() + at; }

private:
    std::span<const std::uint8_t> m_bytes;
    const std::string& m_name;
};
} // namespace

void BoundingBoxOf(const MeshVertices& vertices, QRX::Math::Float3& centre, QRX::Math::Float3& extents)
{
    if (vertices.empty())
    {
        centre = extents = {};
        return;
    }
    QRX::Math::Float3 lo = vertices[0].position, hi = lo;
    for (const auto& v : vertices)
    {
        lo = {std::min(lo.x, v.position.x), std::min(lo.y, v.position.y), std::min(lo.z, v.position.z)};
        hi = {std::max(hi.x, v.position.x), std::max(hi.y, v.position.y), std::max(hi.z, v.position.z)};
    }
    // Extents are half sizes: x values from 1 to 5 give a centre of 3 and an extent of 2.
    centre = (lo + hi) * 0.5f;
    extents = (hi - lo) * 0.5f;
}

std::vector<std::uint8_t> WriteSdkMesh(const SdkMesh& mesh)
{
    const std::size_t n = mesh.meshes.size();
    // The tables follow one another, each with n entries, because every mesh gets its own buffers
    // and one subset. For n = 1 they start at 104, 392, 424, 648 and 792, and the data starts at
    // 796.
    const std::size_t vbHeaders = HeaderSize, ibHeaders = vbHeaders + n * VertexHeaderSize,
                      meshes = ibHeaders + n * IndexHeaderSize, subsets = meshes + n * MeshSize,
                      subsetIndices = subsets + n * SubsetSize, data = subsetIndices + n * 4;
    std::size_t size = data;
    // Index data is padded to a multiple of 16 bytes: 9 indices take 18 bytes and occupy 32. The
    // loop below must advance `at` by the same sums, or its copies would leave the buffer.
    for (const auto& m : mesh.meshes)
        size += m.vertices.size() * VertexStride + (m.indices.size() * 2 + 15) / 16 * 16;
    std::vector<std::uint8_t> out(size, 0);
    Put<std::uint32_t>(out, 0, Version);
    Put<std::uint64_t>(out, 8, HeaderSize);
    // Bytes of tables after the header, then bytes of buffer data with padding; with the header
    // they add up to the file size.
    Put<std::uint64_t>(out, 16, data - HeaderSize);
    Put<std::uint64_t>(out, 24, size - data);
    Put<std::uint32_t>(out, 32, static_cast<std::uint32_t>(n));
    Put<std::uint32_t>(out, 36, static_cast<std::uint32_t>(n));
    Put<std::uint32_t>(out, 40, static_cast<std::uint32_t>(n));
    Put<std::uint32_t>(out, 44, static_cast<std::uint32_t>(n));
    Put<std::uint64_t>(out, 56, vbHeaders);
    Put<std::uint64_t>(out, 64, ibHeaders);
    Put<std::uint64_t>(out, 72, meshes);
    Put<std::uint64_t>(out, 80, subsets);
    std::size_t at = data;
    for (std::size_t i = 0; i < n; ++i)
    {
        const SdkMeshPart& m = mesh.meshes[i];
        if (m.vertices.size() > 0xFFFF) throw std::invalid_argument("SDKMESH: more vertices than 16-bit indices reach");
        const std::size_t vb = vbHeaders + i * VertexHeaderSize;
        Put<std::uint64_t>(out, vb + 0, m.vertices.size());
        Put<std::uint64_t>(out, vb + 8, m.vertices.size() * VertexStride);
        Put<std::uint64_t>(out, vb + 16, VertexStride);
        // Declaration: position, normal, texture coordinate, end (D3DVERTEXELEMENT9).
        const std::uint16_t decl[4][4] = {{0, 0, 0x0002, 0x0000}, {0, 12, 0x0002, 0x0300}, {0, 24, 0x0001, 0x0500},
                                          {0xFF, 0, 17, 0}};
        std::memcpy(out.data() + vb + 24, decl, sizeof decl);
        Put<std::uint64_t>(out, vb + 280, at);
        // Copies vertices as they lie in memory, so their in-memory form must be the 32-byte file
        // form.
        std::memcpy(out.data() + at, m.vertices.data(), m.vertices.size() * VertexStride);
        at += m.vertices.size() * VertexStride;
        const std::size_t ib = ibHeaders + i * IndexHeaderSize;
        Put<std::uint64_t>(out, ib + 0, m.indices.size());
        Put<std::uint64_t>(out, ib + 8, m.indices.size() * 2);
        Put<std::uint32_t>(out, ib + 16, 0);
        Put<std::uint64_t>(out, ib + 24, at);
        std::memcpy(out.data() + at, m.indices.data(), m.indices.size() * 2);
        at += (m.indices.size() * 2 + 15) / 16 * 16;
        const std::size_t rec = meshes + i * MeshSize;
        // At most 99 characters are copied, so byte 99 stays zero from the initial fill and ends
        // the name.
        std::memcpy(out.data() + rec, m.name.data(), std::min<std::size_t>(m.name.size(), 99));
        out[rec + 100] = 1;
        // Mesh i uses vertex buffer i, index buffer i and, through its entry in the subset-index
        // table, subset i.
        Put<std::uint32_t>(out, rec + 104, static_cast<std::uint32_t>(i));
        Put<std::uint32_t>(out, rec + 168, static_cast<std::uint32_t>(i));
        Put<std::uint32_t>(out, rec + 172, 1);
        Put(out, rec + 180, m.boxCentre);
        Put(out, rec + 192, m.boxExtents);
        Put<std::uint64_t>(out, rec + 208, subsetIndices + i * 4);
        Put<std::uint32_t>(out, subsetIndices + i * 4, static_cast<std::uint32_t>(i));
        const std::size_t sub = subsets + i * SubsetSize;
        std::memcpy(out.data() + sub, m.name.data(), std::min<std::size_t>(m.name.size(), 99));
        Put<std::uint32_t>(out, sub + 104, 0); // triangle list
        Put<std::uint64_t>(out, sub + 112, 0);
        Put<std::uint64_t>(out, sub + 120, m.indices.size());
        Put<std::uint64_t>(out, sub + 128, 0);
        Put<std::uint64_t>(out, sub + 136, m.vertices.size());
    }
    return out;
}

SdkMesh ReadSdkMesh(std::span<const std::uint8_t> bytes, const std::string& name)
{
    const Reader r(bytes, name);
    if (bytes.size() < HeaderSize) r.Fail("shorter than its header");
    if (r.At<std::uint32_t>(0) != Version) r.Fail("not a version 101 SDKMESH file");
    const auto vbCount = r.At<std::uint32_t>(32), ibCount = r.At<std::uint32_t>(36),
               meshCount = r.At<std::uint32_t>(40), subsetCount = r.At<std::uint32_t>(44);
    const auto vbHeaders = r.At<std::uint64_t>(56), ibHeaders = r.At<std::uint64_t>(64),
               meshes = r.At<std::uint64_t>(72), subsets = r.At<std::uint64_t>(80);
    // Once the tables are known to fit, the record offsets computed in the loop lie inside the
    // file and cannot wrap. Subset records are checked for room only; their contents are not used.
    r.Require(vbHeaders, vbCount, VertexHeaderSize);
    r.Require(ibHeaders, ibCount, IndexHeaderSize);
    r.Require(meshes, meshCount, MeshSize);
    r.Require(subsets, subsetCount, SubsetSize);
    if (meshCount == 0) r.Fail("no mesh");
    SdkMesh out;
    for (std::uint32_t i = 0; i < meshCount; ++i)
    {
        const std::uint64_t rec = meshes + static_cast<std::uint64_t>(i) * MeshSize;
        SdkMeshPart part;
        const char* text = reinterpret_cast<const char*>(r.Data(rec));
        // Stops at 100 bytes, so a name that fills its field without a terminator does not run
        // into the next one.
        part.name.assign(text, strnlen(text, 100));
        const auto vb = r.At<std::uint32_t>(rec + 104), ib = r.At<std::uint32_t>(rec + 168);
        if (vb >= vbCount || ib >= ibCount) r.Fail("a mesh names a buffer it does not have");
        part.boxCentre = r.At<QRX::Math::Float3>(rec + 180);
        part.boxExtents = r.At<QRX::Math::Float3>(rec + 192);
        const std::uint64_t vh = vbHeaders + static_cast<std::uint64_t>(vb) * VertexHeaderSize;
        const auto vertexCount = r.At<std::uint64_t>(vh), stride = r.At<std::uint64_t>(vh + 16),
                   vertexData = r.At<std::uint64_t>(vh + 280);
        if (stride != VertexStride) r.Fail("vertices are not 32 bytes");
        if (vertexCount == 0 || vertexCount > 0xFFFF) r.Fail("vertex count out of range");
        // Checked before the resize, so a false count in the file cannot ask for more memory than
        // the file has data for.
        r.Require(vertexData, vertexCount, VertexStride);
        part.vertices.resize(vertexCount);
        std::memcpy(part.vertices.data(), r.Data(vertexData), vertexCount * VertexStride);
        const std::uint64_t ih = ibHeaders + static_cast<std::uint64_t>(ib) * IndexHeaderSize;
        const auto indexCount = r.At<std::uint64_t>(ih), indexData = r.At<std::uint64_t>(ih + 24);
        if (r.At<std::uint32_t>(ih + 16) != 0) r.Fail("indices are not 16-bit");
        if (indexCount == 0 || indexCount % 3 != 0) r.Fail("index count is not whole triangles");
        r.Require(indexData, indexCount, 2);
        part.indices.resize(indexCount);
        std::memcpy(part.indices.data(), r.Data(indexData), indexCount * 2);
        // After this, users of the part can look up vertices by index without testing the range
        // again.
        for (std::uint16_t index : part.indices)
            if (index >= vertexCount) r.Fail("an index points past its vertices");
        for (const auto& v : part.vertices)
            for (float f : {v.position.x, v.position.y, v.position.z})
                if (!std::isfinite(f)) r.Fail("a vertex position is not a number");
        out.meshes.push_back(std::move(part));
    }
    return out;
}
} // namespace Toolkit
