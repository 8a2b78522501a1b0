// Batched 2D drawing of textured rectangles ("sprites") in screen pixels: HUD
// sprites, text (through SpriteFont) and full-screen quads.
//
//     Toolkit::SpriteBatch batch(device);
//     device.BeginPass({.target = device.BackBuffer()});
//     batch.Begin();                                  // premultiplied alpha, linear clamp
//     batch.Draw(texture, {10, 10});                  // whole texture at (10, 10)
//     batch.Draw(sheet, {100, 50}, &sourceRect, colour, rotation, origin, {2, 2});
//     font.DrawString(batch, "Kills: 3", {20, 20});
//     batch.End();                                    // draws what was queued
//     device.EndPass();
//
// Positions are pixels from the top-left corner of the viewport (SetViewport; by
// default the device's back buffer). Colours are multiplied with the texels; with
// the default blend state they and the textures are premultiplied (the sprite
// fonts and our textures are). Sprites queued between Begin and End are drawn in
// call order (Deferred), sorted by texture (Texture), by layer depth
// (BackToFront: 1 first; FrontToBack: 0 first), or each at once (Immediate).
// Begin/End do not nest; drawing happens inside the caller's pass. Releases its
// resources with the object, which must go before its device.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"

#include <cstdint>
#include <vector>

namespace Toolkit
{
using QRX::Math::Float2;
using QRX::Math::Float4;

inline constexpr Float4 White{1, 1, 1, 1};

enum class SpriteSortMode
{
    Deferred,
    Immediate,
    Texture,
    BackToFront,
    FrontToBack,
};

enum SpriteEffects : std::uint32_t
{
    SpriteEffects_None = 0,
    SpriteEffects_FlipHorizontally = 1,
    SpriteEffects_FlipVertically = 2,
    SpriteEffects_FlipBoth = 3,
};

// One vertex as the sprite shader reads it (also Dear ImGui's vertex layout).
struct SpriteVertex
{
    float x, y;
    float u, v;
    std::uint32_t colour; // RGBA, red in the lowest byte
};
static_assert(sizeof(SpriteVertex) == 20);

class SpriteBatch
{
public:
    static constexpr std::uint32_t MaxBatchSize = 2048; // sprites per draw call

    explicit SpriteBatch(Gfx::Device& device);
    ~SpriteBatch();
    SpriteBatch(const SpriteBatch&) = delete;
    SpriteBatch& operator=(const SpriteBatch&) = delete;

    // Zero ids mean: premultiplied alpha blending, linear clamp sampling, no depth,
    // no culling. `transform` is applied to the pixel positions before projection.
    void Begin(SpriteSortMode sortMode = SpriteSortMode::Deferred, Gfx::BlendStateId blend = {},
               Gfx::SamplerId sampler = {}, Gfx::DepthStencilStateId depth = {},
               Gfx::RasterizerStateId rasterizer = {},
               const QRX::Math::Matrix& transform = QRX::Math::MatrixIdentity());
    void End();

    // `source`: the part of the texture (whole texture when null); `origin`: the
    // point of the source (in texels) placed at `position`, and the centre of rotation.
    void Draw(Gfx::TextureId texture, Float2 position, const Gfx::Rect* source = nullptr,
              Float4 colour = White, float rotation = 0.0f, Float2 origin = {}, Float2 scale = {1, 1},
              SpriteEffects effects = SpriteEffects_None, float layerDepth = 0.0f);
    void Draw(Gfx::TextureId texture, const Gfx::Rect& destination, const Gfx::Rect* source = nullptr,
              Float4 colour = White, float rotation = 0.0f, Float2 origin = {},
              SpriteEffects effects = SpriteEffects_None, float layerDepth = 0.0f);

    // The area that pixel positions refer to; width or height 0 = the back buffer.
    void SetViewport(const Gfx::Viewport& viewport) { m_viewport = viewport; }

    // Sprites queued since Begin (tests).
    std::size_t QueuedCount() const { return m_queue.size(); }

private:
    struct Sprite
    {
        Gfx::TextureId texture;
        float destination[4]; // x, y, width, height (or scale when a position was given)
        float source[4];      // u0, v0, u1, v1
        float origin[2];      // in destination units
        float rotation;
        float depth;
        std::uint32_t colour;
        std::uint32_t effects;
    };

    void Queue(Gfx::TextureId texture, float x, float y, float width, float height, const Gfx::Rect* source,
               Float4 colour, float rotation, Float2 origin, SpriteEffects effects, float layerDepth,
               bool sizeIsScale);
    void Flush();
    void DrawRun(const Sprite* const* sprites, std::size_t count);
    void ApplyStates();

    Gfx::Device& m_device;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertexBuffer{}, m_indexBuffer{}, m_constants{};
    Gfx::BlendStateId m_defaultBlend{};
    Gfx::SamplerId m_defaultSampler{};
    Gfx::DepthStencilStateId m_defaultDepth{};
    Gfx::RasterizerStateId m_defaultRasterizer{};

    bool m_inBegin = false;
    SpriteSortMode m_sortMode = SpriteSortMode::Deferred;
    Gfx::BlendStateId m_blend{};
    Gfx::SamplerId m_sampler{};
    Gfx::DepthStencilStateId m_depth{};
    Gfx::RasterizerStateId m_rasterizer{};
    QRX::Math::Matrix m_transform = QRX::Math::MatrixIdentity();
    Gfx::Viewport m_viewport{};
    std::vector<Sprite> m_queue;
    std::vector<SpriteVertex> m_vertices;
};

// Packs a colour in 0..1 into the vertex's RGBA bytes.
std::uint32_t PackColour(Float4 colour);
} // namespace Toolkit
