// The explosion on the GPU (OpenGL off-screen): one step matches the plain C++ step
// within half-float error, the projection lowers the divergence, and a drawn 32-cell
// explosion lights pixels inside its cube's outline only.
#include "Core/World/Explosion.h"
#include "Core/World/ExplosionCpu.h"
#include "EffectsFixture.h"
#include "Platform/Half.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/Textures.h"

#include <cmath>
#include <fstream>

namespace
{
using namespace QRX::Math;

// Joins byte pairs low byte first, so 0x00, 0x3C becomes 0x3C00, which is 1.0. Channels stay
// interleaved: channel k of texel i in a four-channel volume lands at i * 4 + k.
std::vector<float> Halves(const std::vector<std::uint8_t>& bytes)
{
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = QRX::HalfToFloat(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
    return out;
}

// The picture is only for looking at; no expectation depends on it.
void SavePng(Gfx::Device& device, const std::string& name)
{
    Toolkit::Image image;
    image.width = device.BackBufferWidth();
    image.height = device.BackBufferHeight();
    device.ReadPixels(device.BackBufferColour(), image.rgba);
    const std::vector<std::uint8_t> png = Toolkit::WritePng(image);
    std::ofstream(ScreenshotPath(name), std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                static_cast<std::streamsize>(png.size()));
}

TEST(ExplosionGpu, StepsMatchTheCpuStepAndProjectionLowersDivergence)
{
    EffectsFixture fx(Gfx::Backend::OpenGL);
    Gfx::Device& device = fx.Device();
    auto programs = std::make_shared<ExplosionPrograms>(device);
    QRXExplosion e(fx.resources.get(), programs, {16, 16, 16}, 1);
    e.Restart();
    const Matrix I = MatrixIdentity();
    // The steps below call Simulate directly instead of Render, so the constants are uploaded by
    // hand, once, before the first step.
    e.UploadConstants(device, I, I, {}, {1, 1, 1});
    FluidGrid cpu(16, 16, 16);
    const int steps = 4;
    for (int i = 0; i < steps; ++i)
    {
        e.Simulate(device);
        // The source is on in each CPU step, so the comparison holds only while the GPU's source
        // pass runs in all four as well.
        CpuFluidStep(cpu, true, 1);
    }
    std::vector<std::uint8_t> bytes;
    device.ReadTexture(e.VolumeTexture(QRXExplosion::VelocityA), 0, bytes);
    const std::vector<float> gpu = Halves(bytes);
    // 4096 cells of four channels. This has to stop the test on a mismatch, because the loop below
    // indexes gpu by the CPU grid's size.
    ASSERT_EQ(gpu.size(), 16u * 16 * 16 * 4);
    double largest = 0, worst = 0;
    int lit = 0;
    for (std::size_t i = 0; i < cpu.velocityA.size(); ++i)
    {
        const Float4 c = cpu.velocityA[i];
        const float expected[4] = {c.x, c.y, c.z, c.w};
        for (int k = 0; k < 4; ++k)
        {
            // The error is scored as a fraction of its allowance: an expected 2.0 allows 0.012, so
            // being off by 0.006 scores 0.5. The constant 0.004 keeps the allowance above zero for
            // empty cells.
            const double error = std::abs(gpu[i * 4 + k] - expected[k]);
            // Half floats carry 11 bits: an error of a few units in the last place,
            // a little more where a neighbour rounded the other way on its way here.
            worst = std::max(worst, error / (std::abs(expected[k]) * 0.004 + 0.004));
            largest = std::max(largest, static_cast<double>(std::abs(expected[k])));
        }
        lit += c.w > 0.01f;
    }
    // Two grids of zeros would agree perfectly, so this and the next check make sure there was
    // something to compare.
    EXPECT_GT(lit, 20) << "the source put fire into the grid";
    EXPECT_GT(largest, 0.5);
    EXPECT_LE(worst, 1.0) << "GPU and CPU steps differ beyond half-float error";

    // The display volume holds the density.
    device.ReadTexture(e.VolumeTexture(QRXExplosion::Display), 0, bytes);
    const std::vector<float> display = Halves(bytes);
    // 97 is 6 * 16 + 1, so each sample moves one cell along the row instead of testing the same
    // column again.
    for (std::size_t i = 0; i < display.size(); i += 97)
        EXPECT_NEAR(display[i], cpu.display[i], std::abs(cpu.display[i]) * 0.004 + 0.004) << i;

    // The divergence volume holds the field before the last projection: the projected
    // field has less.
    device.ReadTexture(e.VolumeTexture(QRXExplosion::Divergence), 0, bytes);
    const std::vector<float> before = Halves(bytes);
    // One value per cell, however they are packed into texels; only magnitudes are summed, so
    // their order does not matter.
    ASSERT_EQ(before.size(), 16u * 16 * 16);
    double beforeTotal = 0;
    for (float d : before)
        beforeTotal += std::abs(d);
    // The GPU's velocities go into a CPU grid so that TotalDivergence can measure them.
    FluidGrid projected(16, 16, 16);
    for (std::size_t i = 0; i < projected.velocityA.size(); ++i)
        projected.velocityA[i] = {gpu[i * 4], gpu[i * 4 + 1], gpu[i * 4 + 2], gpu[i * 4 + 3]};
    const double afterTotal = TotalDivergence(projected, projected.velocityA);
    EXPECT_GT(beforeTotal, 1.0);
    // Ten Jacobi iterations only approximate the pressure, so the test asks for a drop of a fifth,
    // not for zero.
    EXPECT_LT(afterTotal, beforeTotal * 0.8);
}

TEST(ExplosionGpu, DrawnExplosionLightsPixelsInsideItsCubeOnly)
{
    constexpr int Size = 96;
    EffectsFixture fx(Gfx::Backend::OpenGL, Size, Size);
    Gfx::Device& device = fx.Device();
    Toolkit::CommonStates states(device);
    // This set is never drawn: constructing one clears ExplosionsEnabled when the shaders cannot
    // be read, which the next line checks.
    QRXExplosionSet set(fx.resources.get());
    ASSERT_TRUE(ExplosionsEnabled);
    // The bench scene's view of a stress explosion, made small.
    auto programs = std::make_shared<ExplosionPrograms>(device);
    QRXExplosion e(fx.resources.get(), programs, {32, 32, 32}, 1);
    e.Restart();
    // A turn of -90 degrees about x: the half angle is -45 degrees, hence -sqrt(0.5) and
    // sqrt(0.5). The cube stays aligned with the screen's axes, so a rectangle can describe its
    // outline.
    e.orientation = {-std::sqrt(0.5f), 0.0f, 0.0f, std::sqrt(0.5f)};
    e.tint = {1, 0.5f, 0, 1};
    const Matrix view = MatrixLookAtLH({0, 0, -37.5f}, {0, 0, 0}, {0, 1, 0});
    const Matrix projection = MatrixPerspectiveFovLH(3.14159265f / 2, 1.0f, 0.5f, 5000.0f);
    const Float3 scale{StressExplosionScale, StressExplosionScale, StressExplosionScale};
    // 0.05 s exceeds the 1/30 s a step needs, so each frame advances the simulation.
    for (int frame = 0; frame < 6; ++frame)
    {
        // Clearing to black each frame leaves only the last drawing for the pixel count.
        device.BeginPass({.target = device.BackBuffer(),
                          .colourLoad = {Gfx::LoadAction::Clear},
                          .clearColour = {{{0, 0, 0, 1}}},
                          .depthLoad = Gfx::LoadAction::Clear,
                          .clearDepth = 1.0f});
        device.SetBlendState(states.NonPremultiplied());
        device.SetDepthStencilState(states.DepthRead());
        device.SetRasterizerState(states.CullClockwise());
        ASSERT_TRUE(e.Render(device, view, projection, {0, 0, -37.5f}, 0.05, scale));
        device.EndPass();
    }
    SavePng(device, "explosion.png");
    std::vector<std::uint8_t> rgba;
    device.ReadPixels(device.BackBufferColour(), rgba);

    // The cube's outline on screen: the bounding rectangle of its projected corners.
    const Matrix world = MatrixScaling(scale.x, scale.y, scale.z) * MatrixRotationQuaternion(e.orientation);
    // Each edge starts at the opposite side of the screen, so the first corner on screen replaces
    // it.
    float left = Size, right = 0, top = Size, bottom = 0;
    for (int c = 0; c < 8; ++c)
    {
        // The bits of c choose the signs: c = 5 gives (0.5, -0.5, 0.5).
        const Float3 corner{c & 1 ? 0.5f : -0.5f, c & 2 ? 0.5f : -0.5f, c & 4 ? 0.5f : -0.5f};
        const Float3 ndc = Vector3TransformCoord(corner, world * view * projection);
        // Screen y grows downwards, so y is flipped: (-1, 1) maps to pixel (0, 0) and (0, 0) to
        // (48, 48).
        const float x = (ndc.x * 0.5f + 0.5f) * Size, y = (0.5f - ndc.y * 0.5f) * Size;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
    int inside = 0, outside = 0;
    for (int y = 0; y < Size; ++y)
        for (int x = 0; x < Size; ++x)
        {
            const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * Size + x) * 4];
            // Nearly black pixels count as background: (10, 10, 9) is skipped, (10, 10, 10) is
            // counted.
            if (p[0] + p[1] + p[2] < 30) continue;
            // One pixel of slack absorbs rounding at the edges: with left at 20.4, column 20 still
            // counts as inside.
            const bool in = x >= left - 1 && x <= right + 1 && y >= top - 1 && y <= bottom + 1;
            (in ? inside : outside) += 1;
        }
    EXPECT_GT(inside, 20) << "the fire shows";
    EXPECT_EQ(outside, 0);
}

} // namespace
