/*
 * Collects draws on the CPU and turns neighbouring compatible ones into a single GPU draw. Add
 * appends vertices as raw bytes and rebases their indices, calling Flush first when the new draw
 * cannot join what is held. Flush uploads the arrays, draws and empties them. The held vertices,
 * m_topology and m_indexed together describe one pending draw. Add works only between Begin and
 * End, and End flushes the remainder.
 */
#include "Platform/Toolkit/PrimitiveBatch.h"

#include <cstring>
#include <stdexcept>

namespace Toolkit
{
PrimitiveBatchBase::PrimitiveBatchBase(Gfx::Device& device, std::size_t maxIndices, std::size_t maxVertices,
                                       std::size_t vertexSize)
    : m_device(device), m_maxIndices(maxIndices), m_maxVertices(maxVertices), m_vertexSize(vertexSize)
{
    // Indices are 16-bit, so 65536 vertices is the most they can address, the last being 65535.
    // Add relies on this bound when it narrows base + i.
    if (maxVertices == 0 || maxVertices > 65536) throw std::invalid_argument("PrimitiveBatch: bad vertex count");
    m_vertexBuffer = device.CreateBuffer({.size = static_cast<std::uint32_t>(maxVertices * vertexSize),
                                          .bindFlags = Gfx::BindVertexBuffer,
                                          .usage = Gfx::Usage::Dynamic,
                                          .label = "primitive vertices"});
    if (maxIndices > 0)
        m_indexBuffer = device.CreateBuffer({.size = static_cast<std::uint32_t>(maxIndices * 2),
                                             .bindFlags = Gfx::BindIndexBuffer,
                                             .usage = Gfx::Usage::Dynamic,
                                             .label = "primitive indices"});
}

PrimitiveBatchBase::~PrimitiveBatchBase()
{
    m_device.Destroy(m_vertexBuffer);
    m_device.Destroy(m_indexBuffer);
}

void PrimitiveBatchBase::Begin()
{
    if (m_inBegin) throw std::logic_error("PrimitiveBatch: Begin without End");
    m_inBegin = true;
}

void PrimitiveBatchBase::End()
{
    if (!m_inBegin) throw std::logic_error("PrimitiveBatch: End without Begin");
    Flush();
    m_inBegin = false;
}

void PrimitiveBatchBase::Add(Gfx::Topology topology, const void* vertices, std::size_t vertexCount,
                             std::span<const std::uint16_t> indices)
{
    if (!m_inBegin) throw std::logic_error("PrimitiveBatch: Draw outside Begin/End");
    const bool indexed = !indices.empty();
    if (vertexCount > m_maxVertices || indices.size() > m_maxIndices)
        throw std::invalid_argument("PrimitiveBatch: too many vertices for one batch");
    // Strips cannot be merged; lists can, while the kind of draw stays the same.
    const bool mergeable = topology == Gfx::Topology::TriangleList || topology == Gfx::Topology::LineList ||
                           topology == Gfx::Topology::PointList;
    const std::size_t held = m_vertices.size() / m_vertexSize;
    // Flush picks one draw call for everything held, so indexed and plain draws cannot share a
    // batch. With room for 4096 vertices and 4094 held, a quad would need 4098 and forces a flush
    // first.
    if (held > 0 && (!mergeable || topology != m_topology || indexed != m_indexed ||
                     held + vertexCount > m_maxVertices || m_indices.size() + indices.size() > m_maxIndices))
        Flush();
    m_topology = topology;
    m_indexed = indexed;
    // Counted again after the possible flush, so a fresh batch starts at 0. With 4 vertices held,
    // quad indices 0 1 2 0 2 3 are stored as 4 5 6 4 6 7.
    const std::size_t base = m_vertices.size() / m_vertexSize;
    const auto* bytes = static_cast<const std::uint8_t*>(vertices);
    m_vertices.insert(m_vertices.end(), bytes, bytes + vertexCount * m_vertexSize);
    for (std::uint16_t i : indices)
    {
        if (i >= vertexCount) throw std::invalid_argument("PrimitiveBatch: index beyond the vertices");
        m_indices.push_back(static_cast<std::uint16_t>(base + i));
    }
    // A strip goes out at once, so the next draw never finds it pending.
    if (!mergeable) Flush();
}

void PrimitiveBatchBase::Flush()
{
    // A Begin/End pair without draws ends here and leaves the draw count alone.
    if (m_vertices.empty()) return;
    m_device.UpdateBuffer(m_vertexBuffer, m_vertices.data(), static_cast<std::uint32_t>(m_vertices.size()));
    m_device.SetVertexBuffer(0, m_vertexBuffer, static_cast<std::uint32_t>(m_vertexSize));
    m_device.SetTopology(m_topology);
    if (m_indexed)
    {
        m_device.UpdateBuffer(m_indexBuffer, m_indices.data(), static_cast<std::uint32_t>(m_indices.size() * 2));
        m_device.SetIndexBuffer(m_indexBuffer, Gfx::IndexFormat::UInt16);
        m_device.DrawIndexed(static_cast<std::uint32_t>(m_indices.size()));
    }
    else
        m_device.Draw(static_cast<std::uint32_t>(m_vertices.size() / m_vertexSize));
    ++m_drawCalls;
    m_vertices.clear();
    m_indices.clear();
}
} // namespace Toolkit
