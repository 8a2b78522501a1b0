// Compute, volumes, image units, float clears, read-back and event ranges of the
// graphics layer: what reaches the back-end (null) and what the GPU computes
// (OpenGL off-screen).
#include "Platform/Gfx.h"
#include "Platform/Half.h"

#include <gtest/gtest.h>

namespace
{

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

// Writes x + 10 y + 100 z into every texel of an 8-texel volume (one group of 4^3
// threads per 4^3 texels), then a second pass doubles it into another volume through
// a texture read, which needs the first pass's writes to be visible.
const char* const FillShader = R"(#version 450
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;
layout(binding = 0, rgba16f) uniform writeonly image3D Out;
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    imageStore(Out, p, vec4(p.x + 10 * p.y + 100 * p.z, 1.0, 2.0, 3.0));
}
)";
const char* const DoubleShader = R"(#version 450
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;
layout(binding = 0) uniform sampler3D In;
layout(binding = 0, r16f) uniform writeonly image3D Out;
layout(std140, binding = 0) uniform Constants { vec4 scale; };
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    imageStore(Out, p, vec4(texelFetch(In, p, 0).x * scale.x));
}
)";

class GfxComputeGl : public ::testing::Test
{
protected:
    void SetUp() override { d = MakeDevice(Gfx::Backend::OpenGL); }
    std::unique_ptr<Gfx::Device> d;
};

TEST_F(GfxComputeGl, PassesSeeEachOthersWritesAndReadBackGivesTheTexels)
{
    const Gfx::TextureId a = d->CreateTexture(Volume(8, Gfx::Format::RGBA16_Float));
    const Gfx::TextureId b = d->CreateTexture(Volume(8, Gfx::Format::R16_Float));
    const Gfx::ShaderId fill = d->CreateShader({.label = "fill", .computeSource = FillShader});
    const Gfx::ShaderId twice = d->CreateShader({.label = "double", .computeSource = DoubleShader});
    const float scale[4] = {2, 0, 0, 0};
    const Gfx::BufferId constants =
        d->CreateBuffer({.size = 16, .bindFlags = Gfx::BindConstantBuffer, .usage = Gfx::Usage::Immutable,
                         .initialData = scale});
    const Gfx::SamplerId point = d->CreateSampler({.filter = Gfx::Filter::Point});
    d->ClearTextureFloat(b, {7, 0, 0, 0});
    std::vector<std::uint8_t> bytes;
    d->ReadTexture(b, 0, bytes);
    ASSERT_EQ(bytes.size(), 8u * 8 * 8 * 2);
    EXPECT_EQ(QRX::HalfToFloat(static_cast<std::uint16_t>(bytes[1022] | bytes[1023] << 8)), 7.0f);

    d->BeginEvent("Fill");
    d->SetComputeShader(fill);
    d->SetUnorderedAccess(0, a);
    d->Dispatch(2, 2, 2);
    d->EndEvent();
    d->SetComputeShader(twice);
    d->SetUnorderedAccess(0, b);
    d->SetTexture(0, a);
    d->SetSampler(0, point);
    d->SetConstantBuffer(0, constants);
    d->Dispatch(2, 2, 2);

    d->ReadTexture(a, 0, bytes);
    ASSERT_EQ(bytes.size(), 8u * 8 * 8 * 8);
    auto halfAt = [&](std::size_t index) {
        return QRX::HalfToFloat(static_cast<std::uint16_t>(bytes[index * 2] | bytes[index * 2 + 1] << 8));
    };
    // Texel (3, 5, 7), x fastest: channels x, y, z, w.
    const std::size_t texel = 3 + 8 * (5 + 8 * 7);
    EXPECT_EQ(halfAt(texel * 4), 753.0f);
    EXPECT_EQ(halfAt(texel * 4 + 3), 3.0f);
    d->ReadTexture(b, 0, bytes);
    EXPECT_EQ(halfAt(texel), 1506.0f);
    EXPECT_EQ(halfAt(0), 0.0f);
}

TEST_F(GfxComputeGl, AVolumeTooLargeForTheDeviceThrows)
{
    // 2048^3 half floats are 64 GiB: no software device holds that.
    Gfx::TextureDesc huge = Volume(2048, Gfx::Format::RGBA16_Float);
    EXPECT_THROW(d->CreateTexture(huge), QRX::com_exception);
    // The device goes on working.
    EXPECT_NO_THROW(d->CreateTexture(Volume(4, Gfx::Format::R16_Float)));
}

} // namespace
