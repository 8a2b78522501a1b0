// DDS files with mip chains and cube maps (our RGBA8 subset), for the world's
// surface and lighting textures.
//
//     Gfx::TextureId ibl = Toolkit::CreateDDSTextureFromFileEx(device, "Media/QRX/PBR/diffuseIBL_B1.dds");
//     Gfx::TextureId albedo = Toolkit::CreateDDSTextureFromFileEx(device, path, /*forceSrgb*/ true);
//     std::uint32_t mips = device.Describe(ibl).mipLevels;
//
// The subset: the classic header, 32-bit RGBA (masks 0xFF, 0xFF00, 0xFF0000,
// 0xFF000000), a 2D image or a cube of six square faces, one mip level or a chain
// (each level half the last, at least 1), faces one after another, each with its
// levels. Anything else, and any file whose sizes and length disagree, throws
// std::runtime_error naming the file; nothing is read past the image.
#pragma once

#include "Platform/Gfx.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Toolkit
{
struct DdsTexture
{
    std::uint32_t width = 0, height = 0, mipLevels = 1;
    bool cube = false;
    // [face * mipLevels + mip], rows top first, 4 bytes a texel.
    std::vector<std::vector<std::uint8_t>> levels;
};

// `name` goes into the error texts.
DdsTexture ReadDdsTexture(std::span<const std::uint8_t> bytes, const std::string& name);
std::vector<std::uint8_t> WriteDdsTexture(const DdsTexture& texture);

Gfx::TextureId CreateTexture(Gfx::Device& device, const DdsTexture& texture, bool srgb, const char* label);
// Throws std::runtime_error naming the file when it cannot be read or decoded.
Gfx::TextureId CreateDDSTextureFromFileEx(Gfx::Device& device, const std::string& path, bool forceSrgb = false);
} // namespace Toolkit
