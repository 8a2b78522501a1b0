/*
 * Queues textured rectangles and draws them as indexed quads, one draw call for each run of
 * sprites that share a texture. Both Draw overloads go through Queue, which resolves sizes, origin
 * and texture coordinates into a Sprite. Flush orders the queue by the sort mode, has ApplyStates
 * bind everything but the texture, and passes runs to DrawRun, which builds the vertices. Flush
 * runs at End, or after each sprite in Immediate mode. States and transform are fixed by Begin,
 * while the viewport is kept from one Begin to the next.
 */
#include "Platform/Toolkit/SpriteBatch.h"

#include "ToolkitShaders.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Toolkit
{
namespace
{
// Clamping first keeps the result within a byte, so out-of-range colours saturate instead of
// wrapping. Halves round up: 0.5 gives 127.5 and becomes 128.
std::uint8_t Byte(float value)
{
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}
} // namespace

// Red goes in the lowest byte, so (1, 0.5, 0, 1) becomes 0xFF0080FF. On a little-endian machine
// the bytes then lie in memory as red, green, blue, alpha, the order the vertex layout reads.
std::uint32_t PackColour(Float4 c)
{
    return static_cast<std::uint32_t>(Byte(c.x)) | (static_cast<std::uint32_t>(Byte(c.y)) << 8) |
           (static_cast<std::uint32_t>(Byte(c.z)) << 16) | (static_cast<std::uint32_t>(Byte(c.w)) << 24);
}

SpriteBatch::SpriteBatch(Gfx::Device& device) : m_device(device)
{
    m_shader = device.CreateShader(
        {.vertexSource = Shaders::Sprite_VS, .fragmentSource = Shaders::Sprite_PS, .label = "sprites"});
    Gfx::InputLayoutDesc layout{};
    // Offsets and formats must follow SpriteVertex: position at 0, texture coordinates at 8 and
    // packed colour at 16, 20 bytes in all.
    layout.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float2, .offset = 0};
    layout.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float2, .offset = 8};
    layout.elements[2] = {.location = 2, .format = Gfx::VertexFormat::UByte4Norm, .offset = 16};
    layout.label = "sprites";
    m_layout = device.CreateInputLayout(layout);
    m_vertexBuffer = device.CreateBuffer({.size = MaxBatchSize * 4 * sizeof(SpriteVertex),
                                          .bindFlags = Gfx::BindVertexBuffer,
                                          .usage = Gfx::Usage::Dynamic,
                                          .label = "sprite vertices"});
    std::vector<std::uint16_t> indices;
    indices.reserve(MaxBatchSize * 6);
    // The indices are the same for every batch, so they are built once and never updated. Sprite 1
    // gets 4 5 6 5 7 6. The largest index is 2047 * 4 + 3 = 8191, well within 16 bits.
    for (std::uint32_t i = 0; i < MaxBatchSize; ++i)
    {
        const auto v = static_cast<std::uint16_t>(i * 4);
        for (std::uint16_t k : {0, 1, 2, 1, 3, 2})
            indices.push_back(static_cast<std::uint16_t>(v + k));
    }
    m_indexBuffer = device.CreateBuffer({.size = static_cast<std::uint32_t>(indices.size() * 2),
                                         .bindFlags = Gfx::BindIndexBuffer,
                                         .usage = Gfx::Usage::Immutable,
                                         .initialData = indices.data(),
                                         .label = "sprite indices"});
    // Room for one 4x4 float matrix, which ApplyStates uploads.
    m_constants = device.CreateBuffer({.size = 64,
                                       .bindFlags = Gfx::BindConstantBuffer,
                                       .usage = Gfx::Usage::Dynamic,
                                       .label = "sprite transform"});
    Gfx::BlendDesc blend{};
    // The source colour is added as it is, because it already contains its alpha: 0.5 at alpha 0.5
    // over a destination of 0.4 gives 0.5 + 0.4 * 0.5 = 0.7.
    blend.target[0] = {.enable = true,
                       .src = Gfx::BlendFactor::One,
                       .dest = Gfx::BlendFactor::InvSrcAlpha,
                       .srcAlpha = Gfx::BlendFactor::One,
                       .destAlpha = Gfx::BlendFactor::InvSrcAlpha};
    m_defaultBlend = device.CreateBlendState(blend);
    m_defaultSampler = device.CreateSampler({.maxAnisotropy = 1, .maxLod = 1000.0f});
    m_defaultDepth = device.CreateDepthStencilState({});
    m_defaultRasterizer = device.CreateRasterizerState({.cull = Gfx::CullMode::None, .scissorEnable = false});
}

// Releases only what the constructor created; states passed to Begin stay with the caller. Sprites
// still queued are not drawn.
SpriteBatch::~SpriteBatch()
{
    m_device.Destroy(m_shader);
    m_device.Destroy(m_layout);
    m_device.Destroy(m_vertexBuffer);
    m_device.Destroy(m_indexBuffer);
    m_device.Destroy(m_constants);
    m_device.Destroy(m_defaultBlend);
    m_device.Destroy(m_defaultSampler);
    m_device.Destroy(m_defaultDepth);
    m_device.Destroy(m_defaultRasterizer);
}

