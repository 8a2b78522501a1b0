// The graphics layer: a Direct3D-11-shaped interface over OpenGL 4.5 core, used by
// MOXEN, the GPU test stand-ins and (later) Tarvoset's own rendering.
//
//     Gfx::DeviceDesc dd;                       // zeroed fields mean the defaults
//     dd.width = 1280; dd.height = 720;
//     auto device = Gfx::CreateDevice(dd);      // window or off-screen, see DeviceDesc
//     Gfx::BufferId vb = device->CreateBuffer({.size = n, .bindFlags = Gfx::BindVertexBuffer,
//                                               .usage = Gfx::Usage::Immutable, .initialData = p});
//     device->BeginPass({.target = device->BackBuffer()});
//     device->ClearColour(0, rgba);
//     device->SetShader(shader); device->SetInputLayout(layout);
//     device->SetVertexBuffer(0, vb, 32); device->Draw(3);
//     device->EndPass();
//     device->Present();
//
// Conventions (as Direct3D has them, so ported code and data keep their meaning):
// - Resources are named by small typed ids (0 = none/invalid), made from ...Desc
//   structs in which a zeroed field means its default. State objects (blend,
//   depth-stencil, rasteriser, sampler) are immutable and applied as a whole; equal
//   descs give the same id, as Direct3D hands back the same object. Id 0 of a state
//   object is the state of a zeroed desc.
// - Origin top-left: texel row 0 is the top of an image, texture coordinate v = 0 is
//   the top, viewport and scissor y count down from the top, clip-space y = +1 is the
//   top and depth runs 0 to 1. Present() shows the back buffer the right way up.
// - Front faces are clockwise on screen unless the rasteriser says otherwise.
// - Shaders are GLSL 4.50 with explicit `layout(location=)` inputs and
//   `layout(binding=)` resources. Constant buffer slot N is uniform block binding N
//   for every stage; texture and sampler slot N are texture unit N. Matrices are
//   stored row-major and multiply row vectors, so shaders declare their blocks
//   `layout(std140, row_major)` and write `v * M`.
// - Binding calls record state; a draw sends the bound state to the back-end, and
//   only what changed since the last draw reaches it. The OpenGL back-end keeps its
//   own cache and issues a GL call only when a GL value changes.
// - Failures throw QRX::com_exception with one of the Gfx::Result codes and a text
//   naming the call and the cause. Misuse (unknown ids, draws outside a pass, bad
//   descs) throws as well; GL error checks run only in debug builds.
//
// Back-ends: OpenGL (SDL2 context in a window, or SDL's off-screen EGL driver when
// there is no display) and Null (draws nothing, records each back-end call as a line
// of text for tests). Not thread-safe: one device per thread that owns the context.
#pragma once

