// The OpenGL back-end off-screen (SDL's EGL driver on Mesa when there is no
// display): draws and reads the pixels back, to check the conventions the layer
// promises (top-left origin, clockwise front faces, depth 0 to 1, clears that
// ignore masks and scissor, multisample resolve).
#include "Platform/Gfx.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace
{

// Positions in clip space (x, y), colour from the constant block.
const char* const VertexShader = R"(#version 450
layout(location = 0) in vec3 Position;
void main() { gl_Position = vec4(Position, 1.0); }
)";
const char* const FragmentShader = R"(#version 450
layout(std140, binding = 0) uniform Colour { vec4 colour; };
layout(location = 0) out vec4 FragColour;
void main() { FragColour = colour; }
)";

struct Rgba
{
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

void PrintTo(const Rgba& c, std::ostream* os)
{
    *os << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

class GfxGl : public ::testing::Test
{
protected:
    static constexpr std::uint32_t Size = 32;

    void SetUp() override
    {
        Gfx::DeviceDesc desc{};
        desc.width = Size;
        desc.height = Size;
        desc.headless = true;
        d = Gfx::CreateDevice(desc);
        shader = d->CreateShader(
            {.vertexSource = VertexShader, .fragmentSource = FragmentShader, .label = "test"});
        colour =
            d->CreateBuffer({.size = 16, .bindFlags = Gfx::BindConstantBuffer, .usage = Gfx::Usage::Dynamic});
        vertices = d->CreateBuffer(
            {.size = 64 * 12, .bindFlags = Gfx::BindVertexBuffer, .usage = Gfx::Usage::Dynamic});
        Gfx::InputLayoutDesc l{};
        l.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3};
        layout = d->CreateInputLayout(l);
    }

    void Bind()
    {
        d->SetShader(shader);
        d->SetInputLayout(layout);
        d->SetConstantBuffer(0, colour);
        d->SetVertexBuffer(0, vertices, 12);
    }

    // Draws triangles (x, y, z triples in clip space) in one colour.
    void DrawTriangles(std::vector<float> xyz, std::array<float, 4> rgba)
    {
        d->UpdateBuffer(colour, rgba.data(), 16);
        d->UpdateBuffer(vertices, xyz.data(), static_cast<std::uint32_t>(xyz.size() * 4));
        d->Draw(static_cast<std::uint32_t>(xyz.size() / 3));
    }

    Rgba Pixel(Gfx::TextureId texture, std::uint32_t x, std::uint32_t y)
    {
        std::vector<std::uint8_t> px;
        d->ReadPixels(texture, px);
        const std::size_t at = (static_cast<std::size_t>(y) * d->Describe(texture).width + x) * 4;
        return {px[at], px[at + 1], px[at + 2], px[at + 3]};
    }

    void BeginBackBuffer(std::array<float, 4> clear)
    {
        Gfx::PassDesc pass{};
        pass.target = d->BackBuffer();
        pass.colourLoad[0] = Gfx::LoadAction::Clear;
        pass.clearColour[0] = clear;
        pass.depthLoad = Gfx::LoadAction::Clear;
        pass.clearDepth = 1.0f;
        d->BeginPass(pass);
    }

    std::unique_ptr<Gfx::Device> d;
    Gfx::ShaderId shader{};
    Gfx::BufferId colour{}, vertices{};
    Gfx::InputLayoutId layout{};
};

TEST_F(GfxGl, TopLeftOriginAndClockwiseFrontFaces)
{
    EXPECT_EQ(d->Info().api, "OpenGL 4.5");
    EXPECT_FALSE(d->Info().renderer.empty());
    BeginBackBuffer({0, 0, 1, 1});
    Bind();
    // Top-left half of the target, clockwise on screen: drawn with back faces culled.
    DrawTriangles({-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f}, {1, 0, 0, 1});
    // The bottom-right half, counter-clockwise on screen: culled.
    DrawTriangles({1, -1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f}, {0, 1, 0, 1});
    d->EndPass();
    d->Present();
    EXPECT_EQ(Pixel(d->BackBufferColour(), 2, 2), (Rgba{255, 0, 0, 255}));   // top-left: red
    EXPECT_EQ(Pixel(d->BackBufferColour(), 29, 29), (Rgba{0, 0, 255, 255})); // bottom-right: clear colour
}

TEST_F(GfxGl, DepthTestAndClearsThatIgnoreMasksAndScissor)
{
    const Gfx::DepthStencilStateId depth =
        d->CreateDepthStencilState({.depthEnable = true, .depthWrite = true});
    const Gfx::BlendStateId noWrites =
        d->CreateBlendState({.target = {{{.writeMask = Gfx::ColourWriteNone}}}});
    const Gfx::RasterizerStateId scissor =
        d->CreateRasterizerState({.cull = Gfx::CullMode::None, .scissorEnable = true});
    BeginBackBuffer({0, 0, 0, 1});
    Bind();
    d->SetDepthStencilState(depth);
    const std::vector<float> full = {-1, 1, 0.2f, 1, 1,  0.2f, -1, -1, 0.2f,
                                     1,  1, 0.2f, 1, -1, 0.2f, -1, -1, 0.2f};
    DrawTriangles(full, {1, 0, 0, 1}); // near: depth 0.2
    std::vector<float> far = full;
    for (std::size_t i = 2; i < far.size(); i += 3)
        far[i] = 0.8f;
    DrawTriangles(far, {0, 1, 0, 1}); // behind it: hidden

    // With writes masked off and a scissor of one texel, clears still cover all.
    d->SetBlendState(noWrites);
    d->SetRasterizerState(scissor);
    d->SetScissor({0, 0, 1, 1});
    DrawTriangles(full, {1, 1, 1, 1});
    d->ClearDepthStencil(Gfx::ClearDepth, 1.0f);
    d->ClearColour(0, {0, 0, 1, 1});
    d->SetBlendState({});
    d->SetRasterizerState({});
    DrawTriangles(far, {0, 1, 0, 1}); // depth was cleared: now it shows
    d->EndPass();
    EXPECT_EQ(Pixel(d->BackBufferColour(), 16, 16), (Rgba{0, 255, 0, 255}));
}

TEST_F(GfxGl, RendersIntoTexturesAndResolvesMultisampling)
{
    // A 4x multisampled target, resolved and read back: a diagonal edge gets
    // intermediate coverage values, a flat area none.
    const Gfx::TextureId msaa = d->CreateTexture(
        {.width = 16, .height = 16, .mipLevels = 1, .sampleCount = 4, .bindFlags = Gfx::BindRenderTarget});
    const Gfx::TextureId resolved =
        d->CreateTexture({.width = 16,
                          .height = 16,
                          .mipLevels = 1,
                          .bindFlags = Gfx::BindRenderTarget | Gfx::BindShaderResource});
    Gfx::RenderTargetDesc rt{};
    rt.colour[0].texture = msaa;
    const Gfx::RenderTargetId target = d->CreateRenderTarget(rt);
    Gfx::PassDesc pass{};
    pass.target = target;
    pass.colourLoad[0] = Gfx::LoadAction::Clear;
    pass.clearColour[0] = {0, 0, 0, 1};
    d->BeginPass(pass);
    Bind();
    DrawTriangles({-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f}, {1, 1, 1, 1});
    d->EndPass();
    d->ResolveTexture(resolved, msaa);
    EXPECT_EQ(Pixel(resolved, 1, 1).r, 255);
    EXPECT_EQ(Pixel(resolved, 14, 14).r, 0);
    int partial = 0;
    for (std::uint32_t x = 0; x < 16; ++x)
    {
        const int r = Pixel(resolved, x, 15 - x).r;
        partial += r > 0 && r < 255;
    }
    EXPECT_GT(partial, 0);

    // Cube faces are render targets too: face 2 (+y) cleared alone.
    const Gfx::TextureId cube =
        d->CreateTexture({.type = Gfx::TextureType::TextureCube,
                          .width = 8,
                          .mipLevels = 1,
                          .bindFlags = Gfx::BindRenderTarget | Gfx::BindShaderResource});
    Gfx::RenderTargetDesc face{};
    face.colour[0] = {.texture = cube, .slice = 2};
    const Gfx::RenderTargetId faceTarget = d->CreateRenderTarget(face);
    d->BeginPass({.target = faceTarget});
    d->ClearColour(0, {1, 0, 1, 1});
    d->EndPass();
}

} // namespace

