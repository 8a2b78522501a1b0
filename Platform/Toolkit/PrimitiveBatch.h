// Lines, triangles and quads of any vertex type, gathered and drawn in few calls.
//
//     Toolkit::PrimitiveBatch<Toolkit::VertexPositionColor> lines(device, 6144, 2048);
//     effect.Apply(device);                      // shader and constants
//     device.SetInputLayout(layout);             // CreateInputLayout<VertexPositionColor>
//     lines.Begin();
//     lines.DrawLine(a, b);
//     lines.DrawQuad(a, b, c, d);                // a b c d clockwise: triangles a b c, a c d
//     lines.End();                               // draws what is left
//
// The shader, layout and states bound when a batch is drawn are the caller's; the
// batch binds only its own vertex and index buffers and the topology. A batch is
// drawn when the topology changes, when it is full and at End. Releases its
// buffers with the object, which must go before its device.
#pragma once

#include "Platform/Gfx.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Toolkit
{
class PrimitiveBatchBase
{
public:
    PrimitiveBatchBase(Gfx::Device& device, std::size_t maxIndices, std::size_t maxVertices,
                       std::size_t vertexSize);
    ~PrimitiveBatchBase();
    PrimitiveBatchBase(const PrimitiveBatchBase&) = delete;
    PrimitiveBatchBase& operator=(const PrimitiveBatchBase&) = delete;

    void Begin();
    void End();
    // Draw calls made so far (tests).
    std::uint32_t DrawCalls() const { return m_drawCalls; }

protected:
    // Room for the vertices (and indices, when `indices` is not empty) of one draw;
    // indices are relative to the first of these vertices.
    void Add(Gfx::Topology topology, const void* vertices, std::size_t vertexCount,
             std::span<const std::uint16_t> indices);

private:
    void Flush();

    Gfx::Device& m_device;
    std::size_t m_maxIndices, m_maxVertices, m_vertexSize;
    Gfx::BufferId m_vertexBuffer{}, m_indexBuffer{};
    std::vector<std::uint8_t> m_vertices;
    std::vector<std::uint16_t> m_indices;
    Gfx::Topology m_topology = Gfx::Topology::TriangleList;
    bool m_indexed = false;
    bool m_inBegin = false;
    std::uint32_t m_drawCalls = 0;
};

template <typename TVertex> class PrimitiveBatch : public PrimitiveBatchBase
{
public:
    explicit PrimitiveBatch(Gfx::Device& device, std::size_t maxIndices = 4096 * 3,
                            std::size_t maxVertices = 4096)
        : PrimitiveBatchBase(device, maxIndices, maxVertices, sizeof(TVertex))
    {
    }

    void Draw(Gfx::Topology topology, std::span<const TVertex> vertices)
    {
        Add(topology, vertices.data(), vertices.size(), {});
    }
    void DrawIndexed(Gfx::Topology topology, std::span<const std::uint16_t> indices,
                     std::span<const TVertex> vertices)
    {
        Add(topology, vertices.data(), vertices.size(), indices);
    }
    void DrawLine(const TVertex& a, const TVertex& b)
    {
        const TVertex v[2] = {a, b};
        Add(Gfx::Topology::LineList, v, 2, {});
    }
    void DrawTriangle(const TVertex& a, const TVertex& b, const TVertex& c)
    {
        const TVertex v[3] = {a, b, c};
        Add(Gfx::Topology::TriangleList, v, 3, {});
    }
    void DrawQuad(const TVertex& a, const TVertex& b, const TVertex& c, const TVertex& d)
    {
        static constexpr std::uint16_t quad[6] = {0, 1, 2, 0, 2, 3};
        const TVertex v[4] = {a, b, c, d};
        Add(Gfx::Topology::TriangleList, v, 4, quad);
    }
};
} // namespace Toolkit
