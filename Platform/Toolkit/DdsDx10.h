// DDS files with the DX10 header, as the world's texture generator writes them:
// RGBA8 (DXGI 28) or RGBA8 sRGB (DXGI 29), a 2D image or a cube of six faces, with
// a mip chain.
//
//     Toolkit::DdsDx10Texture t = Toolkit::ReadDdsDx10(bytes);     // throws std::runtime_error
//     Gfx::TextureId sky = Toolkit::LoadDdsTexture(device, "Media/QRX/skybox_meteor.dds",
//                                                             {.cube = true, .forceSrgb = true});
//
// Anything else is refused with a clear error; every size (header, mip chain, the
// data of every face and level) is checked against the file, which must end with
// the last level. LoadDdsTexture also takes the classic files of
// Textures.h (one RGBA8 level), so one loader serves every DDS texture.
#pragma once

#include "Platform/Gfx.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Toolkit
{
struct DdsDx10Texture
{
    std::uint32_t width = 0, height = 0;
    std::uint32_t mipLevels = 1;
    bool cube = false; // six faces, +X, -X, +Y, -Y, +Z, -Z
    bool srgb = false;
    // Face-major, then mip: [face * mipLevels + mip], rows top first, 4 bytes a texel.
    std::vector<std::vector<std::uint8_t>> levels;
};

DdsDx10Texture ReadDdsDx10(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> WriteDdsDx10(const DdsDx10Texture& texture);

// The mip chain below `top` (width x height RGBA8), each level the 2 x 2 average of
// the one above; returns every level, `top` first.
std::vector<std::vector<std::uint8_t>> MakeMipChain(std::vector<std::uint8_t> top, std::uint32_t width,
                                                    std::uint32_t height);

struct DdsLoadOptions
{
    bool cube = false;      // the file must hold a cube
    bool forceSrgb = false; // sample as sRGB whatever the file says
};
// Throws std::runtime_error naming the file when it cannot be read or decoded.
Gfx::TextureId LoadDdsTexture(Gfx::Device& device, const std::string& path,
                              const DdsLoadOptions& options = {});
} // namespace Toolkit
