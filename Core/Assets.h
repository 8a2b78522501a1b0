// Access to the installed data files of Tarvoset.
//
//     auto bytes = ReadFile(BinaryPath("Cockpit_VS.cso"));   // "App/Cockpit_VS.cso"
//     auto wave = MediaPath(u"wbank.xwb");                    // u"Media/QRX/wbank.xwb"
//
// Paths are relative to the current folder, which the program sets to its install
// folder at start. BinaryPath falls back to the program file's own folder. ReadFile
// and BinaryPath throw std::runtime_error (or std::filesystem::filesystem_error) with
// the operation and the name; nothing here logs.
//
// The mesh helpers turn mesh data into what the 3D world needs: collision triangles
// from an SDKMESH file image, and copies of the shared source mesh placed by a matrix.
// The function that refills a GPU buffer belongs to the graphics layer.
#pragma once

#include "Platform/Math.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view MediaFolder = "Media/QRX/";
inline constexpr std::string_view ProgramDataFolder = "App/";

// "Media/QRX/" followed by the name.
std::u16string MediaPath(std::u16string_view name);
std::string MediaPath(std::string_view name);

// "App/" + name when that file exists, else the program folder + "/" + name when that
// exists; otherwise throws "BinaryPath file not found:<name>".
std::string BinaryPath(std::string_view name);
// The same search with the program folder given.
std::string FindBinaryPath(std::string_view name, const std::filesystem::path& programFolder);

// The whole file; throws "ReadFile failed on:<path>" when it cannot be opened or read.
std::vector<std::uint8_t> ReadFile(const std::string& path);

// One vertex of a source mesh: position, normal, texture coordinate.
struct MeshVertex
{
    QRX::Math::Float3 position;
    QRX::Math::Float3 normal;
    QRX::Math::Float2 texcoord;
};
static_assert(sizeof(MeshVertex) == 32);

// The source mesh that AppendTransformedMesh copies; the world's cockpit set-up fills
// it before the first copy. Main thread only.
extern std::vector<MeshVertex> SharedSourceVertexList;

// Appends SharedSourceVertexList with every position transformed as a point by
// `transform` (no division by w; normal and texture coordinate copied), and
// `sourceIndices` raised by the vertex count held before. The caller keeps the total
// below 65536 vertices.
void AppendTransformedMesh(std::span<const std::uint16_t> sourceIndices, const QRX::Math::Matrix& transform,
                           std::vector<MeshVertex>& vertices, std::vector<std::uint16_t>& indices);

// A collision triangle: three corners (x, y, z, 0).
using MeshTriangle = std::array<QRX::Math::Float4, 3>;

// Appends the position (first 12 bytes) of every vertex of every vertex buffer of an
// SDKMESH image, then every 16-bit index of every index buffer plus the number of
// positions the vector held before the call (a buffer whose indices would then pass
// 65535 is skipped), then one triangle per
// complete group of three of the indices appended by this call. Reads stay inside the
// image: a buffer that does not fit is skipped, and a triangle naming a position that
// was never collected is left out.
void CollectMeshTriangles(std::span<const std::uint8_t> image, std::vector<QRX::Math::Float3>& positions,
                          std::vector<std::uint16_t>& indices, std::vector<MeshTriangle>& triangles);
