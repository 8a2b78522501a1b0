// The common layer of Gfx: id pools, validation, defaults and the binding cache.
// Back-ends see only filled, checked descs and only bindings that changed.
#include "Platform/Gfx.h"

#include "Platform/ComException.h"
#include "Platform/GfxBackend.h"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <optional>

namespace Gfx
{

// Ends the call by throwing. The checks in this layer rely on that: after a failed lookup has gone
// to Fail, the lines below use the pointer without another test.
void Fail(std::int32_t result, std::string message, QRX::source_location where)
{
    throw QRX::com_exception(result, std::move(message), where);
}

// Decides which bind flags a texture may have, and which formats can serve the back buffer's depth
// or a resolve.
bool IsDepthFormat(Format format)
{
    return format == Format::D16_UNorm || format == Format::D24_UNorm_S8_UInt || format == Format::D32_Float;
}

// Bytes per pixel, with the packed formats counted as a whole, so R11G11B10 is 4. UpdateTexture
// multiplies it by the width of a mip level to find the shortest row pitch it accepts.
std::uint32_t FormatSize(Format format)
{
    switch (format)
    {
    case Format::Unknown:
        return 0;
    case Format::R8_UNorm:
        return 1;
    case Format::RG8_UNorm:
    case Format::R16_Float:
    case Format::D16_UNorm:
        return 2;
    case Format::RGBA8_UNorm:
    case Format::RGBA8_UNorm_sRGB:
    case Format::RG16_Float:
    case Format::R32_Float:
    case Format::R11G11B10_Float:
    case Format::D24_UNorm_S8_UInt:
    case Format::D32_Float:
        return 4;
    case Format::RGBA16_Float:
    case Format::RG32_Float:
        return 8;
    case Format::RGBA32_Float:
        return 16;
    }
    return 0;
}

// Names in the DXGI style for error messages. A value outside the enumeration reads as "UNKNOWN"
// too.
const char* FormatName(Format format)
{
    switch (format)
    {
    case Format::Unknown:
        return "UNKNOWN";
    case Format::RGBA8_UNorm:
        return "R8G8B8A8_UNORM";
    case Format::RGBA8_UNorm_sRGB:
        return "R8G8B8A8_UNORM_SRGB";
    case Format::R8_UNorm:
        return "R8_UNORM";
    case Format::RG8_UNorm:
        return "R8G8_UNORM";
    case Format::R16_Float:
        return "R16_FLOAT";
    case Format::RG16_Float:
        return "R16G16_FLOAT";
    case Format::RGBA16_Float:
        return "R16G16B16A16_FLOAT";
    case Format::R32_Float:
        return "R32_FLOAT";
    case Format::RG32_Float:
        return "R32G32_FLOAT";
    case Format::RGBA32_Float:
        return "R32G32B32A32_FLOAT";
    case Format::R11G11B10_Float:
        return "R11G11B10_FLOAT";
    case Format::D16_UNorm:
        return "D16_UNORM";
    case Format::D24_UNorm_S8_UInt:
        return "D24_UNORM_S8_UINT";
    case Format::D32_Float:
        return "D32_FLOAT";
    }
    return "UNKNOWN";
}

namespace
{

// Ids carry a generation in their top bits, so an id kept after Destroy never
// names the resource that later reuses its slot.
template <typename T> class Pool
{
public:
    // Reuses the slot freed last, or appends one. The low 16 bits hold the index plus 1, so no id
    // is ever 0 and 0 can mean "none". The first resource of a pool has index 0 and generation 1,
    // which gives 0x10001.
    std::uint32_t Add(T value)
    {
        std::uint32_t index;
        if (!m_free.empty())
        {
            index = m_free.back();
            m_free.pop_back();
        }
        else
        {
            // The index plus 1 has to fit into 16 bits. The last slot is index 0xFFFE, stored as
            // 0xFFFF; one more would spill into the generation.
            if (m_slots.size() >= 0xFFFF) Fail(Result::InvalidCall, "Gfx: too many resources of one kind");
            index = static_cast<std::uint32_t>(m_slots.size());
            m_slots.push_back({});
        }
        Slot& slot = m_slots[index];
        slot.value = std::move(value);
        slot.used = true;
        return (static_cast<std::uint32_t>(slot.generation) << 16) | (index + 1);
    }

    // Returns null for 0, for an index past the end, for a free slot and for an older generation.
    // After 0x10001 is removed its slot has generation 2, so the old id no longer matches. The
    // pointer holds until the next Add, which may move the slots.
    T* Find(std::uint32_t id)
    {
        const std::uint32_t index = (id & 0xFFFF) - 1;
        if ((id & 0xFFFF) == 0 || index >= m_slots.size()) return nullptr;
        Slot& slot = m_slots[index];
        if (!slot.used || slot.generation != (id >> 16)) return nullptr;
        return &slot.value;
    }

    // Makes no check of its own, so the caller must have found the id first. The value is reset at
    // once, and the raised generation turns copies of the id stale.
    void Remove(std::uint32_t id)
    {
        const std::uint32_t index = (id & 0xFFFF) - 1;
        Slot& slot = m_slots[index];
        slot.used = false;
        slot.value = T{};
        slot.generation = static_cast<std::uint16_t>(slot.generation + 1);
        m_free.push_back(index);
    }

    // Rebuilds each id as Add made it. The callback gets a reference into the slots, so it must
    // not add to the same pool.
    template <typename F> void ForEach(F&& f)
    {
        for (std::size_t i = 0; i < m_slots.size(); ++i)
            if (m_slots[i].used)
                f((static_cast<std::uint32_t>(m_slots[i].generation) << 16) |
                      static_cast<std::uint32_t>(i + 1),
                  m_slots[i].value);
    }

private:
    struct Slot
    {
        T value{};
        std::uint16_t generation = 1;
        bool used = false;
    };
    std::vector<Slot> m_slots;
    std::vector<std::uint32_t> m_free;
};

// The stored desc is the filled and checked one. Its data and label pointers are cleared, since
// they belong to the caller of CreateBuffer; TextureRec follows the same rule.
struct BufferRec
{
    BufferDesc desc{};
    std::uint32_t handle = 0;
};
struct TextureRec
{
    TextureDesc desc{};
    std::uint32_t handle = 0;
};
struct ShaderRec
{
    std::uint32_t handle = 0;
};
// The slot mask lets DrawCommon check for missing vertex buffers without keeping the elements. A
// layout that reads slots 0 and 2 has mask 5.
struct LayoutRec
{
    std::uint32_t handle = 0;
    std::uint32_t slotMask = 0; // vertex-buffer slots the layout reads
};
// Equal descs share one record. `refs` counts the Create calls not yet matched by a Destroy, and
// the record lives until it falls to 0.
template <typename D> struct StateRec
{
    D desc{};
    std::uint32_t handle = 0; // samplers only
    std::uint32_t refs = 0;
};
// Size and attachment kinds are kept here so that passes and clears need not look at the textures
// again.
struct TargetRec
{
    std::uint32_t handle = 0;
    std::uint32_t width = 0, height = 0, colourCount = 0;
    bool hasDepth = false;
    // Unused entries stay 0. Destroy of a texture, BeginPass and SetTexture search this list to
    // find out whether a texture is being drawn into or still attached.
    std::array<std::uint32_t, MaxColourTargets + 1> textures{}; // texture ids, depth last
};

// The levels halve the larger side down to 1. For 1280 x 720 the bit width of 1280 is 11, so 11
// levels run from 1280 to 1.
std::uint32_t MipCount(std::uint32_t width, std::uint32_t height)
{
    return static_cast<std::uint32_t>(std::bit_width(std::max(width, height)));
}

// Brings its own leading space, so a message reads well with a label and without one.
std::string Label(const char* label)
{
    return label ? fmt::format(" '{}'", label) : std::string();
}

} // namespace

// Ids are unique within one pool only. The first buffer and the first texture have the same
// number, and their id types keep them apart.
struct Device::Pools
{
    Pool<BufferRec> buffers;
    Pool<TextureRec> textures;
    Pool<StateRec<SamplerDesc>> samplers;
    Pool<ShaderRec> shaders;
    Pool<LayoutRec> layouts;
    Pool<StateRec<BlendDesc>> blends;
    Pool<StateRec<DepthStencilDesc>> depths;
    Pool<StateRec<RasterizerDesc>> rasters;
    Pool<TargetRec> targets;
};

// What the caller has bound (`want`) and what the back-end last received (`sent`).
// Ids stand for the resources: a destroyed one is unbound from both.
struct Device::Bound
{
    // The comparison covers stride and offset too, so moving the offset within the same buffer is
    // sent again.
    struct VertexBinding
    {
        std::uint32_t id = 0, stride = 0, offset = 0;
        bool operator==(const VertexBinding&) const = default;
    };
    // Holds just what Flush compares. Ids of 0 mean unbound, or the default state for blend, depth
    // and raster.
    struct State
    {
        std::uint32_t shader = 0, layout = 0, indexBuffer = 0;
        std::array<VertexBinding, MaxVertexBuffers> vertex{};
        std::array<std::uint32_t, MaxConstantBuffers> constant{};
        std::array<std::uint32_t, MaxTextureSlots> texture{};
        std::array<std::uint32_t, MaxTextureSlots> sampler{};
        std::uint32_t blend = 0, depth = 0, raster = 0;
        std::array<float, 4> blendFactor{1, 1, 1, 1};
        std::uint8_t stencilRef = 0;
        Viewport viewport{};
        Rect scissor{};
    };
    State want;
    State sent;
    // Turns true at the end of the first Flush. Until then `sent` describes nothing that the
    // back-end has received.
    bool sentValid = false; // false: send everything at the next draw
    // Topology, index format and index offset travel with each draw command, so they need no
    // counterpart in `sent`.
    Topology topology = Topology::TriangleList;
    IndexFormat indexFormat = IndexFormat::UInt16;
    std::uint32_t indexOffset = 0;
    bool inPass = false;
    std::uint32_t passTarget = 0;
};

Device::Device(std::unique_ptr<GfxBackend> backend, const DeviceDesc& desc)
    : m_backend(std::move(backend)), m_pools(std::make_unique<Pools>()), m_bound(std::make_unique<Bound>())
{
    // The back-end is initialised first, because the back buffer made at the end already needs it
    // and the limits in `m_info`.
    m_info = m_backend->Init(desc);
    // A size of 0 takes its default per side, so a width of 800 with height 0 gives 800 x 720.
    m_width = desc.width ? desc.width : 1280;
    m_height = desc.height ? desc.height : 720;
    m_depthFormat = desc.depthFormat == Format::Unknown ? Format::D24_UNorm_S8_UInt : desc.depthFormat;
    if (!IsDepthFormat(m_depthFormat))
        Fail(Result::InvalidArgument, "Gfx: the back buffer's depth format is not a depth format");
    MakeBackBuffer();
}

// Targets go before the textures they refer to. Blend, depth and raster states have no back-end
// object of their own and need nothing here.
Device::~Device()
{
    // Back-end objects go before the context that the back-end's destructor ends.
    m_pools->targets.ForEach([&](std::uint32_t, TargetRec& r) { m_backend->DestroyRenderTarget(r.handle); });
    m_pools->layouts.ForEach([&](std::uint32_t, LayoutRec& r) { m_backend->DestroyInputLayout(r.handle); });
    m_pools->shaders.ForEach([&](std::uint32_t, ShaderRec& r) { m_backend->DestroyShader(r.handle); });
    m_pools->samplers.ForEach([&](std::uint32_t, StateRec<SamplerDesc>& r)
                              { m_backend->DestroySampler(r.handle); });
    m_pools->textures.ForEach([&](std::uint32_t, TextureRec& r) { m_backend->DestroyTexture(r.handle); });
    m_pools->buffers.ForEach([&](std::uint32_t, BufferRec& r) { m_backend->DestroyBuffer(r.handle); });
}

// Uses the public create calls, so the back buffer passes the same checks as other resources and
// takes up three pool entries. Width, height and depth format must be set before the call.
void Device::MakeBackBuffer()
{
    m_backColour = CreateTexture({.width = m_width,
                                  .height = m_height,
                                  .mipLevels = 1,
                                  .format = Format::RGBA8_UNorm,
                                  .bindFlags = BindRenderTarget | BindShaderResource,
                                  .label = "back buffer"});
    m_backDepth = CreateTexture({.width = m_width,
                                 .height = m_height,
                                 .mipLevels = 1,
                                 .format = m_depthFormat,
                                 .bindFlags = BindDepthStencil,
                                 .label = "back buffer depth"});
    RenderTargetDesc rt{};
    rt.colour[0].texture = m_backColour;
    rt.depthStencil.texture = m_backDepth;
    rt.label = "back buffer";
    m_backBuffer = CreateRenderTarget(rt);
}

void Device::ResizeBackBuffer(std::uint32_t width, std::uint32_t height)
{
    RequireNoPass("ResizeBackBuffer");
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        Fail(Result::InvalidArgument,
             fmt::format("Gfx: ResizeBackBuffer {}x{} is out of range", width, height));
    // An unchanged size keeps the present ids. After a real change the three back buffer ids are
    // new and the old ones are unknown to the pools.
    if (width == m_width && height == m_height) return;
    // The target has to go first, because Destroy refuses a texture that is still attached to one.
    Destroy(m_backBuffer);
    Destroy(m_backColour);
    Destroy(m_backDepth);
    m_width = width;
    m_height = height;
    MakeBackBuffer();
}

// ---- resources

BufferId Device::CreateBuffer(const BufferDesc& in)
{
    BufferDesc d = in;
    // `kinds` keeps the three permitted bits. One of them must be set, and a bit left over outside
    // them is refused as well.
    const std::uint32_t kinds = d.bindFlags & (BindVertexBuffer | BindIndexBuffer | BindConstantBuffer);
    if (d.size == 0) Fail(Result::InvalidArgument, "Gfx: CreateBuffer" + Label(d.label) + " with size 0");
    if (std::popcount(kinds) != 1 || (d.bindFlags & ~kinds) != 0)
        Fail(Result::InvalidArgument,
             "Gfx: CreateBuffer" + Label(d.label) + " needs exactly one of vertex, index or constant buffer");
    // A size of 80 passes and 72 does not, because it is no multiple of 16.
    if ((kinds & BindConstantBuffer) && (d.size % 16 != 0 || d.size > 65536))
        Fail(Result::InvalidArgument,
             fmt::format("Gfx: CreateBuffer{}: a constant buffer of {} bytes (a multiple "
                         "of 16, at most 65536)",
                         Label(d.label), d.size));
    if (d.usage == Usage::Immutable && !d.initialData)
        Fail(Result::InvalidArgument,
             "Gfx: CreateBuffer" + Label(d.label) + ": an immutable buffer needs its data");
    const std::uint32_t handle = m_backend->CreateBuffer(d);
    // The caller's data and label need to live only as long as this call, so the stored copy must
    // not keep pointers to them.
    d.initialData = nullptr;
    d.label = nullptr;
    return {m_pools->buffers.Add({d, handle})};
}

TextureId Device::CreateTexture(const TextureDesc& in)
{
    // Defaults are filled in before the checks, so the checks, the back-end and Describe see the
    // final values. A cube needs just its width: the height follows it and the slice count becomes
    // 6.
    TextureDesc d = in;
    const std::string what = "Gfx: CreateTexture" + Label(d.label);
    if (d.type == TextureType::TextureCube && d.height == 0) d.height = d.width;
    if (d.format == Format::Unknown) d.format = Format::RGBA8_UNorm;
    if (d.sampleCount == 0) d.sampleCount = 1;
    if (d.bindFlags == 0) d.bindFlags = BindShaderResource;
    if (d.arraySize == 0) d.arraySize = d.type == TextureType::TextureCube ? 6 : 1;
    if (d.width == 0 || d.height == 0 || d.width > 16384 || d.height > 16384)
        Fail(Result::InvalidArgument, fmt::format("{}: size {}x{} out of range", what, d.width, d.height));
    // The full chain serves both as the default for 0 and as the upper limit.
    const std::uint32_t full = MipCount(d.width, d.height);
    if (d.mipLevels == 0) d.mipLevels = full;
    if (d.mipLevels > full)
        Fail(Result::InvalidArgument, fmt::format("{}: {} mip levels, at most {}", what, d.mipLevels, full));
    if (d.type == TextureType::TextureCube && (d.width != d.height || d.arraySize != 6))
        Fail(Result::InvalidArgument, what + ": a cube needs square faces and 6 slices");
    if (d.type == TextureType::Texture2D && d.arraySize != 1)
        Fail(Result::InvalidArgument, what + ": a 2D texture has one slice (use Texture2DArray)");
    if (d.arraySize > 2048) Fail(Result::InvalidArgument, what + ": more than 2048 slices");
    if ((d.bindFlags & ~(BindShaderResource | BindRenderTarget | BindDepthStencil)) != 0)
        Fail(Result::InvalidArgument,
             what + ": a texture binds only as shader resource, render or depth target");
    // Bind flags and format have to agree: a depth format cannot be drawn to as colour, and a
    // colour format cannot serve as depth.
    const bool depth = IsDepthFormat(d.format);
    if (depth && (d.bindFlags & BindRenderTarget))
        Fail(Result::InvalidArgument, what + ": a depth format cannot be a colour render target");
    if (!depth && (d.bindFlags & BindDepthStencil))
        Fail(Result::InvalidArgument, what + ": a colour format cannot be a depth target");
    if (d.sampleCount > 1)
    {
        // A count that is no power of two, such as 3, or one above the device's limit is reported
        // as Unsupported. The other faults count as InvalidArgument, so a caller can tell them
        // apart.
        if (!std::has_single_bit(d.sampleCount) || d.sampleCount > m_info.maxSamples)
            Fail(Result::Unsupported, fmt::format("{}: {} samples (this device allows up to {})", what,
                                                  d.sampleCount, m_info.maxSamples));
        if (d.type != TextureType::Texture2D || d.mipLevels != 1 || d.initialData || d.generateMips)
            Fail(Result::InvalidArgument, what + ": a multisampled texture is 2D with one level and no data");
        if (!(d.bindFlags & (BindRenderTarget | BindDepthStencil)))
            Fail(Result::InvalidArgument, what + ": a multisampled texture must be a render or depth target");
    }
    // Both flags are needed together; a texture bound as shader resource alone is refused.
    if (d.generateMips && (depth || (d.bindFlags & (BindRenderTarget | BindShaderResource)) !=
                                        (BindRenderTarget | BindShaderResource)))
        Fail(Result::InvalidArgument,
             what + ": mip generation needs a colour render target and shader resource");
    const std::uint32_t handle = m_backend->CreateTexture(d);
    d.initialData = nullptr;
    d.label = nullptr;
    return {m_pools->textures.Add({d, handle})};
}

SamplerId Device::CreateSampler(const SamplerDesc& in)
{
    // Zeros become their real values before the search, so a desc with anisotropy 0 and one that
    // spells out the default share a sampler.
    SamplerDesc d = in;
    if (d.maxAnisotropy == 0) d.maxAnisotropy = d.filter == Filter::Anisotropic ? 16 : 1;
    if (d.maxAnisotropy > 16) Fail(Result::InvalidArgument, "Gfx: CreateSampler with anisotropy above 16");
    if (d.maxLod == 0) d.maxLod = 1000.0f;
    SamplerId found{};
    m_pools->samplers.ForEach(
        [&](std::uint32_t id, StateRec<SamplerDesc>& r)
        {
            if (!found.id && r.desc == d) found.id = id;
        });
    // A match costs no back-end call. The raised count means that each Create needs its own
    // Destroy.
    if (found.id)
    {
        ++m_pools->samplers.Find(found.id)->refs;
        return found;
    }
    const std::uint32_t handle = m_backend->CreateSampler(d);
    return {m_pools->samplers.Add({d, handle, 1})};
}

ShaderId Device::CreateShader(const ShaderDesc& d)
{
    // Only the vertex stage is required at this point; the rest of the desc goes to the back-end
    // as given.
    if (!d.vertexSource)
        Fail(Result::InvalidArgument, "Gfx: CreateShader" + Label(d.label) + " without a vertex stage");
    return {m_pools->shaders.Add({m_backend->CreateShader(d)})};
}

InputLayoutId Device::CreateInputLayout(const InputLayoutDesc& d)
{
    const std::string what = "Gfx: CreateInputLayout" + Label(d.label);
    // `locations` and `slots` are bit masks: location 3 sets bit 3, value 8. The first catches a
    // location used twice, the second becomes the layout's slot mask.
    std::uint32_t count = 0, locations = 0, slots = 0;
    // The step rate first seen for each buffer slot, empty while no element has used the slot.
    std::array<std::optional<std::pair<bool, std::uint32_t>>, MaxVertexBuffers> step{};
    // The list ends at the first element whose format is Invalid; what follows it is not read.
    for (; count < MaxVertexAttributes && d.elements[count].format != VertexFormat::Invalid; ++count)
    {
        const InputElementDesc& e = d.elements[count];
        if (e.location >= MaxVertexAttributes || (locations & (1u << e.location)))
            Fail(Result::InvalidArgument,
                 fmt::format("{}: location {} out of range or used twice", what, e.location));
        if (e.bufferSlot >= MaxVertexBuffers)
            Fail(Result::InvalidArgument, fmt::format("{}: buffer slot {} out of range", what, e.bufferSlot));
        // Per-vertex elements get rate 0 whatever their stepRate says, so a stray value causes no
        // mismatch. Per-instance ones treat 0 as 1.
        const std::pair<bool, std::uint32_t> rate{e.perInstance,
                                                  e.perInstance ? std::max(e.stepRate, 1u) : 0u};
        if (step[e.bufferSlot] && *step[e.bufferSlot] != rate)
            Fail(Result::InvalidArgument,
                 fmt::format("{}: elements of buffer slot {} step differently", what, e.bufferSlot));
        step[e.bufferSlot] = rate;
        locations |= 1u << e.location;
        slots |= 1u << e.bufferSlot;
    }
    const std::uint32_t handle = m_backend->CreateInputLayout(d, count);
    return {m_pools->layouts.Add({handle, slots})};
}

namespace
{
// Finds an equal desc or adds a new record with one reference. The handle stays 0, as the back-end
// is handed the desc itself in Flush. Callers fill in defaults first, or equal states would not be
// recognised.
template <typename D> std::uint32_t AddState(Pool<StateRec<D>>& pool, const D& d)
{
    std::uint32_t found = 0;
    pool.ForEach(
        [&](std::uint32_t id, StateRec<D>& r)
        {
            if (!found && r.desc == d) found = id;
        });
    if (found)
    {
        ++pool.Find(found)->refs;
        return found;
    }
    return pool.Add({d, 0, 1});
}
} // namespace

BlendStateId Device::CreateBlendState(const BlendDesc& in)
{
    BlendDesc d = in;
    // The defaults make a target that simply replaces the old colour: source times one plus
    // destination times zero, in colour and alpha.
    for (auto& t : d.target)
    {
        if (t.src == BlendFactor::Default) t.src = BlendFactor::One;
        if (t.dest == BlendFactor::Default) t.dest = BlendFactor::Zero;
        if (t.srcAlpha == BlendFactor::Default) t.srcAlpha = BlendFactor::One;
        if (t.destAlpha == BlendFactor::Default) t.destAlpha = BlendFactor::Zero;
        if (t.writeMask == ColourWriteDefault) t.writeMask = ColourWriteAll;
        if (t.writeMask & ~(ColourWriteAll | ColourWriteNone))
            Fail(Result::InvalidArgument, "Gfx: CreateBlendState with an unknown write-mask bit");
        // The "none" bit wins over channel bits set beside it. The mask is reduced to that bit so
        // that such descs compare equal.
        if (t.writeMask & ColourWriteNone) t.writeMask = ColourWriteNone;
    }
    // Without independent blending the first target stands for the others. Copying it makes descs
    // that differ just in those unused entries share one state.
    if (!d.independentBlend)
        for (std::uint32_t i = 1; i < MaxColourTargets; ++i)
            d.target[i] = d.target[0];
    return {AddState(m_pools->blends, d)};
}

DepthStencilStateId Device::CreateDepthStencilState(const DepthStencilDesc& in)
{
    // A zero mask means "not set" and becomes 0xFF, so a state made here cannot carry a stencil
    // mask of 0.
    DepthStencilDesc d = in;
    if (d.depthFunc == CompareFunc::Default) d.depthFunc = CompareFunc::Less;
    if (d.stencilReadMask == 0) d.stencilReadMask = 0xFF;
    if (d.stencilWriteMask == 0) d.stencilWriteMask = 0xFF;
    if (d.front.func == CompareFunc::Default) d.front.func = CompareFunc::Always;
    if (d.back.func == CompareFunc::Default) d.back.func = CompareFunc::Always;
    return {AddState(m_pools->depths, d)};
}

RasterizerStateId Device::CreateRasterizerState(const RasterizerDesc& d)
{
    // No defaults are filled in, so two descs share a state only if they are equal as passed.
    return {AddState(m_pools->rasters, d)};
}

RenderTargetId Device::CreateRenderTarget(const RenderTargetDesc& d)
{
    const std::string what = "Gfx: CreateRenderTarget" + Label(d.label);
    TargetRec rec;
    std::array<BackendAttachment, MaxColourTargets> colour{};
    BackendAttachment depth{};
    std::optional<std::uint32_t> samples;
    std::optional<bool> layered;
    // Checks one attachment against the ones before it and returns what the back-end needs. The
    // shared size, sample count and layering come from the first attachment checked.
    auto check = [&](const AttachmentDesc& a, bool isDepth)
    {
        TextureRec* t = m_pools->textures.Find(a.texture.id);
        if (!t) Fail(Result::InvalidArgument, what + ": an attachment names no texture");
        const TextureDesc& td = t->desc;
        if (!(td.bindFlags & (isDepth ? BindDepthStencil : BindRenderTarget)))
            Fail(Result::InvalidArgument, what + (isDepth ? ": the depth texture is not a depth target"
                                                          : ": a colour texture is not a render target"));
        // The slice number is ignored when the attachment covers all slices.
        if (a.mipLevel >= td.mipLevels || (!a.allSlices && a.slice >= td.arraySize))
            Fail(Result::InvalidArgument, what + ": an attachment's mip level or slice is out of range");
        // The size is that of the chosen level: level 2 of a 1280 x 720 texture is 320 x 180. No
        // side falls below 1.
        const std::uint32_t w = std::max(1u, td.width >> a.mipLevel),
                            h = std::max(1u, td.height >> a.mipLevel);
        // Width 0 means that no attachment has been checked yet, which works because a checked one
        // is at least 1 wide.
        if (rec.width == 0)
        {
            rec.width = w;
            rec.height = h;
        }
        else if (rec.width != w || rec.height != h)
            Fail(Result::InvalidArgument, what + ": attachments differ in size");
        if (samples && *samples != td.sampleCount)
            Fail(Result::InvalidArgument, what + ": attachments differ in samples");
        if (layered && *layered != a.allSlices)
            Fail(Result::InvalidArgument, what + ": either every attachment covers all slices or none");
        samples = td.sampleCount;
        layered = a.allSlices;
        return BackendAttachment{t->handle,  td.type, td.format,  td.sampleCount,
                                 a.mipLevel, a.slice, a.allSlices};
    };
    // Counts the colour attachments up to the first empty entry.
    for (; rec.colourCount < MaxColourTargets && d.colour[rec.colourCount].texture.id != 0; ++rec.colourCount)
    {
        colour[rec.colourCount] = check(d.colour[rec.colourCount], false);
        rec.textures[rec.colourCount] = d.colour[rec.colourCount].texture.id;
    }
    // With entries 0 and 2 set, the count stops at 1 and entry 2 is found here. Without this loop
    // it would be dropped silently.
    for (std::uint32_t i = rec.colourCount; i < MaxColourTargets; ++i)
        if (d.colour[i].texture.id != 0)
            Fail(Result::InvalidArgument, what + ": a gap in the colour attachments");
    if (d.depthStencil.texture.id != 0)
    {
        depth = check(d.depthStencil, true);
        rec.hasDepth = true;
        rec.textures[MaxColourTargets] = d.depthStencil.texture.id;
    }
    // A target with depth alone is allowed, for example for a shadow map.
    if (rec.colourCount == 0 && !rec.hasDepth) Fail(Result::InvalidArgument, what + " without attachments");
    rec.handle =
        m_backend->CreateRenderTarget(colour.data(), rec.colourCount, rec.hasDepth ? &depth : nullptr);
    return {m_pools->targets.Add(rec)};
}

// ---- destruction

void Device::Destroy(BufferId id)
{
    // Destroying the empty id does nothing, while an id that has already been destroyed is an
    // error.
    if (!id.id) return;
    BufferRec* r = m_pools->buffers.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: Destroy of an unknown buffer");
    // Unbound from what the caller wants; the next draw tells the back-end.
    Bound::State* s = &m_bound->want;
    for (auto& v : s->vertex)
        if (v.id == id.id) v = {};
    for (auto& c : s->constant)
        if (c == id.id) c = 0;
    if (s->indexBuffer == id.id) s->indexBuffer = 0;
    m_backend->DestroyBuffer(r->handle);
    // `sent` may still hold the old id. A new buffer in the same slot gets another generation, so
    // Flush sees a difference and sends it.
    m_pools->buffers.Remove(id.id);
}

void Device::Destroy(TextureId id)
{
    if (!id.id) return;
    TextureRec* r = m_pools->textures.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: Destroy of an unknown texture");
    bool attached = false;
    // Looks through every live target, depth entries included. Targets must therefore be destroyed
    // before their textures.
    m_pools->targets.ForEach(
        [&](std::uint32_t, TargetRec& t) {
            attached = attached || std::find(t.textures.begin(), t.textures.end(), id.id) != t.textures.end();
        });
    if (attached) Fail(Result::InvalidCall, "Gfx: Destroy of a texture that a render target still uses");
    Bound::State* s = &m_bound->want;
    for (auto& t : s->texture)
        if (t == id.id) t = 0;
    m_backend->DestroyTexture(r->handle);
    m_pools->textures.Remove(id.id);
}

namespace
{
// Gives back one reference and returns true when it was the last. The caller then unbinds and
// removes the record; on false the state stays valid and bound.
template <typename D> bool Release(Pool<StateRec<D>>& pool, std::uint32_t id, const char* kind)
{
    StateRec<D>* r = pool.Find(id);
    if (!r) Fail(Result::InvalidArgument, fmt::format("Gfx: Destroy of an unknown {}", kind));
    if (--r->refs > 0) return false;
    return true;
}
} // namespace

void Device::Destroy(SamplerId id)
{
    // The record is still in the pool after Release returns true, so its handle can be read below
    // before Remove clears it.
    if (!id.id || !Release(m_pools->samplers, id.id, "sampler")) return;
    Bound::State* s = &m_bound->want;
    for (auto& t : s->sampler)
        if (t == id.id) t = 0;
    m_backend->DestroySampler(m_pools->samplers.Find(id.id)->handle);
    m_pools->samplers.Remove(id.id);
}

void Device::Destroy(ShaderId id)
{
    if (!id.id) return;
    ShaderRec* r = m_pools->shaders.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: Destroy of an unknown shader");
    Bound::State* s = &m_bound->want;
    // With the shader unbound, the next draw fails in DrawCommon until another one is set.
    if (s->shader == id.id) s->shader = 0;
    m_backend->DestroyShader(r->handle);
    m_pools->shaders.Remove(id.id);
}

void Device::Destroy(InputLayoutId id)
{
    if (!id.id) return;
    LayoutRec* r = m_pools->layouts.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: Destroy of an unknown input layout");
    Bound::State* s = &m_bound->want;
    // Draws may go on without a layout; Flush then hands the back-end 0.
    if (s->layout == id.id) s->layout = 0;
    m_backend->DestroyInputLayout(r->handle);
    m_pools->layouts.Remove(id.id);
}

void Device::Destroy(BlendStateId id)
{
    // There is no back-end object to destroy. If the state was bound, the wish falls back to 0 and
    // the next draw applies the default blend desc.
    if (!id.id || !Release(m_pools->blends, id.id, "blend state")) return;
    Bound::State* s = &m_bound->want;
    if (s->blend == id.id) s->blend = 0;
    m_pools->blends.Remove(id.id);
}

void Device::Destroy(DepthStencilStateId id)
{
    if (!id.id || !Release(m_pools->depths, id.id, "depth-stencil state")) return;
    Bound::State* s = &m_bound->want;
    // Id 0 selects the default depth-stencil desc of Flush; the stencil reference set earlier
    // stays.
    if (s->depth == id.id) s->depth = 0;
    m_pools->depths.Remove(id.id);
}

void Device::Destroy(RasterizerStateId id)
{
    if (!id.id || !Release(m_pools->rasters, id.id, "rasteriser state")) return;
    Bound::State* s = &m_bound->want;
    // Id 0 makes Flush send a default-constructed RasterizerDesc.
    if (s->raster == id.id) s->raster = 0;
    m_pools->rasters.Remove(id.id);
}

void Device::Destroy(RenderTargetId id)
{
    if (!id.id) return;
    TargetRec* r = m_pools->targets.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: Destroy of an unknown render target");
    // The clear calls and SetTexture look up the current target without testing for null, so it
    // has to outlive its pass.
    if (m_bound->inPass && m_bound->passTarget == id.id)
        Fail(Result::InvalidCall, "Gfx: Destroy of the render target of the current pass");
    m_backend->DestroyRenderTarget(r->handle);
    m_pools->targets.Remove(id.id);
}

// The reference leads into the pool. It holds until the buffer is destroyed or another one is
// created, which may move the records.
const BufferDesc& Device::Describe(BufferId id) const
{
    BufferRec* r = m_pools->buffers.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: Describe of an unknown buffer");
    return r->desc;
}

// Gives the desc with defaults filled in, and with data and label null. The reference has the same
// short life as a buffer's.
const TextureDesc& Device::Describe(TextureId id) const
{
    TextureRec* r = m_pools->textures.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: Describe of an unknown texture");
    return r->desc;
}

// ---- updates

void Device::UpdateBuffer(BufferId id, const void* data, std::uint32_t size, std::uint32_t offset)
{
    BufferRec* r = m_pools->buffers.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: UpdateBuffer of an unknown buffer");
    if (r->desc.usage == Usage::Immutable)
        Fail(Result::InvalidCall, "Gfx: UpdateBuffer of an immutable buffer");
    // Subtracting the offset, once it is known to be within the buffer, avoids the overflow that
    // offset plus size could have. With 64 bytes, 8 bytes at 60 are refused because just 4 remain.
    if (!data || size == 0 || offset > r->desc.size || size > r->desc.size - offset)
        Fail(Result::InvalidArgument, fmt::format("Gfx: UpdateBuffer of {} bytes at {} into a buffer of {}",
                                                  size, offset, r->desc.size));
    m_backend->UpdateBuffer(r->handle, r->desc, data, size, offset);
}

void Device::UpdateTexture(TextureId id, std::uint32_t mipLevel, std::uint32_t slice, const void* data,
                           std::uint32_t rowPitch)
{
    TextureRec* r = m_pools->textures.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: UpdateTexture of an unknown texture");
    const TextureDesc& d = r->desc;
    if (d.sampleCount > 1) Fail(Result::InvalidCall, "Gfx: UpdateTexture of a multisampled texture");
    if (!data || mipLevel >= d.mipLevels || slice >= d.arraySize)
        Fail(Result::InvalidArgument, "Gfx: UpdateTexture outside the texture, or without data");
    const std::uint32_t w = std::max(1u, d.width >> mipLevel);
    // Pitch 0 is passed on as it is. Otherwise level 1 of a 1280 wide RGBA8 texture needs at least
    // 640 x 4 = 2560 bytes per row.
    if (rowPitch != 0 && rowPitch < w * FormatSize(d.format))
        Fail(Result::InvalidArgument, "Gfx: UpdateTexture with a row pitch shorter than a row");
    m_backend->UpdateTexture(r->handle, d, mipLevel, slice, data, rowPitch);
}

void Device::GenerateMips(TextureId id)
{
    TextureRec* r = m_pools->textures.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: GenerateMips of an unknown texture");
    // The flag was checked against format and bind flags in CreateTexture, so testing it is enough
    // here.
    if (!r->desc.generateMips)
        Fail(Result::InvalidCall, "Gfx: GenerateMips of a texture made without generateMips");
    m_backend->GenerateMips(r->handle, r->desc);
}

void Device::ResolveTexture(TextureId dest, TextureId source)
{
    TextureRec* d = m_pools->textures.Find(dest.id);
    TextureRec* s = m_pools->textures.Find(source.id);
    if (!d || !s) Fail(Result::InvalidArgument, "Gfx: ResolveTexture of an unknown texture");
    // The source needs at least 2 samples and the destination exactly 1. Formats must match
    // exactly, so RGBA8 does not resolve into its sRGB form here.
    if (s->desc.sampleCount < 2 || d->desc.sampleCount != 1 || d->desc.width != s->desc.width ||
        d->desc.height != s->desc.height || d->desc.format != s->desc.format ||
        IsDepthFormat(s->desc.format) || !(d->desc.bindFlags & BindRenderTarget))
        Fail(Result::InvalidArgument,
             "Gfx: ResolveTexture needs a multisampled colour source and a single-sampled "
             "render-target destination of the same size and format");
    m_backend->ResolveTexture(d->handle, s->handle, s->desc);
}

TextureId Device::CreateTextureView(TextureId source, Format format, const char* label)
{
    const std::string what = "Gfx: CreateTextureView" + Label(label);
    TextureRec* s = m_pools->textures.Find(source.id);
    if (!s) Fail(Result::InvalidArgument, what + " of an unknown texture");
    auto rgba8 = [](Format f) { return f == Format::RGBA8_UNorm || f == Format::RGBA8_UNorm_sRGB; };
    // A view may keep the format or switch between RGBA8 and its sRGB form, which differ just in
    // how the values are read.
    if (!(s->desc.format == format || (rgba8(s->desc.format) && rgba8(format))))
        Fail(Result::InvalidArgument, fmt::format("{}: {} cannot be viewed as {}", what,
                                                  FormatName(s->desc.format), FormatName(format)));
    // The view takes over size, levels and bind flags of its source but is a pool entry of its
    // own, with its own id and Destroy. Clearing generateMips makes GenerateMips refuse the view.
    TextureDesc d = s->desc;
    d.format = format;
    d.generateMips = false;
    d.label = label;
    const std::uint32_t handle = m_backend->CreateTextureView(s->handle, d);
    d.label = nullptr;
    return {m_pools->textures.Add({d, handle})};
}

bool Device::SupportsSampleCount(Format format, std::uint32_t samples) const
{
    // Counts of 0 and 1 both mean no multisampling and need no question to the back-end.
    if (samples <= 1) return format != Format::Unknown;
    // Counts above the device's limit are answered here, so the back-end is asked only about ones
    // within it.
    if (format == Format::Unknown || samples > m_info.maxSamples) return false;
    return m_backend->SupportsSamples(format, samples);
}

void Device::ReadPixels(TextureId id, std::vector<std::uint8_t>& out)
{
    TextureRec* r = m_pools->textures.Find(id.id);
    if (!r) Fail(Result::InvalidArgument, "Gfx: ReadPixels of an unknown texture");
    if (r->desc.sampleCount > 1 ||
        (r->desc.format != Format::RGBA8_UNorm && r->desc.format != Format::RGBA8_UNorm_sRGB))
        Fail(Result::Unsupported, "Gfx: ReadPixels reads single-sampled RGBA8 textures only");
    // A pass may still be drawing into the texture, so reading has to wait until EndPass.
    RequireNoPass("ReadPixels");
    m_backend->ReadPixels(r->handle, r->desc, out);
}

// ---- passes

void Device::RequirePass(const char* call) const
{
    // `call` is the public method's name, so the message points at the caller's mistake.
    if (!m_bound->inPass) Fail(Result::InvalidCall, fmt::format("Gfx: {} outside a pass", call));
}

// Guards the calls that cannot run between BeginPass and EndPass; since BeginPass uses it too,
// passes do not nest.
void Device::RequireNoPass(const char* call) const
{
    if (m_bound->inPass) Fail(Result::InvalidCall, fmt::format("Gfx: {} inside a pass", call));
}

void Device::BeginPass(const PassDesc& desc)
{
    RequireNoPass("BeginPass");
    TargetRec* t = m_pools->targets.Find(desc.target.id);
    if (!t) Fail(Result::InvalidArgument, "Gfx: BeginPass with an unknown render target");
    // A texture cannot be read while it is drawn into: unbind it, as Direct3D
    // unbinds a resource view when its resource becomes a render target.
    for (auto& slot : m_bound->want.texture)
        if (slot && std::find(t->textures.begin(), t->textures.end(), slot) != t->textures.end()) slot = 0;
    m_bound->inPass = true;
    m_bound->passTarget = desc.target.id;
    // Each pass starts with viewport and scissor covering the target, so values set before
    // BeginPass are lost. Set them after it to draw into a part.
    m_bound->want.viewport = {0, 0, static_cast<float>(t->width), static_cast<float>(t->height), 0, 1};
    m_bound->want.scissor = {0, 0, static_cast<std::int32_t>(t->width), static_cast<std::int32_t>(t->height)};
    m_backend->BeginPass(t->handle, t->width, t->height, t->colourCount, t->hasDepth, desc);
}

void Device::EndPass()
{
    RequirePass("EndPass");
    // Bindings survive the pass. `want` and `sent` stay as they are, so the next pass sends just
    // the differences.
    m_bound->inPass = false;
    m_bound->passTarget = 0;
    m_backend->EndPass();
}

void Device::ClearColour(std::uint32_t index, const std::array<float, 4>& rgba)
{
    RequirePass("ClearColour");
    // The lookup cannot fail, as Destroy refuses the target of the current pass.
    if (index >= m_pools->targets.Find(m_bound->passTarget)->colourCount)
        Fail(Result::InvalidArgument,
             fmt::format("Gfx: ClearColour of attachment {}, which the target lacks", index));
    m_backend->ClearColour(index, rgba);
}

void Device::ClearDepthStencil(std::uint32_t flags, float depth, std::uint8_t stencil)
{
    RequirePass("ClearDepthStencil");
    if (!m_pools->targets.Find(m_bound->passTarget)->hasDepth)
        Fail(Result::InvalidArgument, "Gfx: ClearDepthStencil on a target without depth");
    // Refuses unknown bits and an empty request alike.
    if (flags & ~(ClearDepth | ClearStencil) || flags == 0)
        Fail(Result::InvalidArgument, "Gfx: ClearDepthStencil with bad flags");
    m_backend->ClearDepthStencil(flags, depth, stencil);
}

// ---- bindings

void Device::SetShader(ShaderId id)
{
    if (id.id && !m_pools->shaders.Find(id.id))
        Fail(Result::InvalidArgument, "Gfx: SetShader with an unknown shader");
    // Like the other setters this records a wish and calls no back-end; Flush passes it on at the
    // next draw. Setting a shader and setting it back before a draw costs nothing.
    m_bound->want.shader = id.id;
}

void Device::SetInputLayout(InputLayoutId id)
{
    if (id.id && !m_pools->layouts.Find(id.id))
        Fail(Result::InvalidArgument, "Gfx: SetInputLayout with an unknown layout");
    // Id 0 is allowed and means drawing without vertex attributes.
    m_bound->want.layout = id.id;
}

void Device::SetTopology(Topology topology)
{
    if (topology > Topology::LineStripAdj)
        Fail(Result::InvalidArgument, "Gfx: SetTopology with an unknown topology");
    m_bound->topology = topology;
}

void Device::SetVertexBuffer(std::uint32_t slot, BufferId id, std::uint32_t stride, std::uint32_t offset)
{
    if (slot >= MaxVertexBuffers)
        Fail(Result::InvalidArgument, fmt::format("Gfx: SetVertexBuffer slot {}", slot));
    if (id.id)
    {
        BufferRec* r = m_pools->buffers.Find(id.id);
        if (!r || !(r->desc.bindFlags & BindVertexBuffer))
            Fail(Result::InvalidArgument, "Gfx: SetVertexBuffer with something that is not a vertex buffer");
        if (stride == 0 || stride > 2048)
            Fail(Result::InvalidArgument, "Gfx: SetVertexBuffer with a bad stride");
    }
    // An unbound slot drops the stride and offset passed with it, so that empty bindings compare
    // equal and are not sent again.
    m_bound->want.vertex[slot] = id.id ? Bound::VertexBinding{id.id, stride, offset} : Bound::VertexBinding{};
}

void Device::SetIndexBuffer(BufferId id, IndexFormat format, std::uint32_t offset)
{
    if (id.id)
    {
        BufferRec* r = m_pools->buffers.Find(id.id);
        if (!r || !(r->desc.bindFlags & BindIndexBuffer))
            Fail(Result::InvalidArgument, "Gfx: SetIndexBuffer with something that is not an index buffer");
    }
    // An offset of 6 is fine for 16-bit indices and refused for 32-bit ones. The test applies even
    // when the buffer is being unbound.
    if (offset % (format == IndexFormat::UInt32 ? 4 : 2) != 0)
        Fail(Result::InvalidArgument, "Gfx: SetIndexBuffer with an offset not aligned to the index size");
    m_bound->want.indexBuffer = id.id;
    m_bound->indexFormat = format;
    m_bound->indexOffset = offset;
}

void Device::SetConstantBuffer(std::uint32_t slot, BufferId id)
{
    if (slot >= MaxConstantBuffers)
        Fail(Result::InvalidArgument, fmt::format("Gfx: SetConstantBuffer slot {}", slot));
    // Id 0 skips the kind check and empties the slot.
    if (id.id)
    {
        BufferRec* r = m_pools->buffers.Find(id.id);
        if (!r || !(r->desc.bindFlags & BindConstantBuffer))
            Fail(Result::InvalidArgument,
                 "Gfx: SetConstantBuffer with something that is not a constant buffer");
    }
    m_bound->want.constant[slot] = id.id;
}

void Device::SetTexture(std::uint32_t slot, TextureId id)
{
    if (slot >= MaxTextureSlots) Fail(Result::InvalidArgument, fmt::format("Gfx: SetTexture slot {}", slot));
    if (id.id)
    {
        TextureRec* r = m_pools->textures.Find(id.id);
        if (!r || !(r->desc.bindFlags & BindShaderResource))
            Fail(Result::InvalidArgument, "Gfx: SetTexture with something that is not a shader resource");
        // Inside a pass its own attachments are refused, since a texture cannot be read while it
        // is drawn into. Outside a pass the binding is accepted, and BeginPass clears it if the
        // target uses it.
        if (m_bound->inPass)
        {
            const auto& ts = m_pools->targets.Find(m_bound->passTarget)->textures;
            if (std::find(ts.begin(), ts.end(), id.id) != ts.end())
                Fail(Result::InvalidCall, "Gfx: SetTexture with a render target of the current pass");
        }
    }
    m_bound->want.texture[slot] = id.id;
}

void Device::SetSampler(std::uint32_t slot, SamplerId id)
{
    if (slot >= MaxTextureSlots) Fail(Result::InvalidArgument, fmt::format("Gfx: SetSampler slot {}", slot));
    // Samplers have as many slots as textures but are bound separately, so either can change
    // alone.
    if (id.id && !m_pools->samplers.Find(id.id))
        Fail(Result::InvalidArgument, "Gfx: SetSampler with an unknown sampler");
    m_bound->want.sampler[slot] = id.id;
}

void Device::SetBlendState(BlendStateId id, const std::array<float, 4>& factor)
{
    if (id.id && !m_pools->blends.Find(id.id))
        Fail(Result::InvalidArgument, "Gfx: SetBlendState with an unknown state");
    m_bound->want.blend = id.id;
    // The factor belongs to the binding and not to the state, so one blend state can be used with
    // different factors.
    m_bound->want.blendFactor = factor;
}

void Device::SetDepthStencilState(DepthStencilStateId id, std::uint8_t stencilRef)
{
    if (id.id && !m_pools->depths.Find(id.id))
        Fail(Result::InvalidArgument, "Gfx: SetDepthStencilState with an unknown state");
    m_bound->want.depth = id.id;
    // The reference value is kept beside the state for the same reason, and Flush compares both.
    m_bound->want.stencilRef = stencilRef;
}

void Device::SetRasterizerState(RasterizerStateId id)
{
    if (id.id && !m_pools->rasters.Find(id.id))
        Fail(Result::InvalidArgument, "Gfx: SetRasterizerState with an unknown state");
    m_bound->want.raster = id.id;
}

void Device::SetViewport(const Viewport& v)
{
    // The conditions are stated positively and then negated, so a NaN in a size or depth fails the
    // test instead of slipping through.
    if (!(v.width > 0 && v.height > 0 && v.minDepth >= 0 && v.maxDepth <= 1 && v.minDepth <= v.maxDepth))
        Fail(Result::InvalidArgument, "Gfx: SetViewport with an empty size or a depth range outside 0 to 1");
    m_bound->want.viewport = v;
}

void Device::SetScissor(const Rect& r)
{
    // An empty rectangle is allowed; only an inverted one is refused.
    if (r.right < r.left || r.bottom < r.top)
        Fail(Result::InvalidArgument, "Gfx: SetScissor with an inverted rectangle");
    m_bound->want.scissor = r;
}

// Sends what changed since the last draw. `sent` is what the back-end holds; on the
// first draw everything goes.
void Device::Flush()
{
    Bound& b = *m_bound;
    Bound::State& w = b.want;
    Bound::State& s = b.sent;
    const bool all = !b.sentValid;
    // The shader lookup is used without a null test, because DrawCommon has already refused a draw
    // without one.
    if (all || w.shader != s.shader) m_backend->ApplyShader(m_pools->shaders.Find(w.shader)->handle);
    // Handle 0 tells the back-end to unbind, here and in the buffer, texture and sampler calls
    // below.
    if (all || w.layout != s.layout)
        m_backend->ApplyInputLayout(w.layout ? m_pools->layouts.Find(w.layout)->handle : 0);
    for (std::uint32_t i = 0; i < MaxVertexBuffers; ++i)
        if (all || w.vertex[i] != s.vertex[i])
            m_backend->ApplyVertexBuffer(i,
                                         w.vertex[i].id ? m_pools->buffers.Find(w.vertex[i].id)->handle : 0,
                                         w.vertex[i].stride, w.vertex[i].offset);
    // A changed format or offset alone sends nothing here, since both go along with the draw
    // command.
    if (all || w.indexBuffer != s.indexBuffer)
        m_backend->ApplyIndexBuffer(w.indexBuffer ? m_pools->buffers.Find(w.indexBuffer)->handle : 0);
    for (std::uint32_t i = 0; i < MaxConstantBuffers; ++i)
        if (all || w.constant[i] != s.constant[i])
            m_backend->ApplyConstantBuffer(i,
                                           w.constant[i] ? m_pools->buffers.Find(w.constant[i])->handle : 0);
    for (std::uint32_t i = 0; i < MaxTextureSlots; ++i)
    {
        if (all || w.texture[i] != s.texture[i])
            m_backend->ApplyTexture(i, w.texture[i] ? m_pools->textures.Find(w.texture[i])->handle : 0);
        if (all || w.sampler[i] != s.sampler[i])
            m_backend->ApplySampler(i, w.sampler[i] ? m_pools->samplers.Find(w.sampler[i])->handle : 0);
    }
    if (all || w.blend != s.blend || w.blendFactor != s.blendFactor)
    {
        // The desc used for id 0. It spells out the same factors and mask that CreateBlendState
        // fills in, so an unbound state acts like one made from an empty desc.
        static const BlendDesc zeroed = []
        {
            BlendDesc d{};
            for (auto& t : d.target)
            {
                t.src = t.srcAlpha = BlendFactor::One;
                t.dest = t.destAlpha = BlendFactor::Zero;
                t.writeMask = ColourWriteAll;
            }
            return d;
        }();
        m_backend->ApplyBlend(w.blend, w.blend ? m_pools->blends.Find(w.blend)->desc : zeroed, w.blendFactor);
    }
    if (all || w.depth != s.depth || w.stencilRef != s.stencilRef)
    {
        // The depth-stencil counterpart, with the values that CreateDepthStencilState puts in
        // place of unset ones.
        static const DepthStencilDesc zeroed{.depthFunc = CompareFunc::Less,
                                             .stencilReadMask = 0xFF,
                                             .stencilWriteMask = 0xFF,
                                             .front = {.func = CompareFunc::Always},
                                             .back = {.func = CompareFunc::Always}};
        m_backend->ApplyDepthStencil(w.depth, w.depth ? m_pools->depths.Find(w.depth)->desc : zeroed,
                                     w.stencilRef);
    }
    if (all || w.raster != s.raster)
        m_backend->ApplyRasterizer(w.raster,
                                   w.raster ? m_pools->rasters.Find(w.raster)->desc : RasterizerDesc{});
    if (all || w.viewport != s.viewport) m_backend->ApplyViewport(w.viewport);
    if (all || w.scissor != s.scissor) m_backend->ApplyScissor(w.scissor);
    // Copied after all the calls above. If one of them throws, `sent` keeps its old content and
    // the changes go out again at the next draw.
    s = w;
    b.sentValid = true;
}

void Device::DrawCommon(bool indexed, std::uint32_t count, std::uint32_t instances, std::uint32_t first,
                        std::int32_t baseVertex, std::uint32_t firstInstance)
{
    // The four public draw calls end up here. The checks run before the early return for empty
    // draws, so a missing binding is reported even when nothing would be drawn.
    RequirePass(indexed ? "DrawIndexed" : "Draw");
    Bound& b = *m_bound;
    if (!b.want.shader) Fail(Result::InvalidCall, "Gfx: draw without a shader");
    if (indexed && !b.want.indexBuffer)
        Fail(Result::InvalidCall, "Gfx: indexed draw without an index buffer");
    if (b.want.layout)
    {
        // Just the slots that the layout reads must have a buffer. Mask 5 asks for slots 0 and 2
        // and ignores the others.
        const std::uint32_t slots = m_pools->layouts.Find(b.want.layout)->slotMask;
        for (std::uint32_t i = 0; i < MaxVertexBuffers; ++i)
            if ((slots & (1u << i)) && !b.want.vertex[i].id)
                Fail(Result::InvalidCall, fmt::format("Gfx: draw without the vertex buffer of slot {}", i));
    }
    // An empty draw returns before Flush, so changed bindings stay pending for the next real draw.
    if (count == 0 || instances == 0) return;
    Flush();
    m_backend->Draw({b.topology, indexed, b.indexFormat, b.indexOffset, count, instances, first, baseVertex,
                     firstInstance});
}

void Device::Draw(std::uint32_t vertexCount, std::uint32_t startVertex)
{
    // A plain draw is one instance starting at instance 0; base vertex has no meaning without
    // indices.
    DrawCommon(false, vertexCount, 1, startVertex, 0, 0);
}

void Device::DrawIndexed(std::uint32_t indexCount, std::uint32_t startIndex, std::int32_t baseVertex)
{
    // `baseVertex` is signed, so it may shift the indices downwards as well.
    DrawCommon(true, indexCount, 1, startIndex, baseVertex, 0);
}

void Device::DrawInstanced(std::uint32_t vertexCount, std::uint32_t instanceCount, std::uint32_t startVertex,
                           std::uint32_t startInstance)
{
    DrawCommon(false, vertexCount, instanceCount, startVertex, 0, startInstance);
}

void Device::DrawIndexedInstanced(std::uint32_t indexCount, std::uint32_t instanceCount,
                                  std::uint32_t startIndex, std::int32_t baseVertex,
                                  std::uint32_t startInstance)
{
    DrawCommon(true, indexCount, instanceCount, startIndex, baseVertex, startInstance);
}

void Device::Present()
{
    RequireNoPass("Present");
    // Hands over the present back buffer, found by id because ResizeBackBuffer replaces it.
    m_backend->Present(m_pools->targets.Find(m_backBuffer.id)->handle, m_width, m_height);
}

std::uint32_t Device::FramesInFlight() const
{
    return m_backend->FramesInFlight();
}

bool Device::DeviceLost() const
{
    // A loss can be forced through the flag as well as reported by the back-end; either is enough.
    return m_lossForced || m_backend->ContextLost();
}

// Counts pool entries, not Create calls: shared samplers and states count once and texture views
// count as textures. The back buffer with its two textures is included, so a fresh device reports
// 3.
std::uint32_t Device::LiveResourceCount() const
{
    std::uint32_t count = 0;
    const auto add = [&](auto& pool) { pool.ForEach([&](std::uint32_t, auto&) { ++count; }); };
    add(m_pools->buffers);
    add(m_pools->textures);
    add(m_pools->samplers);
    add(m_pools->shaders);
    add(m_pools->layouts);
    add(m_pools->blends);
    add(m_pools->depths);
    add(m_pools->rasters);
    add(m_pools->targets);
    return count;
}

const std::vector<std::string>& Device::RecordedCalls() const
{
    // A back-end that keeps no record returns null. The shared empty list gives the caller a valid
    // reference in that case.
    static const std::vector<std::string> none;
    const std::vector<std::string>* r = m_backend->Recorded();
    return r ? *r : none;
}

void Device::ClearRecordedCalls()
{
    if (std::vector<std::string>* r = m_backend->Recorded()) r->clear();
}

std::unique_ptr<Device> CreateDevice(const DeviceDesc& desc)
{
    // Any backend value other than Null gets the GL back-end. The Device constructor does the
    // initialising, so its errors reach the caller of this function.
    return std::make_unique<Device>(desc.backend == Backend::Null ? MakeNullBackend() : MakeGlBackend(),
                                    desc);
}

} // namespace Gfx
