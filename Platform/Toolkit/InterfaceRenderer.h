// Draws Dear ImGui's frames through the graphics layer, so that the interface keeps
// the layer's conventions (top-left origin, its state cache, its null back-end for
// tests) and is rebuilt with every other device object after a device loss.
//
//     ImGui::CreateContext();  ... fonts added to ImGui::GetIO().Fonts ...
//     Toolkit::InterfaceRenderer renderer(device);   // bakes the font atlas into a texture
//     ImGui::NewFrame(); ... windows ... ImGui::Render();
//     device.BeginPass({.target = device.BackBuffer()});
//     renderer.RenderDrawData(ImGui::GetDrawData());
//     device.EndPass();
//
// Texture ids in draw commands (ImTextureID) are Gfx::TextureId values; see
// ToTextureId/FromTextureId. The font texture is released with the renderer, which
// must go before its device, and the atlas's texture id is cleared then.
// Main thread only; one renderer per ImGui context.
#pragma once

#include "Platform/Gfx.h"

#include <cstdint>

struct ImDrawData;

namespace Toolkit
{
void* ToTextureId(Gfx::TextureId texture);
Gfx::TextureId FromTextureId(void* id);

class InterfaceRenderer
{
public:
    // vertices and indices: the first buffer sizes; they grow when a frame needs more.
    explicit InterfaceRenderer(Gfx::Device& device, std::uint32_t vertices = 5000, std::uint32_t indices = 10000);
    ~InterfaceRenderer();
    InterfaceRenderer(const InterfaceRenderer&) = delete;
    InterfaceRenderer& operator=(const InterfaceRenderer&) = delete;

    void RenderDrawData(const ImDrawData* drawData);
    Gfx::TextureId FontTexture() const { return m_fontTexture; }

private:
    void Reserve(std::uint32_t vertices, std::uint32_t indices);

    Gfx::Device& m_device;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertexBuffer{}, m_indexBuffer{}, m_constants{};
    std::uint32_t m_vertexCapacity = 0, m_indexCapacity = 0;
    Gfx::TextureId m_fontTexture{};
    Gfx::BlendStateId m_blend{};
    Gfx::SamplerId m_sampler{};
    Gfx::DepthStencilStateId m_depth{};
    Gfx::RasterizerStateId m_rasterizer{};
};
} // namespace Toolkit
