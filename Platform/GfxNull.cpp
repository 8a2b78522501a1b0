// The null back-end: draws nothing and records one line per call, so tests can
// check what the common layer sends (defaults filled, redundant bindings dropped).
#include "Platform/GfxBackend.h"

#include <fmt/format.h>

namespace Gfx
{
namespace
{

// Each Create override goes through Make and nearly every other call through Record; both append
// to m_calls, so the list keeps call order. SupportsSamples and Recorded add no line. Handles are
// bare numbers: no call checks one or keeps anything behind it, so a test sees exactly what it
// passed in.
class NullBackend final : public GfxBackend
{
public:
    DeviceInfo Init(const DeviceDesc& desc) override
    {
        Record("Init {}x{}", desc.width, desc.height);
        // The texts are moved in, not copied: copying a literal into a default-made
        // string trips a false -Wrestrict in GCC 12 at -O3.
        DeviceInfo info;
        info.api = std::string("Null");
        info.renderer = std::string("Null device");
        info.vendor = std::string("QRX");
        info.version = std::string("0");
        // A request of 0 is answered with 4; any other request is granted as it stands, so 8 gives
        // 8.
        info.maxSamples = desc.maxSamples ? desc.maxSamples : 4;
        return info;
    }

    std::uint32_t CreateBuffer(const BufferDesc& d) override
    {
        // Only the presence of initial data is recorded, as true or false, so the line is the same
        // from run to run whatever the address. The usage is cast because fmt does not format a
        // scoped enum by itself.
        return Make("CreateBuffer size={} bind={} usage={} data={}", d.size, d.bindFlags,
                    static_cast<int>(d.usage), d.initialData != nullptr);
    }
    void DestroyBuffer(std::uint32_t h) override { Record("DestroyBuffer {}", h); }
    std::uint32_t CreateTexture(const TextureDesc& d) override
    {
        return Make("CreateTexture type={} {}x{} slices={} mips={} format={} samples={} bind={}",
                    static_cast<int>(d.type), d.width, d.height, d.arraySize, d.mipLevels,
                    FormatName(d.format), d.sampleCount, d.bindFlags);
    }
    void DestroyTexture(std::uint32_t h) override { Record("DestroyTexture {}", h); }
    std::uint32_t CreateSampler(const SamplerDesc& d) override
    {
        return Make("CreateSampler filter={} aniso={} maxLod={}", static_cast<int>(d.filter), d.maxAnisotropy,
                    d.maxLod);
    }
    void DestroySampler(std::uint32_t h) override { Record("DestroySampler {}", h); }
    std::uint32_t CreateShader(const ShaderDesc& d) override
    {
        // The sources are reduced to whether they are there; a shader without a geometry stage
        // gives gs=false.
        return Make("CreateShader gs={} fs={}", d.geometrySource != nullptr, d.fragmentSource != nullptr);
    }
    void DestroyShader(std::uint32_t h) override { Record("DestroyShader {}", h); }
    std::uint32_t CreateInputLayout(const InputLayoutDesc&, std::uint32_t count) override
    {
        return Make("CreateInputLayout elements={}", count);
    }
    void DestroyInputLayout(std::uint32_t h) override { Record("DestroyInputLayout {}", h); }
    std::uint32_t CreateRenderTarget(const BackendAttachment* colour, std::uint32_t count,
                                     const BackendAttachment* depth) override
    {
        // Two colour textures 3 and 4 with depth texture 5 give "CreateRenderTarget colour=2 c0=3
        // c1=4 depth=5", and Make then adds the handle. With a count of 0 the colour array is not
        // read.
        std::string text = fmt::format("CreateRenderTarget colour={}", count);
        for (std::uint32_t i = 0; i < count; ++i)
            text += fmt::format(" c{}={}", i, colour[i].texture);
        if (depth) text += fmt::format(" depth={}", depth->texture);
        // The finished text goes in as an argument: a pattern has to be known at compile time.
        return Make("{}", text);
    }
    void DestroyRenderTarget(std::uint32_t h) override { Record("DestroyRenderTarget {}", h); }

    void UpdateBuffer(std::uint32_t h, const BufferDesc&, const void*, std::uint32_t size,
                      std::uint32_t offset) override
    {
        // The bytes themselves are neither kept nor recorded, so a test can check the range of an
        // update but not its content.
        Record("UpdateBuffer {} size={} offset={}", h, size, offset);
    }
    void UpdateTexture(std::uint32_t h, const TextureDesc&, std::uint32_t mip, std::uint32_t slice,
                       const void*, std::uint32_t) override
    {
        Record("UpdateTexture {} mip={} slice={}", h, mip, slice);
    }
    void GenerateMips(std::uint32_t h, const TextureDesc&) override { Record("GenerateMips {}", h); }
    std::uint32_t CreateTextureView(std::uint32_t source, const TextureDesc& d) override
    {
        // A view takes a handle of its own from the shared counter; only this line ties it to its
        // source.
        return Make("CreateTextureView of {} format={}", source, FormatName(d.format));
    }
    // A power of two has a single bit set, so clearing the lowest bit leaves 0: 4 & 3 is 0 and
    // passes, 6 & 5 is 4 and fails. 0 passes too. The format plays no part.
    bool SupportsSamples(Format, std::uint32_t samples) const override { return (samples & (samples - 1)) == 0; }
    void ResolveTexture(std::uint32_t dest, std::uint32_t source, const TextureDesc&) override
    {
        Record("ResolveTexture {} <- {}", dest, source);
    }
    void ReadPixels(std::uint32_t h, const TextureDesc& d, std::vector<std::uint8_t>& out) override
    {
        Record("ReadPixels {}", h);
        // Replaces whatever the caller had in the vector with zeros, four bytes a pixel for every
        // format: 2x3 gives 24 bytes. The cast comes first so that the product is formed in
        // std::size_t.
        out.assign(static_cast<std::size_t>(d.width) * d.height * 4, 0);
    }