void SpriteBatch::Begin(SpriteSortMode sortMode, Gfx::BlendStateId blend, Gfx::SamplerId sampler,
                        Gfx::DepthStencilStateId depth, Gfx::RasterizerStateId rasterizer,
                        const QRX::Math::Matrix& transform)
{
    if (m_inBegin) throw std::logic_error("SpriteBatch: Begin without End");
    m_inBegin = true;
    m_sortMode = sortMode;
    // The choice is made anew at each Begin, so a state given for one batch does not carry over to
    // the next.
    m_blend = blend.id ? blend : m_defaultBlend;
    m_sampler = sampler.id ? sampler : m_defaultSampler;
    m_depth = depth.id ? depth : m_defaultDepth;
    m_rasterizer = rasterizer.id ? rasterizer : m_defaultRasterizer;
    m_transform = transform;
    m_queue.clear();
}

void SpriteBatch::End()
{
    if (!m_inBegin) throw std::logic_error("SpriteBatch: End without Begin");
    Flush();
    m_inBegin = false;
}

void SpriteBatch::Draw(Gfx::TextureId texture, Float2 position, const Gfx::Rect* source, Float4 colour,
                       float rotation, Float2 origin, Float2 scale, SpriteEffects effects, float layerDepth)
{
    // Here the width and height arguments carry the scale, which the final `true` tells Queue.
    Queue(texture, position.x, position.y, scale.x, scale.y, source, colour, rotation, origin, effects,
          layerDepth, true);
}

void SpriteBatch::Draw(Gfx::TextureId texture, const Gfx::Rect& destination, const Gfx::Rect* source,
                       Float4 colour, float rotation, Float2 origin, SpriteEffects effects, float layerDepth)
{
    Queue(texture, static_cast<float>(destination.left), static_cast<float>(destination.top),
          static_cast<float>(destination.right - destination.left),
          static_cast<float>(destination.bottom - destination.top), source, colour, rotation, origin, effects,
          layerDepth, false);
}

// Reads `source` during the call, so the rectangle may be a temporary. Only the texture's id is
// kept, so outside Immediate mode the texture must live until End has drawn it.
void SpriteBatch::Queue(Gfx::TextureId texture, float x, float y, float width, float height,
                        const Gfx::Rect* source, Float4 colour, float rotation, Float2 origin,
                        SpriteEffects effects, float layerDepth, bool sizeIsScale)
{
    if (!m_inBegin) throw std::logic_error("SpriteBatch: Draw outside Begin/End");
    if (!texture.id) throw std::invalid_argument("SpriteBatch: Draw without a texture");
    const Gfx::TextureDesc& desc = m_device.Describe(texture);
    const auto texW = static_cast<float>(desc.width);
    const auto texH = static_cast<float>(desc.height);
    Gfx::Rect whole{0, 0, static_cast<std::int32_t>(desc.width), static_cast<std::int32_t>(desc.height)};
    const Gfx::Rect& src = source ? *source : whole;
    const auto srcW = static_cast<float>(src.right - src.left);
    const auto srcH = static_cast<float>(src.bottom - src.top);

    Sprite s{};
    s.texture = texture;
    s.destination[0] = x;
    s.destination[1] = y;
    // With a position the size is the source's times the scale, and the origin is in
    // source texels; with a rectangle the origin is scaled into it.
    s.destination[2] = sizeIsScale ? srcW * width : width;
    s.destination[3] = sizeIsScale ? srcH * height : height;
    // Turns the origin into a fraction of the source and then into destination units. For a 64 by
    // 32 source, origin (32, 16) is (0.5, 0.5): at scale 2 it becomes (64, 32), in a 200 by 100
    // rectangle (100, 50). An empty source would divide by zero, so its origin is 0.
    const float ox = srcW != 0 ? origin.x / srcW : 0.0f;
    const float oy = srcH != 0 ? origin.y / srcH : 0.0f;
    s.origin[0] = ox * s.destination[2];
    s.origin[1] = oy * s.destination[3];
    s.source[0] = static_cast<float>(src.left) / texW;
    s.source[1] = static_cast<float>(src.top) / texH;
    s.source[2] = static_cast<float>(src.right) / texW;
    s.source[3] = static_cast<float>(src.bottom) / texH;
    s.rotation = rotation;
    s.depth = layerDepth;
    s.colour = PackColour(colour);
    s.effects = effects;
    m_queue.push_back(s);
    if (m_sortMode == SpriteSortMode::Immediate) Flush();
}

