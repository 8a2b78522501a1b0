// The graphics layer's common part through the null back-end: defaults,
// validation and the binding cache (what reaches the back-end, and when).
#include "Platform/Gfx.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace
{

// Width and height differ, so a back buffer with the two swapped would fail the width check of 64.
std::unique_ptr<Gfx::Device> NullDevice()
{
    Gfx::DeviceDesc desc{};
    desc.backend = Gfx::Backend::Null;
    desc.width = 64;
    desc.height = 32;
    return Gfx::CreateDevice(desc);
}

// Keeps the recorded order. rfind with position 0 can match only at the very start, so "Apply"
// gathers ApplyBlend, ApplyTexture and the like but not a call that merely contains the word.
std::vector<std::string> CallsStartingWith(const Gfx::Device& device, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& c : device.RecordedCalls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// Each test gets its own device, with a shader and a dynamic 64-byte vertex buffer ready but not
// bound. Tests that count calls clear the record first, so earlier work is not counted.
class GfxNull : public ::testing::Test
{
protected:
    void SetUp() override
    {
        d = NullDevice();
        shader = d->CreateShader({.vertexSource = "vs"});
        vb = d->CreateBuffer({.size = 64, .bindFlags = Gfx::BindVertexBuffer, .usage = Gfx::Usage::Dynamic});
    }

    // Opens a pass that the caller must close with EndPass, since passes do not nest. Load actions
    // stay at their zeroed defaults.
    void BeginBackBuffer()
    {
        Gfx::PassDesc pass{};
        pass.target = d->BackBuffer();
        d->BeginPass(pass);
    }

    std::unique_ptr<Gfx::Device> d;
    Gfx::ShaderId shader{};
    Gfx::BufferId vb{};
};

TEST_F(GfxNull, ZeroedDescsGetTheirDefaults)
{
    const Gfx::TextureId plain = d->CreateTexture({.width = 256, .height = 64});
    const Gfx::TextureDesc& p = d->Describe(plain);
    EXPECT_EQ(p.format, Gfx::Format::RGBA8_UNorm);
    // The longer side sets the count: 256, 128, 64, 32, 16, 8, 4, 2, 1 is nine levels, although
    // the height of 64 is down to 1 after seven.
    EXPECT_EQ(p.mipLevels, 9u); // 256 -> 1
    EXPECT_EQ(p.arraySize, 1u);
    EXPECT_EQ(p.sampleCount, 1u);
    EXPECT_EQ(p.bindFlags, static_cast<std::uint32_t>(Gfx::BindShaderResource));

    // Only the width is given: the height follows it, the array size becomes the six faces, and 32
    // down to 1 makes six levels.
    const Gfx::TextureDesc& cube =
        d->Describe(d->CreateTexture({.type = Gfx::TextureType::TextureCube, .width = 32}));
    EXPECT_EQ(cube.height, 32u);
    EXPECT_EQ(cube.arraySize, 6u);
    EXPECT_EQ(cube.mipLevels, 6u);

    // The back buffer: colour and depth textures of the device's size.
    EXPECT_EQ(d->Describe(d->BackBufferColour()).width, 64u);
    EXPECT_EQ(d->Describe(d->BackBufferDepth()).format, Gfx::Format::D24_UNorm_S8_UInt);

    // A zeroed blend desc: one/zero, all channels, copied to every target.
    d->ClearRecordedCalls();
    BeginBackBuffer();
    d->SetShader(shader);
    d->SetBlendState(d->CreateBlendState({}));
    // State setters only note the binding; the draw is what sends it to the back-end, so without
    // it no ApplyBlend would be recorded.
    d->Draw(3);
    const auto blends = CallsStartingWith(*d, "ApplyBlend");
    // Must stop the test on failure, because the next line indexes the first entry.
    ASSERT_EQ(blends.size(), 1u);
    EXPECT_NE(blends[0].find("enable=false src=2 dest=1 mask=15"), std::string::npos) << blends[0];
}

// Runs a table of calls that must each throw with a given result code. They share one device, and
// no pass is ever begun, which is what makes the plain Draw case invalid.
TEST_F(GfxNull, RefusesBadDescsAndMisuse)
{
    struct Case
    {
        const char* what;
        std::function<void(Gfx::Device&)> call;
        std::int32_t result;
    };
    // Both textures are valid colour targets and differ only in size, so the mismatch is the only
    // reason to refuse them as a pair.
    const Gfx::TextureId small =
        d->CreateTexture({.width = 16, .height = 16, .bindFlags = Gfx::BindRenderTarget});
    const Gfx::TextureId large =
        d->CreateTexture({.width = 32, .height = 32, .bindFlags = Gfx::BindRenderTarget});
    // Destroyed before the table runs, so the case holds an id that was once valid rather than one
    // that never existed.
    const Gfx::BufferId gone = d->CreateBuffer({.size = 16, .bindFlags = Gfx::BindIndexBuffer});
    d->Destroy(gone);
    const Case cases[] = {
        {"empty buffer", [](Gfx::Device& g) { g.CreateBuffer({.bindFlags = Gfx::BindVertexBuffer}); },
         Gfx::Result::InvalidArgument},
        {"two buffer kinds",
         [](Gfx::Device& g)
         { g.CreateBuffer({.size = 16, .bindFlags = Gfx::BindVertexBuffer | Gfx::BindIndexBuffer}); },
         Gfx::Result::InvalidArgument},
        {"constant buffer not a multiple of 16",
         [](Gfx::Device& g) { g.CreateBuffer({.size = 20, .bindFlags = Gfx::BindConstantBuffer}); },
         Gfx::Result::InvalidArgument},
        {"immutable without data",
         [](Gfx::Device& g) {
             g.CreateBuffer({.size = 16, .bindFlags = Gfx::BindVertexBuffer, .usage = Gfx::Usage::Immutable});
         },
         Gfx::Result::InvalidArgument},
        {"cube with unequal sides",
         [](Gfx::Device& g)
         { g.CreateTexture({.type = Gfx::TextureType::TextureCube, .width = 32, .height = 16}); },
         Gfx::Result::InvalidArgument},
        {"more samples than the device has",
         [](Gfx::Device& g)
         {
             // One mip level is asked for explicitly, so the sample count is the only thing wrong
             // and the answer is Unsupported, not InvalidArgument.
             g.CreateTexture({.width = 8,
                              .height = 8,
                              .mipLevels = 1,
                              .sampleCount = 8,
                              .bindFlags = Gfx::BindRenderTarget});
         },
         Gfx::Result::Unsupported},
        {"multisampled with mips",
         [](Gfx::Device& g) {
             // With mipLevels left at zero the default is a full chain, four levels for 8 by 8,
             // which conflicts with having several samples.
             g.CreateTexture({.width = 8, .height = 8, .sampleCount = 4, .bindFlags = Gfx::BindRenderTarget});
         },
         Gfx::Result::InvalidArgument},
        {"depth format as colour target",
         [](Gfx::Device& g)
         {
             g.CreateTexture({.width = 8,
                              .height = 8,
                              .format = Gfx::Format::D32_Float,
                              .bindFlags = Gfx::BindRenderTarget});
         },
         Gfx::Result::InvalidArgument},
        {"one location twice",
         [](Gfx::Device& g)
         {
             Gfx::InputLayoutDesc l{};
             l.elements[0] = {.location = 1, .format = Gfx::VertexFormat::Float3};
             // Offset 12 lies just past the three floats of the first element, so the two do not
             // overlap and only the repeated location is at fault.
             l.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float2, .offset = 12};
             g.CreateInputLayout(l);
         },
         Gfx::Result::InvalidArgument},
        {"attachments of two sizes",
         [&](Gfx::Device& g)
         {
             Gfx::RenderTargetDesc rt{};
             rt.colour[0].texture = small;
             rt.colour[1].texture = large;
             g.CreateRenderTarget(rt);
         },
         Gfx::Result::InvalidArgument},
        {"draw outside a pass", [](Gfx::Device& g) { g.Draw(3); }, Gfx::Result::InvalidCall},
        {"a destroyed buffer's id", [&](Gfx::Device& g) { g.SetIndexBuffer(gone, Gfx::IndexFormat::UInt16); },
         Gfx::Result::InvalidArgument},
        {"update of an immutable buffer",
         [](Gfx::Device& g)
         {
             const int data[4] = {};
             // Creation has its initial data and must succeed. Were it to throw InvalidArgument
             // instead, the expected InvalidCall would not match and the case would fail.
             const Gfx::BufferId b = g.CreateBuffer({.size = 16,
                                                     .bindFlags = Gfx::BindVertexBuffer,
                                                     .usage = Gfx::Usage::Immutable,
                                                     .initialData = data});
             g.UpdateBuffer(b, data, 16);
         },
         Gfx::Result::InvalidCall},
    };
    for (const Case& c : cases)
    {
        try
        {
            c.call(*d);
            // Reached only when the call returned normally. It records the failure without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch (const QRX::com_exception& e)
        {
            EXPECT_EQ(e.result(), c.result) << c.what << ": " << e.message();
            EXPECT_FALSE(e.message().empty()) << c.what;
        }
    }
}

// Adds one binding at a time, each after the draw that fails for lack of it. A refused draw leaves
// the pass open, so the next step can go on in it.
TEST_F(GfxNull, DrawsNeedTheirBindings)
{
    Gfx::InputLayoutDesc l{};
    // The layout reads from slot 1, so the check has to follow the layout's slots and not just
    // look at slot 0.
    l.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .bufferSlot = 1};
    const Gfx::InputLayoutId layout = d->CreateInputLayout(l);
    BeginBackBuffer();
    EXPECT_THROW(d->Draw(3), QRX::com_exception); // no shader
    d->SetShader(shader);
    EXPECT_THROW(d->DrawIndexed(3), QRX::com_exception); // no index buffer
    d->SetInputLayout(layout);
    EXPECT_THROW(d->Draw(3), QRX::com_exception); // slot 1 of the layout is empty
    // Stride 12 is one Float3. Three vertices take 36 of the buffer's 64 bytes.
    d->SetVertexBuffer(1, vb, 12);
    EXPECT_NO_THROW(d->Draw(3));
    // A render target of the pass cannot be sampled in it.
    EXPECT_THROW(d->SetTexture(0, d->BackBufferColour()), QRX::com_exception);
    EXPECT_THROW(d->BeginPass({.target = d->BackBuffer()}), QRX::com_exception); // passes do not nest
    // Closes the first pass, which the refused BeginPass left open.
    d->EndPass();
}

TEST_F(GfxNull, OnlyChangedBindingsReachTheBackEnd)
{
    const Gfx::BlendStateId additive = d->CreateBlendState(
        {.target = {{{.enable = true, .src = Gfx::BlendFactor::One, .dest = Gfx::BlendFactor::One}}}});
    // Equal descs give the same state object, as Direct3D does.
    const Gfx::BlendStateId again = d->CreateBlendState(
        {.target = {{{.enable = true, .src = Gfx::BlendFactor::One, .dest = Gfx::BlendFactor::One}}}});
    EXPECT_EQ(again, additive);

    BeginBackBuffer();
    d->SetShader(shader);
    d->SetVertexBuffer(0, vb, 16);
    // This draw flushes the bindings made so far; clearing the record afterwards leaves only what
    // later draws send.
    d->Draw(3);
    d->ClearRecordedCalls();

    d->Draw(3); // nothing changed
    EXPECT_EQ(d->RecordedCalls(),
              (std::vector<std::string>{"Draw topology=0 indexed=false count=3 instances=1 first=0 base=0"}));

    d->ClearRecordedCalls();
    d->SetBlendState(additive);
    d->SetVertexBuffer(0, vb, 32); // set twice: only the last value counts
    // Stride 16 is what the back-end already has, so the detour through 32 sends nothing. The two
    // calls counted below are ApplyBlend and Draw.
    d->SetVertexBuffer(0, vb, 16);
    d->Draw(3);
    EXPECT_EQ(d->RecordedCalls().size(), 2u);
    EXPECT_EQ(CallsStartingWith(*d, "ApplyBlend").size(), 1u);

    d->ClearRecordedCalls();
    // Same id as the bound state, so setting it marks nothing as changed.
    d->SetBlendState(again);
    d->Draw(3);
    EXPECT_EQ(CallsStartingWith(*d, "Apply").size(), 0u);

    // A destroyed buffer is unbound, and the back-end hears of it.
    d->ClearRecordedCalls();
    d->Destroy(vb);
    // Still allowed with slot 0 empty, because no input layout is set that would require it. The
    // draw is also what passes the unbinding on.
    d->Draw(3);
    EXPECT_EQ(CallsStartingWith(*d, "ApplyVertexBuffer"),
              (std::vector<std::string>{"ApplyVertexBuffer 0 0 stride=0 offset=0"}));
    d->EndPass();
}

TEST_F(GfxNull, PassesSetTheViewportAndUnbindTheirTargets)
{
    const Gfx::TextureId colour = d->CreateTexture(
        {.width = 16, .height = 8, .bindFlags = Gfx::BindRenderTarget | Gfx::BindShaderResource});
    Gfx::RenderTargetDesc rtDesc{};
    rtDesc.colour[0].texture = colour;
    const Gfx::RenderTargetId rt = d->CreateRenderTarget(rtDesc);

    BeginBackBuffer();
    d->SetShader(shader);
    // Legal here, since this pass draws to the back buffer and not to this texture. The binding
    // then outlasts the pass.
    d->SetTexture(3, colour);
    d->Draw(3);
    d->EndPass();
    d->ClearRecordedCalls();

    d->BeginPass({.target = rt});
    // The shader set in the earlier pass is still bound, so this draw needs no new one. It flushes
    // the viewport, the scissor and the emptied slot 3.
    d->Draw(3);
    d->EndPass();
    EXPECT_EQ(CallsStartingWith(*d, "ApplyViewport"),
              (std::vector<std::string>{"ApplyViewport 0 0 16 8 0 1"}));
    EXPECT_EQ(CallsStartingWith(*d, "ApplyScissor"), (std::vector<std::string>{"ApplyScissor 0 0 16 8"}));
    EXPECT_EQ(CallsStartingWith(*d, "ApplyTexture"), (std::vector<std::string>{"ApplyTexture 3 0"}));
    // Still in use by the render target: the texture stays.
    EXPECT_THROW(d->Destroy(colour), QRX::com_exception);
    // The render target has to go first; the refused Destroy above left the texture intact, so it
    // can be destroyed now.
    d->Destroy(rt);
    EXPECT_NO_THROW(d->Destroy(colour));
}

} // namespace
