// Compute, volumes, image units, float clears, read-back and event ranges of the
// graphics layer: what reaches the back-end (null) and what the GPU computes
// (OpenGL off-screen).
#include "Platform/Gfx.h"
#include "Platform/Half.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace
{

// Picks the recorded calls that start with the prefix, in the order they were made. Searching
// backwards from position 0 can only match at the start, so the rest of the string is not scanned.
std::vector<std::string> Matching(const Gfx::Device& device, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& c : device.RecordedCalls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// A cube of the given side; for a 3D texture arraySize carries the depth. Both bind flags are set
// so that one volume can be read as a texture and written as an image.
Gfx::TextureDesc Volume(std::uint32_t side, Gfx::Format format)
{
    return {.type = Gfx::TextureType::Texture3D,
            .width = side,
            .height = side,
            .arraySize = side,
            .format = format,
            .bindFlags = Gfx::BindShaderResource | Gfx::BindUnorderedAccess};
}

std::unique_ptr<Gfx::Device> MakeDevice(Gfx::Backend backend)
{
    Gfx::DeviceDesc desc{};
    desc.backend = backend;
    desc.width = 16;
    desc.height = 16;
    desc.headless = true;
    return Gfx::CreateDevice(desc);
}

// The null back-end records its calls as text, which shows what a dispatch sends and in which
// order. The ids in that text follow the order of creation: a is 4, b is 5 and the shader 6.
TEST(GfxComputeNull, DispatchSendsImagesAndResourcesThenABarrier)
{
    auto d = MakeDevice(Gfx::Backend::Null);
    const Gfx::TextureId a = d->CreateTexture(Volume(8, Gfx::Format::RGBA16_Float));
    const Gfx::TextureId b = d->CreateTexture(Volume(8, Gfx::Format::R16_Float));
    const Gfx::ShaderId cs = d->CreateShader({.computeSource = "cs"});
    // Drops the calls made by the creations above, so that the clear is the first entry.
    d->ClearRecordedCalls();
    d->ClearTextureFloat(a, {0, 0, 0, 0});
    d->SetComputeShader(cs);
    d->SetTexture(0, a);
    d->SetUnorderedAccess(0, b);
    d->Dispatch(2, 3, 4);
    d->BeginEvent("Second");
    d->Dispatch(1, 1, 1); // nothing changed: only the dispatch and its barrier
    d->EndEvent();
    const std::vector<std::string> calls = d->RecordedCalls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], "ClearTexture 4 0 0 0 0"); // after the back buffer's colour and depth
    // One entry for two dispatches: the image is not sent again while its binding stays the same.
    EXPECT_EQ(Matching(*d, "ApplyImage"), (std::vector<std::string>{"ApplyImage 0 5 R16_FLOAT"}));
    EXPECT_EQ(Matching(*d, "Dispatch"), (std::vector<std::string>{"Dispatch 6 2x3x4", "Dispatch 6 1x1x1"}));
    // Only the end of the log is compared in full. The size check above keeps end() - 5 inside the
    // vector.
    const std::vector<std::string> tail(calls.end() - 5, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Barrier", "PushDebugGroup Second", "Dispatch 6 1x1x1", "Barrier",
                                               "PopDebugGroup"}));
}

