/*
 * Builds paths to data files, reads whole files into memory and turns mesh data into vertex, index
 * and triangle lists. A failed lookup or read ends in an exception, while mesh data that does not
 * fit is passed over silently. The two mesh functions append to the caller's vectors and raise
 * 16-bit indices by the number of entries already there, so several meshes can share one list.
 * Reads of the mesh image go through one bounds-checked helper.
 */
#include "Core/Assets.h"

#include "Platform/Process.h"

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>

std::vector<MeshVertex> SharedSourceVertexList;

namespace
{
// Little-endian fields of a file image, read only where they fit.
template <typename T> bool ReadField(std::span<const std::uint8_t> image, std::uint64_t offset, T& value)
{
    // Testing the offset first keeps the unsigned subtraction from wrapping, and no sum is formed
    // that could overflow. In a 100-byte image an 8-byte field fits at 92 but not at 93. On
    // failure the value keeps its old contents.
    if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
    // memcpy, because a file offset need not be aligned for T.
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return true;
}

// The SDKMESH header fields and record sizes the collision data needs.
constexpr std::uint64_t VertexBufferCountAt = 32;
constexpr std::uint64_t IndexBufferCountAt = 36;
constexpr std::uint64_t VertexHeadersAt = 56;
constexpr std::uint64_t IndexHeadersAt = 64;
constexpr std::uint64_t VertexHeaderSize = 288;
// This offset and the next two count from the start of one 288-byte record, not from the start of
// the image. The same holds for the index fields in their 32-byte records.
constexpr std::uint64_t VertexCountAt = 0;
constexpr std::uint64_t VertexStrideAt = 16;
constexpr std::uint64_t VertexDataAt = 280;
constexpr std::uint64_t IndexHeaderSize = 32;
constexpr std::uint64_t IndexCountAt = 0;
constexpr std::uint64_t IndexDataAt = 24;
} // namespace

std::u16string MediaPath(std::u16string_view name)
{
    // Each char becomes one UTF-16 unit, which is right only while the folder name is plain ASCII.
    std::u16string path(MediaFolder.begin(), MediaFolder.end());
    path += name;
    return path;
}

std::string MediaPath(std::string_view name)
{
    std::string path(MediaFolder);
    path += name;
    return path;
}

std::string FindBinaryPath(std::string_view name, const std::filesystem::path& programFolder)
{
    std::string inAppFolder(ProgramDataFolder);
    inAppFolder += name;
    // The throwing form: an error other than "not there" is an error of the operation.
    if (std::filesystem::exists(inAppFolder)) return inAppFolder;

    const std::string besideProgram = programFolder.string() + "/" + std::string(name);
    if (std::filesystem::exists(besideProgram)) return besideProgram;

    throw std::runtime_error(fmt::format("{} file not found:{}", "BinaryPath", name));
}

std::string BinaryPath(std::string_view name)
{
    return FindBinaryPath(name, Platform::ExecutableFolder());
}

std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    const auto fail = [&] { return std::runtime_error(fmt::format("{} failed on:{}", "ReadFile", path)); };

    // With an error code, a missing path gives false here instead of a filesystem exception, and
    // then fails at the open with this function's own message.
    std::error_code ec;
    // A folder opens for reading here; it is not a file to read.
    if (std::filesystem::is_directory(path, ec)) throw fail();
    // Opening at the end makes tellg return the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.good()) throw fail();
    const std::streamoff size = in.tellg();
    if (!in.good() || size < 0) throw fail();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.good()) throw fail();
    // An empty file skips the read and returns an empty vector. A read that comes up short sets
    // the fail bit, so a file that shrank since tellg throws.
    if (size > 0) in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (!in.good()) throw fail();
    return bytes;
}

void AppendTransformedMesh(std::span<const std::uint16_t> sourceIndices, const QRX::Math::Matrix& transform,
                           std::vector<MeshVertex>& vertices, std::vector<std::uint16_t>& indices)
{
    // Must be taken before the loop grows the vector. With 24 vertices held, source index 5 is
    // stored as 29.
    const std::size_t base = vertices.size();
    // The output must be a different vector from the source list, since push_back could reallocate
    // the storage being iterated.
    for (const MeshVertex& source : SharedSourceVertexList)
    {
        MeshVertex v = source;
        v.position = QRX::Math::XYZ(QRX::Math::Vector3Transform(source.position, transform));
        vertices.push_back(v);
    }
    for (const std::uint16_t index : sourceIndices)
        indices.push_back(static_cast<std::uint16_t>(base + index));
}

