// Simple meshes for the 3-D scenes: cube (24 vertices, 36 indices), sphere,
// tetrahedron and custom meshes, in 32-byte vertices (position, normal, texture
// coordinate) with 16-bit indices, drawn with a lit effect.
//
//     auto sphere = Toolkit::GeometricPrimitive::CreateSphere(device, 1.0f, 10, true);
//     effect.SetMatrices(world, view, projection);
//     sphere->Draw(device, states, effect, layout, /*alpha*/ true);
//
// The generators alone (ComputeCube, ...) give the vertex and index lists, for
// callers that build their own buffers. Left-handed meshes have clockwise front
// faces seen from outside, right-handed ones counter-clockwise, as Direct3D keeps
// them; Draw culls counter-clockwise faces.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/LitEffects.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Toolkit
{
struct VertexPositionNormalTexture
{
    QRX::Math::Float3 position;
    QRX::Math::Float3 normal;
    QRX::Math::Float2 textureCoordinate;

    static Gfx::InputLayoutDesc InputLayout()
    {
        Gfx::InputLayoutDesc desc{};
        desc.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
        desc.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float3, .offset = 12};
        desc.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float2, .offset = 24};
        desc.label = "VertexPositionNormalTexture";
        return desc;
    }
};
static_assert(sizeof(VertexPositionNormalTexture) == 32);

using MeshVertices = std::vector<VertexPositionNormalTexture>;
using MeshIndices = std::vector<std::uint16_t>;

void ComputeCube(MeshVertices& vertices, MeshIndices& indices, float size, bool rhcoords);
void ComputeSphere(MeshVertices& vertices, MeshIndices& indices, float diameter, std::uint32_t tessellation,
                   bool rhcoords, bool invertNormals);
void ComputeTetrahedron(MeshVertices& vertices, MeshIndices& indices, float size, bool rhcoords);

class GeometricPrimitive
{
public:
    ~GeometricPrimitive();
    GeometricPrimitive(const GeometricPrimitive&) = delete;
    GeometricPrimitive& operator=(const GeometricPrimitive&) = delete;

    static std::unique_ptr<GeometricPrimitive> CreateCube(Gfx::Device& device, float size = 1, bool rhcoords = true);
    static std::unique_ptr<GeometricPrimitive> CreateSphere(Gfx::Device& device, float diameter = 1,
                                                            std::uint32_t tessellation = 16, bool rhcoords = true,
                                                            bool invertNormals = false);
    static std::unique_ptr<GeometricPrimitive> CreateTetrahedron(Gfx::Device& device, float size = 1,
                                                                 bool rhcoords = true);
    static std::unique_ptr<GeometricPrimitive> CreateCustom(Gfx::Device& device, const MeshVertices& vertices,
                                                            const MeshIndices& indices);

    // The layout of the 32-byte vertices for any lit effect.
    static Gfx::InputLayoutId CreateInputLayout(Gfx::Device& device);

    // Applies the effect, then the custom state, and draws; `alpha` blends
    // (premultiplied) with depth reads only, otherwise opaque with depth writes.
    void Draw(Gfx::Device& context, const CommonStates& states, IEffect& effect, Gfx::InputLayoutId layout,
              bool alpha = false, bool wireframe = false, const std::function<void()>& customState = {}) const;

    std::uint32_t IndexCount() const { return m_indexCount; }

private:
    GeometricPrimitive(Gfx::Device& device, const MeshVertices& vertices, const MeshIndices& indices);
    Gfx::Device& m_device;
    Gfx::BufferId m_vertices{}, m_indices{};
    std::uint32_t m_indexCount = 0;
};
} // namespace Toolkit
