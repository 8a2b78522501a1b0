// The mesh files of the GPU tests: one vertex buffer (position, normal, texture
// coordinate), one index buffer and a list of subsets, each drawn with its own
// primitive type and material colours. Written at build time by MeshGen, read by
// MOXEN at device creation.
//
// Layout, little-endian, no padding:
//   MeshFileHeader
//   MeshMaterial[materialCount]
//   MeshSubset[subsetCount]
//   MeshVertex[vertexCount]
//   uint16 or uint32 indices [indexCount] (indexBits 16 or 32)
// The reader checks sizes and bounds and refuses anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace MeshFile
{

inline constexpr char Magic[4] = {'Q', 'M', 'S', 'H'};
inline constexpr std::uint32_t Version = 1;

struct MeshFileHeader
{
    char magic[4];
    std::uint32_t version;
    std::uint32_t vertexStride; // sizeof(MeshVertex)
    std::uint32_t vertexCount;
    std::uint32_t indexCount;
    std::uint32_t indexBits;
    std::uint32_t subsetCount;
    std::uint32_t materialCount;
};
static_assert(sizeof(MeshFileHeader) == 32);

struct MeshVertex
{
    float position[3];
    float normal[3];
    float texcoord[2];
};
static_assert(sizeof(MeshVertex) == 32);

struct MeshMaterial
{
    float diffuse[4];
    float specular[4];
};
static_assert(sizeof(MeshMaterial) == 32);

// primitiveType: 0 triangle list, 1 triangle strip, 2 line list, 3 line strip,
// 4 point list, 5-8 the adjacency forms; anything else draws as a triangle list.
struct MeshSubset
{
    std::uint32_t primitiveType;
    std::uint32_t indexStart;
    std::uint32_t indexCount;
    std::uint32_t vertexStart; // added to every index of the subset
    std::uint32_t material;
};
static_assert(sizeof(MeshSubset) == 20);

struct Mesh
{
    std::vector<MeshMaterial> materials;
    std::vector<MeshSubset> subsets;
    std::vector<MeshVertex> vertices;
    std::vector<std::uint32_t> indices; // widened on load; `wideIndices` tells the stored size
    bool wideIndices = false;
};

// Writes through a temporary file and a rename. Returns false with `error` set.
bool WriteMesh(const std::filesystem::path& path, const Mesh& mesh, std::string& error);
// Returns false with `error` set when the file is missing, short, or inconsistent.
bool ReadMesh(const std::filesystem::path& path, Mesh& mesh, std::string& error);
// The same for the file's bytes; `error` then carries no file name.
bool ParseMesh(const std::string& bytes, Mesh& mesh, std::string& error);

} // namespace MeshFile
