/*
 * Turns the draw lists of an ImGui frame into draw calls on a Gfx::Device. The constructor creates
 * the pipeline objects and uploads the font atlas, so the ImGui context and its fonts must exist
 * by then. For each frame RenderDrawData grows the buffers if needed, merges the lists into them,
 * binds the pipeline once and issues the commands in list order, itself changing only scissor and
 * texture between draws.
 */
#include "Platform/Toolkit/InterfaceRenderer.h"

#include "ToolkitShaders.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <vector>

// The input layout puts position at byte 0, texture coordinate at 8 and four colour bytes at 16,
// which makes 20. Indices are bound as UInt16, so a build with 32-bit ImDrawIdx must stop here.
static_assert(sizeof(ImDrawVert) == 20 && sizeof(ImDrawIdx) == 2, "the sprite shader reads ImGui's vertices");

namespace Toolkit
{
void* ToTextureId(Gfx::TextureId texture)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(texture.id));
}

Gfx::TextureId FromTextureId(void* id)
{
    // A null pointer gives id 0, which RenderDrawData replaces with the font texture.
    return {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(id))};
}

InterfaceRenderer::InterfaceRenderer(Gfx::Device& device, std::uint32_t vertices, std::uint32_t indices)
    : m_device(device)
{
    m_shader = device.CreateShader(
        {.vertexSource = Shaders::Sprite_VS, .fragmentSource = Shaders::Sprite_PS, .label = "interface"});
    Gfx::InputLayoutDesc layout{};
    layout.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float2, .offset = 0};
    layout.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float2, .offset = 8};
    layout.elements[2] = {.location = 2, .format = Gfx::VertexFormat::UByte4Norm, .offset = 16};
    layout.label = "interface";
    m_layout = device.CreateInputLayout(layout);
    m_constants = device.CreateBuffer({.size = 64,
                                       .bindFlags = Gfx::BindConstantBuffer,
                                       .usage = Gfx::Usage::Dynamic,
                                       .label = "interface transform"});
    // ImGui's colours are straight alpha.
    Gfx::BlendDesc blend{};
    // Colour is weighted by source alpha, but alpha itself uses One so that coverage accumulates:
    // 0.5 drawn over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
    blend.target[0] = {.enable = true,
                       .src = Gfx::BlendFactor::SrcAlpha,
                       .dest = Gfx::BlendFactor::InvSrcAlpha,
                       .srcAlpha = Gfx::BlendFactor::One,
                       .destAlpha = Gfx::BlendFactor::InvSrcAlpha};
    m_blend = device.CreateBlendState(blend);
    m_sampler = device.CreateSampler({.maxAnisotropy = 1, .maxLod = 1000.0f});
    m_depth = device.CreateDepthStencilState({});
    // Triangles of either winding must show, and clip rectangles take effect only with the scissor
    // test on.
    m_rasterizer = device.CreateRasterizerState({.cull = Gfx::CullMode::None, .scissorEnable = true});
    Reserve(vertices, indices);

    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // The pixels belong to the atlas and are not freed here. Fonts added later are not in this
    // texture.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const Gfx::SubresourceData initial{pixels, 0};
    m_fontTexture = device.CreateTexture({.width = static_cast<std::uint32_t>(width),
                                          .height = static_cast<std::uint32_t>(height),
                                          .mipLevels = 1,
                                          .format = Gfx::Format::RGBA8_UNorm,
                                          .initialData = &initial,
                                          .label = "interface fonts"});
    io.Fonts->SetTexID(ToTextureId(m_fontTexture));
}

