// Our subset of the SDKMESH model file: what the build's media tool writes and the
// model loader (Model.h) and CollectMeshTriangles read.
//
//     Toolkit::SdkMesh mesh = Toolkit::ReadSdkMesh(bytes, "Media/QRX/Gunship.sdkmesh");
//     std::vector<std::uint8_t> bytes = Toolkit::WriteSdkMesh(mesh);
//
// Layout (little-endian, offsets in bytes): a 104-byte header (version 101, header
// size, the counts of vertex buffers at 32, index buffers at 36, meshes at 40 and
// subsets at 44, and the offsets of the vertex-buffer headers at 56, index-buffer
// headers at 64, meshes at 72 and subsets at 80); vertex-buffer headers of 288 bytes
// (vertex count at 0, size at 8, stride at 16, the declaration, data offset at 280);
// index-buffer headers of 32 bytes (count at 0, size at 8, type at 16: 0 = 16-bit,
// data offset at 24); mesh records of 224 bytes (name, vertex buffer at 104, index
// buffer at 168, subset count at 172, bounding-box centre at 180 and extents at 192,
// subset-index offset at 208); subsets of 144 bytes (index start at 112 and count at
// 120, vertex start at 128 and count at 136). Each mesh has its own buffers and one
// subset. Vertices are 32 bytes: position, normal, texture coordinate.
//
// ReadSdkMesh throws std::runtime_error naming the file for a short or inconsistent
// file (a count, offset or size outside the file, another stride or index type, an
// index past its vertices); nothing is read past the image.
#pragma once

#include "Platform/Toolkit/GeometricPrimitive.h"

#include <span>
#include <string>
#include <vector>

namespace Toolkit
{
struct SdkMeshPart
{
    std::string name;
    MeshVertices vertices;
    MeshIndices indices;
    QRX::Math::Float3 boxCentre, boxExtents;
};

struct SdkMesh
{
    std::vector<SdkMeshPart> meshes;
};

std::vector<std::uint8_t> WriteSdkMesh(const SdkMesh& mesh);
SdkMesh ReadSdkMesh(std::span<const std::uint8_t> bytes, const std::string& name);
// The axis-aligned box around the vertices (centre, extents).
void BoundingBoxOf(const MeshVertices& vertices, QRX::Math::Float3& centre, QRX::Math::Float3& extents);
} // namespace Toolkit