TEST_F(GfxGl, AtMostThreeFramesInFlight)
{
    // Off-screen, a present returns at once; without a limit the CPU could run any
    // number of frames ahead of the GPU and a frame count would mean nothing.
    for (std::uint32_t frame = 1; frame <= 8; ++frame)
    {
        BeginBackBuffer({0, 0, 1, 1});
        Bind();
        DrawTriangles({-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.5f}, {1, 0, 0, 1});
        d->EndPass();
        d->Present();
        EXPECT_EQ(d->FramesInFlight(), std::min(frame, Gfx::Device::MaxFramesInFlight)) << frame;
    }
}

TEST(GfxGlAdapter, ChosenDeviceDrawsOffScreenOrSaysItCannot)
{
    // Off-screen the context is made on the chosen EGL device: Mesa's software
    // device is always there; a card that does not exist falls back to the
    // default device, which the device info admits.
    struct Case
    {
        const char* node;
        bool honoured;
    };
    for (const Case& c : {Case{Gfx::SoftwareAdapterNode, true}, Case{"/dev/dri/card99", false}})
    {
        Gfx::DeviceDesc desc{};
        desc.width = 8;
        desc.height = 8;
        desc.headless = true;
        desc.adapterNode = c.node;
        const auto d = Gfx::CreateDevice(desc);
        EXPECT_EQ(d->Info().adapterHonoured, c.honoured) << c.node;
        if (c.honoured)
        {
            EXPECT_TRUE(d->Info().software);
        }
        Gfx::PassDesc pass{};
        pass.target = d->BackBuffer();
        pass.colourLoad[0] = Gfx::LoadAction::Clear;
        pass.clearColour[0] = {0, 1, 0, 1};
        d->BeginPass(pass);
        d->EndPass();
        d->Present();
        std::vector<std::uint8_t> px;
        d->ReadPixels(d->BackBufferColour(), px);
        ASSERT_EQ(px.size(), 8u * 8u * 4u);
        EXPECT_EQ(px[1], 255) << c.node; // green
        EXPECT_EQ(px[0], 0) << c.node;
    }
}

