// Off-screen rendering for the world's tests: an OpenGL device without a window
// (Mesa's llvmpipe where there is no GPU), the scene target, a frame read back, and
// the frame kept as a PNG under the build folder (screenshots/world/) when the
// environment variable QRX_SAVE_FRAMES is set.
#pragma once

#include "Core/World/QRXScreen.h"
#include "Platform/Gfx.h"
#include "Platform/Toolkit/Textures.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace WorldTest
{
struct Rgba
{
    int r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

inline std::unique_ptr<Gfx::Device> MakeGlDevice(std::uint32_t width, std::uint32_t height)
{
    Gfx::DeviceDesc desc{};
    desc.width = width;
    desc.height = height;
    desc.headless = true;
    return Gfx::CreateDevice(desc);
}

inline void SaveFrame(const Toolkit::Image& image, const std::string& name)
{
    if (!std::getenv("QRX_SAVE_FRAMES")) return;
    const auto folder = std::filesystem::path(QRX_TEST_BIN_DIR).parent_path() / "screenshots" / "world";
    std::filesystem::create_directories(folder);
    const std::vector<std::uint8_t> png = Toolkit::WritePng(image);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

// Draws with `draw` into a scene target of the back buffer's size (cleared to black,
// depth 1), resolves it into the back buffer and reads that back.
template <typename Draw> Toolkit::Image RenderScene(Gfx::Device& device, QRXScreen& screen, Draw&& draw)
{
    Gfx::PassDesc pass{};
    pass.target = screen.Target();
    pass.colourLoad[0] = Gfx::LoadAction::Clear;
    pass.clearColour[0] = {0, 0, 0, 1};
    pass.depthLoad = Gfx::LoadAction::Clear;
    pass.clearDepth = 1.0f;
    device.BeginPass(pass);
    draw();
    device.EndPass();
    device.ResolveTexture(device.BackBufferColour(), screen.ColourTexture());
    Toolkit::Image image;
    image.width = device.BackBufferWidth();
    image.height = device.BackBufferHeight();
    device.ReadPixels(device.BackBufferColour(), image.rgba);
    return image;
}

inline Rgba Pixel(const Toolkit::Image& image, std::uint32_t x, std::uint32_t y)
{
    const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}
} // namespace WorldTest
