// The back-end side of the graphics layer (Platform/Gfx.h): what a back-end
// translates. The common layer (Gfx.cpp) has already validated every call, filled
// every default and dropped bindings that did not change, so a back-end neither
// checks nor fills anything. Handles are the back-end's own numbers (GL names for
// OpenGL); 0 means none. Private to Platform/.
#pragma once

#include "Platform/Gfx.h"

#include "Platform/SourceLocation.h"

namespace Gfx
{

struct BackendAttachment
{
    std::uint32_t texture; // back-end handle
    TextureType type;
    Format format;
    std::uint32_t samples;
    std::uint32_t mipLevel;
    std::uint32_t slice;
    bool allSlices;
};

struct DrawCall
{
    Topology topology;
    bool indexed;
    IndexFormat indexFormat;
    std::uint32_t indexOffset; // bytes into the index buffer
    std::uint32_t count;
    std::uint32_t instances;
    std::uint32_t first; // first vertex, or first index
    std::int32_t baseVertex;
    std::uint32_t firstInstance;
};

class GfxBackend
{
public:
    virtual ~GfxBackend() = default;

    // Makes the context; throws InitFailed or NoCompatibleDevice.
    virtual DeviceInfo Init(const DeviceDesc& desc) = 0;

    virtual std::uint32_t CreateBuffer(const BufferDesc& desc) = 0;
    virtual void DestroyBuffer(std::uint32_t handle) = 0;
    virtual std::uint32_t CreateTexture(const TextureDesc& desc) = 0;
    virtual void DestroyTexture(std::uint32_t handle) = 0;
    virtual std::uint32_t CreateSampler(const SamplerDesc& desc) = 0;
    virtual void DestroySampler(std::uint32_t handle) = 0;
    // Throws ShaderFailed with the compiler's or linker's log.
    virtual std::uint32_t CreateShader(const ShaderDesc& desc) = 0;
    virtual void DestroyShader(std::uint32_t handle) = 0;
    virtual std::uint32_t CreateInputLayout(const InputLayoutDesc& desc, std::uint32_t elementCount) = 0;
    virtual void DestroyInputLayout(std::uint32_t handle) = 0;
    virtual std::uint32_t CreateRenderTarget(const BackendAttachment* colour, std::uint32_t colourCount,
                                             const BackendAttachment* depth) = 0;
    virtual void DestroyRenderTarget(std::uint32_t handle) = 0;

    virtual void UpdateBuffer(std::uint32_t handle, const BufferDesc& desc, const void* data,
                              std::uint32_t size, std::uint32_t offset) = 0;
    virtual void UpdateTexture(std::uint32_t handle, const TextureDesc& desc, std::uint32_t mipLevel,
                               std::uint32_t slice, const void* data, std::uint32_t rowPitch) = 0;
    virtual void GenerateMips(std::uint32_t handle, const TextureDesc& desc) = 0;
    virtual void ResolveTexture(std::uint32_t dest, std::uint32_t source, const TextureDesc& desc) = 0;
    // A texture over the storage of `source`; `desc` is the view's (its format the
    // view's format). The view goes through DestroyTexture.
    virtual std::uint32_t CreateTextureView(std::uint32_t source, const TextureDesc& desc) = 0;
    // Whether a 2D texture of the format may have that many samples.
    virtual bool SupportsSamples(Format format, std::uint32_t samples) const = 0;
    virtual void ReadPixels(std::uint32_t handle, const TextureDesc& desc,
                            std::vector<std::uint8_t>& out) = 0;

    virtual void BeginPass(std::uint32_t renderTarget, std::uint32_t width, std::uint32_t height,
                           std::uint32_t colourCount, bool hasDepth, const PassDesc& desc) = 0;
    virtual void EndPass() = 0;
    virtual void ClearColour(std::uint32_t index, const std::array<float, 4>& rgba) = 0;
    virtual void ClearDepthStencil(std::uint32_t flags, float depth, std::uint8_t stencil) = 0;

    // Sent before a draw, each only when its value changed since the last draw.
    virtual void ApplyShader(std::uint32_t handle) = 0;
    virtual void ApplyInputLayout(std::uint32_t handle) = 0;
    virtual void ApplyVertexBuffer(std::uint32_t slot, std::uint32_t handle, std::uint32_t stride,
                                   std::uint32_t offset) = 0;
    virtual void ApplyIndexBuffer(std::uint32_t handle) = 0;
    virtual void ApplyConstantBuffer(std::uint32_t slot, std::uint32_t handle) = 0;
    virtual void ApplyTexture(std::uint32_t slot, std::uint32_t handle) = 0;
    virtual void ApplySampler(std::uint32_t slot, std::uint32_t handle) = 0;
    // `id` is the state object's id, for the record only.
    virtual void ApplyBlend(std::uint32_t id, const BlendDesc& desc, const std::array<float, 4>& factor) = 0;
    virtual void ApplyDepthStencil(std::uint32_t id, const DepthStencilDesc& desc,
                                   std::uint8_t stencilRef) = 0;
    virtual void ApplyRasterizer(std::uint32_t id, const RasterizerDesc& desc) = 0;
    virtual void ApplyViewport(const Viewport& viewport) = 0;
    virtual void ApplyScissor(const Rect& rect) = 0;

    virtual void Draw(const DrawCall& call) = 0;
    // Shows the colour texture of `renderTarget` (the back buffer) the right way up.
    virtual void Present(std::uint32_t renderTarget, std::uint32_t width, std::uint32_t height) = 0;
    // Frames presented that the GPU may not have finished (at most MaxFramesInFlight).
    virtual std::uint32_t FramesInFlight() const { return 0; }

    // True once the context has been lost (reset or removed GPU).
    virtual bool ContextLost() { return false; }

    virtual std::vector<std::string>* Recorded() { return nullptr; }
};

// Throws QRX::com_exception with `result` and a message naming the call and cause.
[[noreturn]] void Fail(std::int32_t result, std::string message,
                       QRX::source_location where = QRX::source_location::current());

std::unique_ptr<GfxBackend> MakeGlBackend();
std::unique_ptr<GfxBackend> MakeNullBackend();

} // namespace Gfx