InterfaceRenderer::~InterfaceRenderer()
{
    // The context may be gone before the renderer, and GetIO needs one. Clearing the id keeps the
    // atlas from naming a destroyed texture.
    if (ImGui::GetCurrentContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
    m_device.Destroy(m_fontTexture);
    m_device.Destroy(m_shader);
    m_device.Destroy(m_layout);
    m_device.Destroy(m_vertexBuffer);
    m_device.Destroy(m_indexBuffer);
    m_device.Destroy(m_constants);
    m_device.Destroy(m_blend);
    m_device.Destroy(m_sampler);
    m_device.Destroy(m_depth);
    m_device.Destroy(m_rasterizer);
}

// Capacities count elements, not bytes, and only grow. A larger request grows the capacity by at
// least half: at 5000, a need for 5001 gives 7500 and a need for 9000 gives 9000. The old contents
// are dropped, so this must run before a frame's upload and binding.
void InterfaceRenderer::Reserve(std::uint32_t vertices, std::uint32_t indices)
{
    if (vertices > m_vertexCapacity)
    {
        m_device.Destroy(m_vertexBuffer);
        m_vertexCapacity = std::max(vertices, m_vertexCapacity + m_vertexCapacity / 2);
        m_vertexBuffer = m_device.CreateBuffer({.size = m_vertexCapacity * static_cast<std::uint32_t>(sizeof(ImDrawVert)),
                                                .bindFlags = Gfx::BindVertexBuffer,
                                                .usage = Gfx::Usage::Dynamic,
                                                .label = "interface vertices"});
    }
    if (indices > m_indexCapacity)
    {
        m_device.Destroy(m_indexBuffer);
        m_indexCapacity = std::max(indices, m_indexCapacity + m_indexCapacity / 2);
        m_indexBuffer = m_device.CreateBuffer({.size = m_indexCapacity * static_cast<std::uint32_t>(sizeof(ImDrawIdx)),
                                               .bindFlags = Gfx::BindIndexBuffer,
                                               .usage = Gfx::Usage::Dynamic,
                                               .label = "interface indices"});
    }
}

void InterfaceRenderer::RenderDrawData(const ImDrawData* data)
{
    // Apart from skipping empty frames, this keeps the divisions by w and h below from dividing by
    // zero.
    if (!data || data->TotalVtxCount == 0 || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) return;
    Reserve(static_cast<std::uint32_t>(data->TotalVtxCount), static_cast<std::uint32_t>(data->TotalIdxCount));

    // One upload for the whole frame; each list's draws are offset into it.
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
    vertices.reserve(static_cast<std::size_t>(data->TotalVtxCount));
    indices.reserve(static_cast<std::size_t>(data->TotalIdxCount));
    for (int n = 0; n < data->CmdListsCount; ++n)
    {
        const ImDrawList* list = data->CmdLists[n];
        // Indices are copied unchanged and stay relative to their own list. The base vertex of
        // each draw makes up the difference, so the merged vertices may outnumber what 16 bits can
        // address.
        vertices.insert(vertices.end(), list->VtxBuffer.begin(), list->VtxBuffer.end());
        indices.insert(indices.end(), list->IdxBuffer.begin(), list->IdxBuffer.end());
    }
    m_device.UpdateBuffer(m_vertexBuffer, vertices.data(), static_cast<std::uint32_t>(vertices.size() * sizeof(ImDrawVert)));
    m_device.UpdateBuffer(m_indexBuffer, indices.data(), static_cast<std::uint32_t>(indices.size() * sizeof(ImDrawIdx)));

    const float l = data->DisplayPos.x, t = data->DisplayPos.y;
    const float w = data->DisplaySize.x, h = data->DisplaySize.y;
    // Maps the display rectangle to clip space for row vectors, with y flipped. For l = 100 and w
    // = 800, x = 100 gives 0.25 - 1.25 = -1 and x = 900 gives 2.25 - 1.25 = 1.
    const float transform[16] = {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, 1, 0,
                                 -1.0f - 2.0f * l / w, 1.0f + 2.0f * t / h, 0, 1};
    m_device.UpdateBuffer(m_constants, transform, sizeof transform);
    m_device.SetViewport({0, 0, w * data->FramebufferScale.x, h * data->FramebufferScale.y, 0, 1});
    m_device.SetShader(m_shader);
    m_device.SetInputLayout(m_layout);
    m_device.SetTopology(Gfx::Topology::TriangleList);
    m_device.SetVertexBuffer(0, m_vertexBuffer, sizeof(ImDrawVert));
    m_device.SetIndexBuffer(m_indexBuffer, Gfx::IndexFormat::UInt16);
    m_device.SetConstantBuffer(0, m_constants);
    m_device.SetSampler(0, m_sampler);
    m_device.SetBlendState(m_blend);
    m_device.SetDepthStencilState(m_depth);
    m_device.SetRasterizerState(m_rasterizer);

    const ImVec2 scale = data->FramebufferScale;
    // Where the current list starts in the merged buffers. After a first list of 100 vertices and
    // 150 indices, a command of the second with IdxOffset 30 and VtxOffset 0 draws from index 180
    // with base vertex 100.
    std::uint32_t vertexBase = 0, indexBase = 0;
    for (int n = 0; n < data->CmdListsCount; ++n)
    {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer)
        {
            if (cmd.UserCallback)
            {
                // ImDrawCallback_ResetRenderState is a marker value, not a function, so it must
                // not be called.
                if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
                continue;
            }
            const float x0 = (cmd.ClipRect.x - l) * scale.x, y0 = (cmd.ClipRect.y - t) * scale.y;
            const float x1 = (cmd.ClipRect.z - l) * scale.x, y1 = (cmd.ClipRect.w - t) * scale.y;
            if (x1 <= x0 || y1 <= y0) continue;
            // Rounding outwards keeps partly covered pixels: 10.5 to 20.2 becomes 10 to 21.
            m_device.SetScissor({static_cast<std::int32_t>(std::floor(x0)), static_cast<std::int32_t>(std::floor(y0)),
                                 static_cast<std::int32_t>(std::ceil(x1)), static_cast<std::int32_t>(std::ceil(y1))});
            Gfx::TextureId texture = FromTextureId(cmd.GetTexID());
            m_device.SetTexture(0, texture.id ? texture : m_fontTexture);
            m_device.DrawIndexed(cmd.ElemCount, indexBase + cmd.IdxOffset,
                                 static_cast<std::int32_t>(vertexBase + cmd.VtxOffset));
        }
        vertexBase += static_cast<std::uint32_t>(list->VtxBuffer.Size);
        indexBase += static_cast<std::uint32_t>(list->IdxBuffer.Size);
    }
    // Opens the scissor to the whole back buffer, so the last clip rectangle does not cut later
    // draws.
    m_device.SetScissor({0, 0, static_cast<std::int32_t>(m_device.BackBufferWidth()),
                         static_cast<std::int32_t>(m_device.BackBufferHeight())});
}
} // namespace Toolkit