// Each case must throw com_exception. They run in table order on one device, so a state set by one
// case is seen by the next.
TEST(GfxComputeNull, RefusesMisuse)
{
    auto d = MakeDevice(Gfx::Backend::Null);
    const Gfx::TextureId plain = d->CreateTexture({.width = 4, .height = 4});
    const Gfx::ShaderId draw = d->CreateShader({.vertexSource = "vs"});
    const Gfx::ShaderId cs = d->CreateShader({.computeSource = "cs"});
    struct Case
    {
        const char* what;
        std::function<void()> call;
    };
    // The dispatch without a shader has to come before "too many groups", which sets a valid
    // compute shader on the shared device.
    const Case cases[] = {
        {"dispatch without a shader", [&] { d->Dispatch(1, 1, 1); }},
        {"draw shader as compute", [&] { d->SetComputeShader(draw); }},
        {"compute shader as draw", [&] { d->SetShader(cs); }},
        {"image without unordered access", [&] { d->SetUnorderedAccess(0, plain); }},
        {"image slot out of range", [&] { d->SetUnorderedAccess(Gfx::MaxImageSlots, {}); }},
        {"empty volume", [&] { d->CreateTexture(Volume(0, Gfx::Format::R16_Float)); }},
        {"volume too deep", [&] { d->CreateTexture(Volume(4096, Gfx::Format::R16_Float)); }},
        {"volume with mips", [&] {
             // Starts from a volume that is valid with one level, so the second mip level is the
             // only reason left to refuse it.
             Gfx::TextureDesc v = Volume(8, Gfx::Format::R16_Float);
             v.mipLevels = 2;
             d->CreateTexture(v);
         }},
        {"depth image", [&] {
             d->CreateTexture({.width = 4, .height = 4, .format = Gfx::Format::D32_Float,
                               .bindFlags = Gfx::BindDepthStencil | Gfx::BindUnorderedAccess});
         }},
        {"mixed stages", [&] { d->CreateShader({.vertexSource = "vs", .computeSource = "cs"}); }},
        {"too many groups", [&] {
             // A valid shader is set first; otherwise the dispatch would throw for the missing
             // shader and the group count would go untested.
             d->SetComputeShader(cs);
             d->Dispatch(65536, 1, 1);
         }},
        {"unbalanced event", [&] { d->EndEvent(); }},
        {"read-back of a depth texture", [&] {
             std::vector<std::uint8_t> out;
             d->ReadTexture(d->BackBufferDepth(), 0, out);
         }},
    };
    for (const Case& c : cases)
        EXPECT_THROW(c.call(), QRX::com_exception) << c.what;
}

// Destroying a bound image or shader must also clear its binding, so that a later dispatch does
// not use an id that no longer exists.
TEST(GfxComputeNull, DestroyedImageIsUnbound)
{
    auto d = MakeDevice(Gfx::Backend::Null);
    const Gfx::TextureId v = d->CreateTexture(Volume(4, Gfx::Format::R16_Float));
    const Gfx::ShaderId cs = d->CreateShader({.computeSource = "cs"});
    d->SetComputeShader(cs);
    d->SetUnorderedAccess(1, v);
    // Sends the image to the back-end, so there is a binding to take back after the destruction.
    d->Dispatch(1, 1, 1);
    d->Destroy(v);
    d->Destroy(cs);
    EXPECT_THROW(d->Dispatch(1, 1, 1), QRX::com_exception); // the shader is gone too
    const Gfx::ShaderId cs2 = d->CreateShader({.computeSource = "cs"});
    d->SetComputeShader(cs2);
    // Cleared after the new shader is set, so the log holds only what the next dispatch sends.
    d->ClearRecordedCalls();
    d->Dispatch(1, 1, 1);
    // Slot 1 is sent again with id 0 and no format, which empties it in the back-end.
    EXPECT_EQ(Matching(*d, "ApplyImage"), (std::vector<std::string>{"ApplyImage 1 0 UNKNOWN"}));
}

TEST(HalfFloat, RoundTripsAndRounds)
{
    // These values have an exact half-float form, so the round trip must return them unchanged.
    // Among them are the largest finite half, 65504, the smallest normal one, 2^-14, and the
    // smallest subnormal one, 2^-24.
    for (float v : {0.0f, 1.0f, -2.5f, 65504.0f, 0.000061035156f, 5.9604645e-8f, 1234.0f})
        EXPECT_EQ(QRX::HalfToFloat(QRX::FloatToHalf(v)), v) << v;
    EXPECT_EQ(QRX::FloatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(QRX::FloatToHalf(1.0f + 1.0f / 4096), 0x3C00); // halfway: to even
    EXPECT_EQ(QRX::FloatToHalf(1e6f), 0x7C00);               // overflow: infinity
    // A NaN is not equal to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(QRX::HalfToFloat(QRX::FloatToHalf(std::nanf("")))));
}

} // namespace