    void BeginPass(std::uint32_t rt, std::uint32_t w, std::uint32_t h, std::uint32_t, bool,
                   const PassDesc& d) override
    {
        // Of the colour load actions only the first target's is recorded.
        Record("BeginPass {} {}x{} load0={} depthLoad={}", rt, w, h, static_cast<int>(d.colourLoad[0]),
               static_cast<int>(d.depthLoad));
    }
    void EndPass() override { Record("EndPass"); }
    void ClearColour(std::uint32_t i, const std::array<float, 4>& c) override
    {
        Record("ClearColour {} {} {} {} {}", i, c[0], c[1], c[2], c[3]);
    }
    void ClearDepthStencil(std::uint32_t flags, float depth, std::uint8_t stencil) override
    {
        // fmt prints a std::uint8_t as a number, not as a character, so the stencil value stays
        // readable.
        Record("ClearDepthStencil {} {} {}", flags, depth, stencil);
    }

    void ApplyShader(std::uint32_t h) override { Record("ApplyShader {}", h); }
    void ApplyInputLayout(std::uint32_t h) override { Record("ApplyInputLayout {}", h); }
    void ApplyVertexBuffer(std::uint32_t slot, std::uint32_t h, std::uint32_t stride,
                           std::uint32_t offset) override
    {
        Record("ApplyVertexBuffer {} {} stride={} offset={}", slot, h, stride, offset);
    }
    void ApplyIndexBuffer(std::uint32_t h) override { Record("ApplyIndexBuffer {}", h); }
    void ApplyConstantBuffer(std::uint32_t slot, std::uint32_t h) override
    {
        Record("ApplyConstantBuffer {} {}", slot, h);
    }
    void ApplyTexture(std::uint32_t slot, std::uint32_t h) override { Record("ApplyTexture {} {}", slot, h); }
    void ApplySampler(std::uint32_t slot, std::uint32_t h) override { Record("ApplySampler {} {}", slot, h); }
    void ApplyBlend(std::uint32_t id, const BlendDesc& d, const std::array<float, 4>&) override
    {
        // Only target 0 is recorded, and the blend factor not at all: states that differ elsewhere
        // can be told apart only by their id.
        const TargetBlendDesc& t = d.target[0];
        Record("ApplyBlend {} enable={} src={} dest={} mask={}", id, t.enable, static_cast<int>(t.src),
               static_cast<int>(t.dest), t.writeMask);
    }
    void ApplyDepthStencil(std::uint32_t id, const DepthStencilDesc& d, std::uint8_t ref) override
    {
        Record("ApplyDepthStencil {} depth={} write={} func={} ref={}", id, d.depthEnable, d.depthWrite,
               static_cast<int>(d.depthFunc), ref);
    }
    void ApplyRasterizer(std::uint32_t id, const RasterizerDesc& d) override
    {
        Record("ApplyRasterizer {} cull={} scissor={}", id, static_cast<int>(d.cull), d.scissorEnable);
    }
    void ApplyViewport(const Viewport& v) override
    {
        Record("ApplyViewport {} {} {} {} {} {}", v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth);
    }
    void ApplyScissor(const Rect& r) override
    {
        Record("ApplyScissor {} {} {} {}", r.left, r.top, r.right, r.bottom);
    }

    void Draw(const DrawCall& c) override
    {
        Record("Draw topology={} indexed={} count={} instances={} first={} base={}",
               static_cast<int>(c.topology), c.indexed, c.count, c.instances, c.first, c.baseVertex);
    }
    void Present(std::uint32_t rt, std::uint32_t w, std::uint32_t h) override
    {
        Record("Present {} {}x{}", rt, w, h);
    }

    // Hands out the live list, not a copy: later calls show up in it, and a caller may clear it
    // between steps. The pointer is good only as long as this back-end exists.
    std::vector<std::string>* Recorded() override { return &m_calls; }

private:
    // The format_string parameter ties the pattern to the argument types, so a placeholder that
    // does not fit its argument fails to compile.
    template <typename... Args> void Record(fmt::format_string<Args...> pattern, Args&&... args)
    {
        m_calls.push_back(fmt::format(pattern, std::forward<Args>(args)...));
    }
    template <typename... Args> std::uint32_t Make(fmt::format_string<Args...> pattern, Args&&... args)
    {
        // Incremented before use, so the first handle is 1 and not 0.
        const std::uint32_t handle = ++m_next;
        // The handle is formatted apart because the pattern is checked against the caller's
        // arguments alone. A first call ends in " -> 1".
        m_calls.push_back(fmt::format(pattern, std::forward<Args>(args)...) + fmt::format(" -> {}", handle));
        return handle;
    }

    std::vector<std::string> m_calls;
    // One counter for all kinds of object, so a buffer and a texture get different numbers.
    // Destroying does not give a number back, and clearing the list does not restart it.
    std::uint32_t m_next = 0;
};

} // namespace

// The class is local to this file, so other code gets one only here, and owns it.
std::unique_ptr<GfxBackend> MakeNullBackend()
{
    return std::make_unique<NullBackend>();
}

} // namespace Gfx