void CollectMeshTriangles(std::span<const std::uint8_t> image, std::vector<QRX::Math::Float3>& positions,
                          std::vector<std::uint16_t>& indices, std::vector<MeshTriangle>& triangles)
{
    // The image's indices count from its own first vertex; positions collected by
    // earlier calls come before it.
    const std::size_t base = positions.size();
    std::uint32_t vertexBuffers = 0, indexBuffers = 0;
    std::uint64_t vertexHeaders = 0, indexHeaders = 0;
    if (!ReadField(image, VertexBufferCountAt, vertexBuffers) ||
        !ReadField(image, IndexBufferCountAt, indexBuffers) ||
        !ReadField(image, VertexHeadersAt, vertexHeaders) || !ReadField(image, IndexHeadersAt, indexHeaders))
        return;

    for (std::uint64_t b = 0; b < vertexBuffers; ++b)
    {
        const std::uint64_t header = vertexHeaders + b * VertexHeaderSize;
        std::uint64_t count = 0, stride = 0, data = 0;
        // A sum that wrapped past 64 bits comes out smaller than its start and is caught by the
        // first test. The loop breaks rather than continues because later records lie even further
        // out, so a huge buffer count in the header cannot keep it running.
        if (header < vertexHeaders || !ReadField(image, header + VertexCountAt, count) ||
            !ReadField(image, header + VertexStrideAt, stride) ||
            !ReadField(image, header + VertexDataAt, data))
            break;
        // Must come before the test below, where count - 1 would wrap for zero.
        if (count == 0) continue;
        // The last position must lie in the image: data + (count - 1) * stride + 12 <= size,
        // in a form that cannot overflow.
        constexpr std::uint64_t PositionSize = sizeof(QRX::Math::Float3);
        // The stride test also rules out a division by zero. In a 100-byte image with data at 40
        // and stride 32, (100 - 40 - 12) / 32 is 1: two positions fit, the last ending at byte 84,
        // and a count of three is skipped.
        if (stride < PositionSize || data > image.size() || image.size() - data < PositionSize ||
            (image.size() - data - PositionSize) / stride < count - 1)
            continue;
        for (std::uint64_t k = 0; k < count; ++k)
        {
            QRX::Math::Float3 p;
            ReadField(image, data + k * stride, p);
            positions.push_back(p);
        }
    }

    const std::size_t firstNew = indices.size();
    for (std::uint64_t b = 0; b < indexBuffers; ++b)
    {
        const std::uint64_t header = indexHeaders + b * IndexHeaderSize;
        std::uint64_t count = 0, data = 0;
        if (header < indexHeaders || !ReadField(image, header + IndexCountAt, count) ||
            !ReadField(image, header + IndexDataAt, data))
            break;
        // Dividing the remaining bytes avoids count * 2, which could overflow.
        if (data > image.size() || (image.size() - data) / sizeof(std::uint16_t) < count) continue;
        // A buffer whose offset indices no longer fit in 16 bits is skipped whole.
        bool fits = true;
        // A separate pass checks first, so a rejected buffer leaves nothing behind in the output.
        // With a base of 65000, index 535 still fits and 536 does not.
        for (std::uint64_t k = 0; k < count && fits; ++k)
        {
            std::uint16_t index = 0;
            ReadField(image, data + k * sizeof index, index);
            fits = base + index <= 0xFFFF;
        }
        if (!fits) continue;
        for (std::uint64_t k = 0; k < count; ++k)
        {
            std::uint16_t index = 0;
            ReadField(image, data + k * sizeof index, index);
            indices.push_back(static_cast<std::uint16_t>(base + index));
        }
    }

    // Starting at firstNew avoids building the triangles of earlier calls again. Groups run
    // through the joined indices of the accepted buffers; one or two left over at the end form no
    // triangle but stay in the list.
    for (std::size_t i = firstNew; i + 3 <= indices.size(); i += 3)
    {
        MeshTriangle triangle;
        bool inside = true;
        for (int c = 0; c < 3; ++c)
        {
            const std::uint16_t index = indices[i + static_cast<std::size_t>(c)];
            if (index >= positions.size())
            {
                inside = false;
                break;
            }
            const auto& p = positions[index];
            triangle[static_cast<std::size_t>(c)] = {p.x, p.y, p.z, 0.0f};
        }
        if (inside) triangles.push_back(triangle);
    }
}
