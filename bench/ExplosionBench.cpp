// The explosion as a GPU load: one fluid step at 32, 64 and 128 cells a side on this
// machine's renderer in nanoseconds per cell, beside the plain C++ step of the same
// arithmetic on 8 threads; and the stress scene drawn off-screen at 1280x720 for a
// while at a stress level, its frame times fed to CFrametimeStats.
//
//     explosion_bench step [sides...]      (run from the program folder: App/ shaders)
//     explosion_bench stress <level> [s]   (level 0 = 128 cells, 1 = 256; 10 s)
#include "Core/FrametimeStats.h"
#include "Core/World/Explosion.h"
#include "Core/World/ExplosionCpu.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Plumbing/DeviceResources.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace QRX::Math;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

std::unique_ptr<QRX::DeviceResources> MakeResources(int width, int height)
{
    auto r = std::make_unique<QRX::DeviceResources>();
    r->SetWindow(nullptr, width, height);
    r->CreateDeviceResources();
    return r;
}

// Waits for the GPU: a read-back returns only when everything before it is done.
void Finish(Gfx::Device& device, Gfx::TextureId tiny)
{
    std::vector<std::uint8_t> rgba;
    device.ReadPixels(tiny, rgba);
}

int Step(const std::vector<int>& sides)
{
    auto resources = MakeResources(64, 64);
    Gfx::Device& device = *resources->GetD3DDevice();
    std::printf("renderer: %s\n", device.Info().renderer.c_str());
    const Gfx::TextureId tiny =
        device.CreateTexture({.width = 1, .height = 1, .bindFlags = Gfx::BindShaderResource | Gfx::BindRenderTarget});
    auto programs = std::make_shared<ExplosionPrograms>(device);
    std::printf("%6s %14s %14s %8s\n", "cells", "GPU ns/cell", "C++ ns/cell", "C++/GPU");
    for (int side : sides)
    {
        const auto n = static_cast<float>(side);
        QRXExplosion e(resources.get(), programs, {n, n, n}, 1);
        e.Restart();
        const Matrix I = MatrixIdentity();
        e.UploadConstants(device, I, I, {}, {1, 1, 1});
        e.Simulate(device); // compiles and warms the pipelines
        Finish(device, tiny);
        const int steps = side <= 64 ? 20 : side <= 128 ? 5 : 2;
        const auto t0 = Clock::now();
        for (int i = 0; i < steps; ++i)
            e.Simulate(device);
        Finish(device, tiny);
        const double cells = static_cast<double>(side) * side * side;
        const double gpu = Seconds(t0, Clock::now()) / steps / cells * 1e9;

        FluidGrid grid(side, side, side);
        CpuFluidStep(grid, true, 8);
        const int cpuSteps = side <= 64 ? 10 : side <= 128 ? 3 : 1;
        const auto t1 = Clock::now();
        for (int i = 0; i < cpuSteps; ++i)
            CpuFluidStep(grid, true, 8);
        const double cpu = Seconds(t1, Clock::now()) / cpuSteps / cells * 1e9;
        std::printf("%4d^3 %14.2f %14.2f %8.2f\n", side, gpu, cpu, cpu / gpu);
    }
    device.Destroy(tiny);
    return 0;
}

int Stress(int level, double seconds)
{
    constexpr int Width = 1280, Height = 720;
    auto resources = MakeResources(Width, Height);
    Gfx::Device& device = *resources->GetD3DDevice();
    Toolkit::CommonStates states(device);
    QRXExplosionSet set(resources.get());
    if (!ExplosionsEnabled)
    {
        std::fprintf(stderr, "explosions are off (shaders missing? run from the program folder)\n");
        return 1;
    }
    set.StartStressExplosion(resources.get(), level);
    const Matrix view = MatrixLookAtLH({0, 0, -37.5f}, {0, 0, 0}, {0, 1, 0});
    const Matrix projection = MatrixPerspectiveFovLH(3.14159265f / 2, static_cast<float>(Width) / Height, 0.5f, 5000);
    // The off-screen window's swap does not wait for the GPU: each frame waits for its
    // own work through a read-back, so frame times are what the GPU took.
    const Gfx::TextureId tiny =
        device.CreateTexture({.width = 1, .height = 1, .bindFlags = Gfx::BindShaderResource | Gfx::BindRenderTarget});
    CFrametimeStats stats;
    std::uint32_t frames = 0;
    const auto start = Clock::now();
    auto last = start;
    double previousFrame = 1.0 / 60;
    while (Seconds(start, last) < seconds)
    {
        device.BeginPass({.target = device.BackBuffer(),
                          .colourLoad = {Gfx::LoadAction::Clear},
                          .clearColour = {{{0, 0, 0, 1}}},
                          .depthLoad = Gfx::LoadAction::Clear,
                          .clearDepth = 1.0f});
        // The frame time is the last frame's, as the application's clock gives it.
        const double dt = frames == 0 ? 1.0 / 60 : previousFrame;
        set.Render(device, view, projection, states, {0, 0, -37.5f}, dt, {1, 0.3f, 0, 1});
        device.EndPass();
        device.Present();
        Finish(device, tiny);
        const auto now = Clock::now();
        stats.AddFrame(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count()));
        previousFrame = Seconds(last, now);
        last = now;
        ++frames;
    }
    std::printf("renderer: %s\n", device.Info().renderer.c_str());
    std::printf("stress level %d (%d cells a side), %dx%d, %.1f s\n", level, 128 * (level + 1), Width, Height,
                Seconds(start, last));
    std::printf("frames %u (stats %u)  fps %.2f  mean %.2f  lowest %.2f  highest %.2f  1%% low %.2f  0.1%% low %.2f\n",
                frames, stats.frameCount, stats.fps, frames / Seconds(start, last), stats.lowestFps,
                stats.highestFps, stats.onePercentLowFps, stats.pointOnePercentLowFps);
    device.Destroy(tiny);
    return stats.frameCount == frames && frames > 0 && stats.fps > 0 ? 0 : 2;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try
    {
        if (mode == "step")
        {
            std::vector<int> sides;
            for (int i = 2; i < argc; ++i)
                sides.push_back(std::atoi(argv[i]));
            if (sides.empty()) sides = {32, 64, 128};
            return Step(sides);
        }
        if (mode == "stress")
            return Stress(argc > 2 ? std::atoi(argv[2]) : 0, argc > 3 ? std::atof(argv[3]) : 10.0);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "explosion_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: explosion_bench step [sides...] | stress <level 0-3> [seconds]\n");
    return 2;
}