// Runs at each flush, so queued sprites use the viewport set by then, not the one at their Draw
// call. It only shapes the projection; the device's own viewport is not touched.
void SpriteBatch::ApplyStates()
{
    float width = m_viewport.width, height = m_viewport.height;
    float left = m_viewport.x, top = m_viewport.y;
    if (width <= 0 || height <= 0)
    {
        left = top = 0;
        width = static_cast<float>(m_device.BackBufferWidth());
        height = static_cast<float>(m_device.BackBufferHeight());
    }
    // Pixels to clip space (y down on screen, clip y up), after the caller's transform.
    const QRX::Math::Matrix toClip{{{2.0f / width, 0, 0, 0},
                                    {0, -2.0f / height, 0, 0},
                                    {0, 0, 1, 0},
                                    {-1.0f - 2.0f * left / width, 1.0f + 2.0f * top / height, 0, 1}}};
    const QRX::Math::Matrix m = QRX::Math::MatrixMultiply(m_transform, toClip);
    m_device.UpdateBuffer(m_constants, &m, sizeof m);
    m_device.SetShader(m_shader);
    m_device.SetInputLayout(m_layout);
    m_device.SetTopology(Gfx::Topology::TriangleList);
    m_device.SetVertexBuffer(0, m_vertexBuffer, sizeof(SpriteVertex));
    m_device.SetIndexBuffer(m_indexBuffer, Gfx::IndexFormat::UInt16);
    m_device.SetConstantBuffer(0, m_constants);
    m_device.SetSampler(0, m_sampler);
    m_device.SetBlendState(m_blend);
    m_device.SetDepthStencilState(m_depth);
    m_device.SetRasterizerState(m_rasterizer);
}

void SpriteBatch::Flush()
{
    if (m_queue.empty()) return;
    // Sorts pointers rather than the sprites themselves. They point into m_queue, which must stay
    // unchanged until the last run is drawn and is therefore cleared at the end.
    std::vector<const Sprite*> order;
    order.reserve(m_queue.size());
    for (const Sprite& s : m_queue)
        order.push_back(&s);
    switch (m_sortMode)
    {
    case SpriteSortMode::Texture:
        // The sorts are stable, so sprites with equal keys keep their call order and overlap as
        // the caller drew them.
        std::stable_sort(order.begin(), order.end(),
                         [](const Sprite* a, const Sprite* b) { return a->texture.id < b->texture.id; });
        break;
    case SpriteSortMode::BackToFront:
        std::stable_sort(order.begin(), order.end(),
                         [](const Sprite* a, const Sprite* b) { return a->depth > b->depth; });
        break;
    case SpriteSortMode::FrontToBack:
        std::stable_sort(order.begin(), order.end(),
                         [](const Sprite* a, const Sprite* b) { return a->depth < b->depth; });
        break;
    default:
        break;
    }
    ApplyStates();
    std::size_t start = 0;
    // Goes one step past the end to close the last run, testing for the end before order[i] is
    // read. Textures A A B give runs of 2 and 1; 5000 sprites with one texture give 2048, 2048 and
    // 904.
    for (std::size_t i = 1; i <= order.size(); ++i)
        if (i == order.size() || order[i]->texture != order[start]->texture || i - start == MaxBatchSize)
        {
            DrawRun(order.data() + start, i - start);
            start = i;
        }
    m_queue.clear();
}

// Expects 1 to MaxBatchSize sprites with the same texture, and the states already bound by
// ApplyStates. Its vertices start at the front of the buffer, where the fixed indices expect them.
void SpriteBatch::DrawRun(const Sprite* const* sprites, std::size_t count)
{
    m_vertices.clear();
    for (std::size_t n = 0; n < count; ++n)
    {
        const Sprite& s = *sprites[n];
        const float c = std::cos(s.rotation), sn = std::sin(s.rotation);
        float u0 = s.source[0], v0 = s.source[1], u1 = s.source[2], v1 = s.source[3];
        // Flipping swaps texture coordinates only, so the sprite's place, origin and rotation are
        // unaffected.
        if (s.effects & SpriteEffects_FlipHorizontally) std::swap(u0, u1);
        if (s.effects & SpriteEffects_FlipVertically) std::swap(v0, v1);
        // Top left, top right, bottom left, bottom right: the order the constructor's index
        // pattern 0 1 2, 1 3 2 relies on.
        const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (const auto& k : corners)
        {
            // Corners are measured from the origin, then rotated and moved, so the origin itself
            // lands on the destination point. The angle is in radians and turns clockwise on
            // screen, as y points down: at a quarter turn, (10, 0) becomes (0, 10), below the
            // origin.
            const float lx = k[0] * s.destination[2] - s.origin[0];
            const float ly = k[1] * s.destination[3] - s.origin[1];
            m_vertices.push_back({s.destination[0] + lx * c - ly * sn, s.destination[1] + lx * sn + ly * c,
                                  k[0] == 0 ? u0 : u1, k[1] == 0 ? v0 : v1, s.colour});
        }
    }
    m_device.UpdateBuffer(m_vertexBuffer, m_vertices.data(),
                          static_cast<std::uint32_t>(m_vertices.size() * sizeof(SpriteVertex)));
    m_device.SetTexture(0, sprites[0]->texture);
    m_device.DrawIndexed(static_cast<std::uint32_t>(count * 6));
}
} // namespace Toolkit
