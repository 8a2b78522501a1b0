// Texture files into the graphics layer: our DDS subset and PNG.
//
//     Gfx::TextureId hud = Toolkit::CreateDDSTextureFromFile(device, "Media/QRX/HUDSprites.dds");
//     Gfx::TextureId laser = Toolkit::CreateWICTextureFromFile(device, "Media/QRX/laser.png");
//     Toolkit::Image image = Toolkit::ReadDds(bytes);          // throws std::runtime_error
//
// The DDS subset is what our build tools write: a 2D image of one mip level in
// 32-bit RGBA (the classic header with a pixel format of red mask 0xFF, green
// 0xFF00, blue 0xFF0000, alpha 0xFF000000 and a pitch of width x 4). Anything else
// (compressed formats, the extended header, mip chains, cube maps, volumes) is
// refused with a clear error; every size is checked against the file. PNG goes
// through stb_image. Textures are RGBA8 (not sRGB), one level; the caller owns
// the id and destroys it before the device goes.
#pragma once

#include "Platform/Gfx.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Toolkit
{
struct Image
{
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba; // rows top first, 4 bytes a pixel
};

inline constexpr std::uint32_t MaxImageSide = 16384;

Image ReadDds(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> WriteDds(const Image& image);
Image ReadPng(std::span<const std::uint8_t> bytes);
// PNG bytes of the image (rows top first).
std::vector<std::uint8_t> WritePng(const Image& image);

Gfx::TextureId CreateTexture(Gfx::Device& device, const Image& image, const char* label = nullptr);
// Both throw std::runtime_error naming the file when it cannot be read or decoded.
Gfx::TextureId CreateDDSTextureFromFile(Gfx::Device& device, const std::string& path);
Gfx::TextureId CreateWICTextureFromFile(Gfx::Device& device, const std::string& path);
} // namespace Toolkit