TEST(GfxGlSoftware, AnisotropicSamplersFilterTrilinearly)
{
    // Rows alternating black and white at level 0, mid grey at every smaller level;
    // sampled 32 texels across per pixel and one texel down. Trilinear filtering
    // takes the level of the longer axis (grey); anisotropic filtering keeps level 0
    // and averages along the rows (stripes). A software renderer's anisotropic
    // filter reads every texel under the footprint, which stalls whole frames, so
    // its anisotropic samplers must draw what the trilinear ones draw.
    Gfx::DeviceDesc desc{};
    desc.width = 32;
    desc.height = 32;
    desc.headless = true;
    desc.adapterNode = Gfx::SoftwareAdapterNode;
    const auto d = Gfx::CreateDevice(desc);
    ASSERT_TRUE(d->Info().software);

    constexpr std::uint32_t Side = 64;
    const Gfx::TextureId stripes = d->CreateTexture({.width = Side, .height = Side});
    for (std::uint32_t level = 0, side = Side; side >= 1; ++level, side /= 2)
    {
        std::vector<std::uint8_t> texels(std::size_t{side} * side * 4);
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x)
                for (std::uint32_t c = 0; c < 4; ++c)
                    texels[(std::size_t{y} * side + x) * 4 + c] =
                        c == 3 ? 255 : (level > 0 ? 128 : (y % 2 == 0 ? 255 : 0));
        d->UpdateTexture(stripes, level, 0, texels.data());
    }
    const Gfx::ShaderId shader = d->CreateShader(
        {.vertexSource = R"(#version 450
void main() { gl_Position = vec4(vec2(gl_VertexID & 1, gl_VertexID >> 1) * 4.0 - 1.0, 0.5, 1.0); }
)",
         .fragmentSource = R"(#version 450
layout(binding = 0) uniform sampler2D stripes;
layout(location = 0) out vec4 FragColour;
void main() { FragColour = texture(stripes, vec2(gl_FragCoord.x * 0.5, gl_FragCoord.y / 64.0)); }
)",
         .label = "stripes"});
    const Gfx::RasterizerStateId noCulling = d->CreateRasterizerState({.cull = Gfx::CullMode::None});
    const auto draw = [&](Gfx::Filter filter)
    {
        const Gfx::SamplerId sampler = d->CreateSampler(
            {.filter = filter, .addressU = Gfx::AddressMode::Wrap, .addressV = Gfx::AddressMode::Wrap});
        Gfx::PassDesc pass{};
        pass.target = d->BackBuffer();
        pass.colourLoad[0] = Gfx::LoadAction::Clear;
        d->BeginPass(pass);
        d->SetRasterizerState(noCulling);
        d->SetShader(shader);
        d->SetTexture(0, stripes);
        d->SetSampler(0, sampler);
        d->Draw(3);
        d->EndPass();
        std::vector<std::uint8_t> px;
        d->ReadPixels(d->BackBufferColour(), px);
        d->Destroy(sampler);
        return px;
    };
    const std::vector<std::uint8_t> trilinear = draw(Gfx::Filter::Linear);
    ASSERT_EQ(trilinear.size(), 32u * 32u * 4u);
    EXPECT_NEAR(trilinear[(16 * 32 + 16) * 4], 128, 2); // grey: the smaller level
    EXPECT_EQ(draw(Gfx::Filter::Anisotropic), trilinear);
}