#include "Platform/ComException.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Gfx
{

// Result codes carried by QRX::com_exception: the common ones of Core/ComException.h
// and this layer's own (customer bit set, so never mistaken for a system code).
namespace Result
{
inline constexpr QRX::Result InvalidArgument = QRX::ResultInvalidArgument;
inline constexpr QRX::Result Unsupported = QRX::ResultUnsupported;
inline constexpr std::int32_t InvalidCall = static_cast<std::int32_t>(0xA0470002u);
inline constexpr std::int32_t InitFailed = static_cast<std::int32_t>(0xA0470004u);
inline constexpr std::int32_t NoCompatibleDevice = static_cast<std::int32_t>(0xA0470005u);
inline constexpr std::int32_t ShaderFailed = static_cast<std::int32_t>(0xA0470006u);
inline constexpr std::int32_t DeviceError = static_cast<std::int32_t>(0xA0470007u);
} // namespace Result

struct BufferId
{
    std::uint32_t id;
    bool operator==(const BufferId&) const = default;
};
struct TextureId
{
    std::uint32_t id;
    bool operator==(const TextureId&) const = default;
};
struct SamplerId
{
    std::uint32_t id;
    bool operator==(const SamplerId&) const = default;
};
struct ShaderId
{
    std::uint32_t id;
    bool operator==(const ShaderId&) const = default;
};
struct InputLayoutId
{
    std::uint32_t id;
    bool operator==(const InputLayoutId&) const = default;
};
struct BlendStateId
{
    std::uint32_t id;
    bool operator==(const BlendStateId&) const = default;
};
struct DepthStencilStateId
{
    std::uint32_t id;
    bool operator==(const DepthStencilStateId&) const = default;
};
struct RasterizerStateId
{
    std::uint32_t id;
    bool operator==(const RasterizerStateId&) const = default;
};
struct RenderTargetId
{
    std::uint32_t id;
    bool operator==(const RenderTargetId&) const = default;
};

inline constexpr std::uint32_t MaxVertexBuffers = 8;
inline constexpr std::uint32_t MaxVertexAttributes = 16;
inline constexpr std::uint32_t MaxConstantBuffers = 14;
inline constexpr std::uint32_t MaxTextureSlots = 16;
inline constexpr std::uint32_t MaxColourTargets = 4;

enum class Backend : std::uint8_t
{
    OpenGL = 0,
    Null
};

enum BindFlags : std::uint32_t
{
    BindVertexBuffer = 1u << 0,
    BindIndexBuffer = 1u << 1,
    BindConstantBuffer = 1u << 2,
    BindShaderResource = 1u << 3,
    BindRenderTarget = 1u << 4,
    BindDepthStencil = 1u << 5,
};

// Default: GPU memory updated now and then (UpdateBuffer/UpdateTexture).
// Immutable: contents given at creation, never changed. Dynamic: rewritten often
// (each UpdateBuffer gives the buffer fresh storage, as a discarding map does).
enum class Usage : std::uint8_t
{
    Default = 0,
    Immutable,
    Dynamic
};

enum class Format : std::uint8_t
{
    Unknown = 0,
    RGBA8_UNorm,
    RGBA8_UNorm_sRGB,
    R8_UNorm,
    RG8_UNorm,
    R16_Float,
    RG16_Float,
    RGBA16_Float,
    R32_Float,
    RG32_Float,
    RGBA32_Float,
    R11G11B10_Float,
    D16_UNorm,
    D24_UNorm_S8_UInt,
    D32_Float,
};
bool IsDepthFormat(Format format);
// Bytes per texel; 0 for Unknown.
std::uint32_t FormatSize(Format format);
const char* FormatName(Format format);

struct BufferDesc
{
    std::uint32_t size{};      // bytes; constant buffers a multiple of 16
    std::uint32_t bindFlags{}; // exactly one of vertex, index or constant buffer
    Usage usage{};
    const void* initialData{}; // size bytes, or null (required when Immutable)
    const char* label{};
};

enum class TextureType : std::uint8_t
{
    Texture2D = 0,
    Texture2DArray,
    TextureCube
};

// Initial contents of one subresource (mip level of one slice).
struct SubresourceData
{
    const void* data{};
    std::uint32_t rowPitch{}; // bytes between rows; 0 = tightly packed
};

struct TextureDesc
{
    TextureType type{};
    std::uint32_t width{};
    std::uint32_t height{};      // 0 = width for cube maps
    std::uint32_t arraySize{};   // 0 = 1 (6 for a cube, which must have 6)
    std::uint32_t mipLevels{};   // 0 = the full chain
    Format format{};             // Unknown = RGBA8_UNorm
    std::uint32_t sampleCount{}; // 0 = 1; more needs a 2D texture with one level
    std::uint32_t bindFlags{};   // 0 = BindShaderResource
    bool generateMips{};         // allows GenerateMips (needs render target + shader resource)
    // Slice-major, then mip: [slice * mipLevels + mip]; null = undefined contents.
    const SubresourceData* initialData{};
    const char* label{};
};

enum class Filter : std::uint8_t
{
    Linear = 0,
    Point,
    LinearMipPoint,
    Anisotropic
};
enum class AddressMode : std::uint8_t
{
    Clamp = 0,
    Wrap,
    Mirror,
    Border
};
enum class CompareFunc : std::uint8_t
{
    Default = 0,
    Never,
    Less,
    Equal,
    LessEqual,
    Greater,
    NotEqual,
    GreaterEqual,
    Always,
};

struct SamplerDesc
{
    Filter filter{};
    AddressMode addressU{}, addressV{}, addressW{};
    std::uint32_t maxAnisotropy{}; // 0 = 1, or 16 with Filter::Anisotropic
    CompareFunc compare{};         // Default = no comparison (a shadow sampler otherwise)
    float mipLodBias{};
    float minLod{};
    float maxLod{}; // 0 = no limit
    std::array<float, 4> borderColour{};

    bool operator==(const SamplerDesc&) const = default;
};

enum class BlendFactor : std::uint8_t
{
    Default = 0, // One as a source factor, Zero as a destination factor
    Zero,
    One,
    SrcColour,
    InvSrcColour,
    SrcAlpha,
    InvSrcAlpha,
    DestAlpha,
    InvDestAlpha,
    DestColour,
    InvDestColour,
    SrcAlphaSat,
    Constant, // the factor given to SetBlendState
    InvConstant,
};
enum class BlendOp : std::uint8_t
{
    Add = 0,
    Subtract,
    RevSubtract,
    Min,
    Max
};

enum ColourWrite : std::uint8_t
{
    ColourWriteDefault = 0, // all four channels
    ColourWriteRed = 1,
    ColourWriteGreen = 2,
    ColourWriteBlue = 4,
    ColourWriteAlpha = 8,
    ColourWriteAll = 15,
    ColourWriteNone = 16, // nothing (0 already means "all")
};

struct TargetBlendDesc
{
    bool enable{};
    BlendFactor src{}, dest{};
    BlendOp op{};
    BlendFactor srcAlpha{}, destAlpha{};
    BlendOp opAlpha{};
    std::uint8_t writeMask{}; // ColourWrite bits

    bool operator==(const TargetBlendDesc&) const = default;
};

struct BlendDesc
{
    bool alphaToCoverage{};
    bool independentBlend{}; // false: target[0] applies to every target
    std::array<TargetBlendDesc, MaxColourTargets> target{};

    bool operator==(const BlendDesc&) const = default;
};

enum class StencilOp : std::uint8_t
{
    Keep = 0,
    Zero,
    Replace,
    IncrSat,
    DecrSat,
    Invert,
    Incr,
    Decr
};
struct StencilFaceDesc
{
    StencilOp fail{}, depthFail{}, pass{};
    CompareFunc func{}; // Default = Always

    bool operator==(const StencilFaceDesc&) const = default;
};

// Unlike Direct3D's default, a zeroed desc tests nothing and writes no depth.
struct DepthStencilDesc
{
    bool depthEnable{};
    bool depthWrite{};
    CompareFunc depthFunc{}; // Default = Less
    bool stencilEnable{};
    std::uint8_t stencilReadMask{};  // 0 = 0xFF
    std::uint8_t stencilWriteMask{}; // 0 = 0xFF
    StencilFaceDesc front{}, back{};

    bool operator==(const DepthStencilDesc&) const = default;
};

enum class FillMode : std::uint8_t
{
    Solid = 0,
    Wireframe
};
enum class CullMode : std::uint8_t
{
    Back = 0,
    None,
    Front
};

struct RasterizerDesc
{
    FillMode fill{};
    CullMode cull{};
    bool frontCounterClockwise{};
    std::int32_t depthBias{};
    float depthBiasClamp{};
    float slopeScaledDepthBias{};
    bool depthClipDisable{}; // zero keeps depth clipping on, as Direct3D does by default
    bool scissorEnable{};
    bool multisampleDisable{};

    bool operator==(const RasterizerDesc&) const = default;
};

struct ShaderDesc
{
    const char* vertexSource{};   // required
    const char* geometrySource{}; // optional
    const char* fragmentSource{}; // optional (depth-only passes)
    const char* label{};
};

enum class VertexFormat : std::uint8_t
{
    Invalid = 0, // ends the element list
    Float1,
    Float2,
    Float3,
    Float4,
    UByte4,
    UByte4Norm,
    Short2Norm,
    Short4Norm,
    Half2,
    Half4,
    UInt1,
    Int1,
};

struct InputElementDesc
{
    std::uint32_t location{}; // the shader's layout(location = N)
    VertexFormat format{};
    std::uint32_t bufferSlot{};
    std::uint32_t offset{};   // bytes from the start of the vertex
    bool perInstance{};       // all elements of one slot step the same way
    std::uint32_t stepRate{}; // instances per element step; 0 = 1
};

struct InputLayoutDesc
{
    std::array<InputElementDesc, MaxVertexAttributes> elements{}; // up to the first Invalid
    const char* label{};
};

// One image a render target draws into: a mip level of one slice, or of every
// slice at once (a geometry shader picks the slice with gl_Layer).
struct AttachmentDesc
{
    TextureId texture{};
    std::uint32_t mipLevel{};
    std::uint32_t slice{};
    bool allSlices{};
};

struct RenderTargetDesc
{
    std::array<AttachmentDesc, MaxColourTargets> colour{}; // up to the first empty one
    AttachmentDesc depthStencil{};
    const char* label{};
};

enum class LoadAction : std::uint8_t
{
    Load = 0,
    Clear,
    DontCare
};

struct PassDesc
{
    RenderTargetId target{}; // required; BackBuffer() for the swap chain
    std::array<LoadAction, MaxColourTargets> colourLoad{};
    std::array<std::array<float, 4>, MaxColourTargets> clearColour{};
    LoadAction depthLoad{};
    float clearDepth{};
    std::uint8_t clearStencil{};
};

enum class Topology : std::uint8_t
{
    TriangleList = 0,
    TriangleStrip,
    LineList,
    LineStrip,
    PointList,
    TriangleListAdj,
    TriangleStripAdj,
    LineListAdj,
    LineStripAdj,
};

enum class IndexFormat : std::uint8_t
{
    UInt16 = 0,
    UInt32
};

struct Viewport
{
    float x{}, y{}, width{}, height{};
    float minDepth{}, maxDepth{};

    bool operator==(const Viewport&) const = default;
};

struct Rect
{
    std::int32_t left{}, top{}, right{}, bottom{};

    bool operator==(const Rect&) const = default;
};

enum ClearFlags : std::uint32_t
{
    ClearDepth = 1,
    ClearStencil = 2
};

struct DeviceDesc
{
    Backend backend{};
    std::uint32_t width{};  // back buffer; 0 = 1280
    std::uint32_t height{}; // 0 = 720
    const char* title{};    // window title; null = "QRX"
    bool headless{};        // never show a window, even where a display exists
    bool vsync{};
    Format depthFormat{}; // back buffer's depth; Unknown = D24_UNorm_S8_UInt
    // An SDL_Window* made with SDL_WINDOW_OPENGL by the window layer, which keeps
    // owning it; null = the device makes its own window (hidden when headless or
    // when there is no display).
    void* sdlWindow{};
    // The adapter to draw on: a DRM device file ("/dev/dri/card1") or
    // SoftwareAdapterNode; null = the system's default. Honoured off-screen only,
    // where EGL can choose the device (DeviceInfo::adapterHonoured tells).
    const char* adapterNode{};
    // Null back-end only: the most samples its textures may have; 0 = 4.
    std::uint32_t maxSamples{};
};

inline constexpr const char* SoftwareAdapterNode = "software";

struct DeviceInfo
{
    std::string api;      // "OpenGL 4.5"
    std::string renderer; // GL_RENDERER ("llvmpipe (LLVM 15.0.6, 256 bits)")
    std::string vendor;
    std::string version;
    std::string videoDriver; // SDL's video driver ("x11", "offscreen"); empty for Null
    bool software = false;   // a CPU rasteriser (llvmpipe, softpipe, swrast)
    bool adapterHonoured = false; // DeviceDesc::adapterNode is the device drawing
    std::uint32_t maxSamples = 1;
};

class GfxBackend;

class Device
{
public:
    explicit Device(std::unique_ptr<GfxBackend> backend, const DeviceDesc& desc);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const DeviceInfo& Info() const { return m_info; }

    BufferId CreateBuffer(const BufferDesc& desc);
    TextureId CreateTexture(const TextureDesc& desc);
    SamplerId CreateSampler(const SamplerDesc& desc);
    ShaderId CreateShader(const ShaderDesc& desc);
    InputLayoutId CreateInputLayout(const InputLayoutDesc& desc);
    BlendStateId CreateBlendState(const BlendDesc& desc);
    DepthStencilStateId CreateDepthStencilState(const DepthStencilDesc& desc);
    RasterizerStateId CreateRasterizerState(const RasterizerDesc& desc);
    RenderTargetId CreateRenderTarget(const RenderTargetDesc& desc);

    // Destroying id 0 does nothing; a resource still bound is unbound first.
    void Destroy(BufferId id);
    void Destroy(TextureId id);
    void Destroy(SamplerId id);
    void Destroy(ShaderId id);
    void Destroy(InputLayoutId id);
    void Destroy(BlendStateId id);
    void Destroy(DepthStencilStateId id);
    void Destroy(RasterizerStateId id);
    void Destroy(RenderTargetId id);

    // The descs as filled with defaults at creation.
    const BufferDesc& Describe(BufferId id) const;
    const TextureDesc& Describe(TextureId id) const;

    void UpdateBuffer(BufferId id, const void* data, std::uint32_t size, std::uint32_t offset = 0);
    void UpdateTexture(TextureId id, std::uint32_t mipLevel, std::uint32_t slice, const void* data,
                       std::uint32_t rowPitch = 0);
    void GenerateMips(TextureId id);
    // Multisampled source into a single-sampled destination of the same size and format.
    void ResolveTexture(TextureId dest, TextureId source);
    // A second texture over the storage of `source`, read and drawn as `format`: the
    // RGBA8 UNorm and sRGB formats view each other (Direct3D's typeless texture with
    // typed views). Drawing into an sRGB view encodes; resolving or reading the
    // UNorm texture gives the stored bytes. Destroyed like any texture; the storage
    // lives until the texture and all its views are gone.
    TextureId CreateTextureView(TextureId source, Format format, const char* label = nullptr);
    // Whether a 2D texture of `format` may have `samples` samples on this device (the
    // per-format query behind CheckMultisampleQualityLevels).
    bool SupportsSampleCount(Format format, std::uint32_t samples) const;
    // Copies mip 0 of slice 0 (RGBA8 formats) into `out`, rows top first, 4 bytes a texel.
    void ReadPixels(TextureId id, std::vector<std::uint8_t>& out);

    // The swap chain: the back buffer's colour and depth textures and the render
    // target over both.
    RenderTargetId BackBuffer() const { return m_backBuffer; }
    TextureId BackBufferColour() const { return m_backColour; }
    TextureId BackBufferDepth() const { return m_backDepth; }
    std::uint32_t BackBufferWidth() const { return m_width; }
    std::uint32_t BackBufferHeight() const { return m_height; }
    Format BackBufferFormat() const { return Format::RGBA8_UNorm; }
    // New back-buffer size (after a window resize); outside a pass.
    void ResizeBackBuffer(std::uint32_t width, std::uint32_t height);

    // Starts drawing into desc.target: sets the viewport and scissor to the whole
    // target and runs the load actions. Passes do not nest.
    void BeginPass(const PassDesc& desc);
    void EndPass();
    // Clears ignore the viewport, scissor and write masks, as Direct3D's do.
    void ClearColour(std::uint32_t index, const std::array<float, 4>& rgba);
    void ClearDepthStencil(std::uint32_t flags, float depth, std::uint8_t stencil = 0);

    void SetShader(ShaderId id);
    void SetInputLayout(InputLayoutId id);
    void SetTopology(Topology topology);
    void SetVertexBuffer(std::uint32_t slot, BufferId id, std::uint32_t stride, std::uint32_t offset = 0);
    void SetIndexBuffer(BufferId id, IndexFormat format, std::uint32_t offset = 0);
    void SetConstantBuffer(std::uint32_t slot, BufferId id);
    void SetTexture(std::uint32_t slot, TextureId id);
    void SetSampler(std::uint32_t slot, SamplerId id);
    void SetBlendState(BlendStateId id, const std::array<float, 4>& factor = {1, 1, 1, 1});
    void SetDepthStencilState(DepthStencilStateId id, std::uint8_t stencilRef = 0);
    void SetRasterizerState(RasterizerStateId id);
    void SetViewport(const Viewport& viewport);
    void SetScissor(const Rect& rect);

    void Draw(std::uint32_t vertexCount, std::uint32_t startVertex = 0);
    void DrawIndexed(std::uint32_t indexCount, std::uint32_t startIndex = 0, std::int32_t baseVertex = 0);
    void DrawInstanced(std::uint32_t vertexCount, std::uint32_t instanceCount, std::uint32_t startVertex = 0,
                       std::uint32_t startInstance = 0);
    void DrawIndexedInstanced(std::uint32_t indexCount, std::uint32_t instanceCount,
                              std::uint32_t startIndex = 0, std::int32_t baseVertex = 0,
                              std::uint32_t startInstance = 0);

    // Shows the back buffer (outside a pass). With its own window the device also
    // takes and drops the window's pending events: nothing steers a measuring run.
    // Waits while more than MaxFramesInFlight presented frames are not yet drawn.
    void Present();
    static constexpr std::uint32_t MaxFramesInFlight = 3;
    std::uint32_t FramesInFlight() const;

    // A lost context (a GPU reset or removal): every resource of this device is gone
    // and the owner must make a new device. ForceDeviceLoss makes the device report a
    // loss from now on, so the recovery path runs without a failing GPU (tests).
    bool DeviceLost() const;
    void ForceDeviceLoss() { m_lossForced = true; }
    // Resources and state objects alive on this device, the back buffer's included.
    std::uint32_t LiveResourceCount() const;

    // Null back-end only: one line per back-end call, in order; empty otherwise.
    const std::vector<std::string>& RecordedCalls() const;
    void ClearRecordedCalls();

private:
    struct Pools;
    struct Bound;
    void Flush();
    void DrawCommon(bool indexed, std::uint32_t count, std::uint32_t instances, std::uint32_t first,
                    std::int32_t baseVertex, std::uint32_t firstInstance);
    void MakeBackBuffer();
    void RequirePass(const char* call) const;
    void RequireNoPass(const char* call) const;

    std::unique_ptr<GfxBackend> m_backend;
    std::unique_ptr<Pools> m_pools;
    std::unique_ptr<Bound> m_bound;
    DeviceInfo m_info;
    std::uint32_t m_width = 0, m_height = 0;
    Format m_depthFormat = Format::Unknown;
    RenderTargetId m_backBuffer{};
    TextureId m_backColour{}, m_backDepth{};
    bool m_lossForced = false;
};

// Makes a device with the back-end that desc.backend names. Throws
// QRX::com_exception: InitFailed (no video or GL context), NoCompatibleDevice
// (OpenGL below 4.5 core).
std::unique_ptr<Device> CreateDevice(const DeviceDesc& desc);

// Renderer of this machine's default GL context and the first display's current
// mode, from a short-lived hidden context; for the software adapter of the display
// list. Returns false when no GL context can be made.
struct RendererProbe
{
    std::string renderer;
    std::string vendor;
    std::string version;
    std::uint32_t displayWidth = 0, displayHeight = 0, refreshHz = 0;
    std::vector<std::string> driverFiles; // the driver's libraries, while its context lived
};
bool ProbeRenderer(RendererProbe& out);

} // namespace Gfx
