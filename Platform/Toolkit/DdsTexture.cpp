/*
 * Decodes DDS bytes with the classic header into one RGBA8 vector per face and mip, encodes them
 * back, and uploads them. CreateDDSTextureFromFileEx runs the whole path: file to bytes,
 * ReadDdsTexture to checked levels, CreateTexture to a GPU texture. Reader and writer use the same
 * offsets, counted from h = 4 just after the magic, so a change to one needs the same change in
 * the other.
 */
#include "Platform/Toolkit/DdsTexture.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Toolkit
{
namespace
{
constexpr std::uint32_t DdsMagic = 0x20534444; // "DDS "
constexpr std::uint32_t HeaderSize = 124;
constexpr std::uint32_t FlagCaps = 0x1, FlagHeight = 0x2, FlagWidth = 0x4, FlagPitch = 0x8,
                        FlagPixelFormat = 0x1000, FlagMipCount = 0x20000;
constexpr std::uint32_t PfAlphaPixels = 0x1, PfRgb = 0x40;
constexpr std::uint32_t CapsComplex = 0x8, CapsTexture = 0x1000, CapsMipmap = 0x400000;
constexpr std::uint32_t Caps2Cubemap = 0x200, Caps2AllFaces = 0xFC00, Caps2Volume = 0x200000;

// Copies because `at` need not be aligned in a byte buffer. It checks no bounds; the length test
// at the top of ReadDdsTexture covers the header reads.
std::uint32_t Word(std::span<const std::uint8_t> b, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void Put(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    std::memcpy(out.data() + at, &v, 4);
}
} // namespace

DdsTexture ReadDdsTexture(std::span<const std::uint8_t> bytes, const std::string& name)
{
    // Builds the exception and leaves the throw to the caller, so every refusal carries the name.
    auto fail = [&](const char* why) { return std::runtime_error(fmt::format("DDS {}: {}", name, why)); };
    if (bytes.size() < 4 + HeaderSize) throw fail("file shorter than its header");
    if (Word(bytes, 0) != DdsMagic) throw fail("not a DDS file");
    constexpr std::size_t h = 4;
    if (Word(bytes, h) != HeaderSize) throw fail("bad header size");
    DdsTexture t;
    t.height = Word(bytes, h + 8);
    t.width = Word(bytes, h + 12);
    const std::uint32_t flags = Word(bytes, h + 4);
    // A count without its flag is ignored, and 0 is raised to 1.
    t.mipLevels = (flags & FlagMipCount) ? std::max(1u, Word(bytes, h + 24)) : 1;
    const std::size_t pf = h + 72;
    const std::uint32_t caps2 = Word(bytes, h + 108);
    if (caps2 & Caps2Volume) throw fail("volume textures are not read");
    t.cube = (caps2 & Caps2Cubemap) != 0;
    if (t.cube && (caps2 & Caps2AllFaces) != Caps2AllFaces) throw fail("a cube map needs all six faces");
    // With these masks the bytes in the file run R, G, B, A, so levels are copied without
    // reordering. A file with red at 0xFF0000 is refused here.
    if (!(Word(bytes, pf + 4) & PfRgb) || Word(bytes, pf + 12) != 32 || Word(bytes, pf + 16) != 0xFF ||
        Word(bytes, pf + 20) != 0xFF00 || Word(bytes, pf + 24) != 0xFF0000 || Word(bytes, pf + 28) != 0xFF000000u)
        throw fail("only 32-bit RGBA is read");
    // Comes before the chain length and level sizes are worked out, which rely on sides from 1 to
    // 16384.
    if (t.width == 0 || t.height == 0 || t.width > 16384 || t.height > 16384) throw fail("size out of range");
    if (t.cube && t.width != t.height) throw fail("cube faces are not square");
    // For 16 x 4 the longer side has bit width 5: levels 16, 8, 4, 2, 1.
    const std::uint32_t full = static_cast<std::uint32_t>(std::bit_width(std::max(t.width, t.height)));
    if (t.mipLevels > full) throw fail("more mip levels than the size allows");
    const std::uint32_t faces = t.cube ? 6 : 1;
    std::size_t at = 4 + HeaderSize;
    for (std::uint32_t face = 0; face < faces; ++face)
        for (std::uint32_t mip = 0; mip < t.mipLevels; ++mip)
        {
            // The short side stays at 1: mip 3 of 16 x 4 is 2 x 1, or 8 bytes.
            const std::size_t w = std::max(1u, t.width >> mip), hh = std::max(1u, t.height >> mip);
            const std::size_t size = w * hh * 4;
            // `at` is at most the file length here, so the difference cannot wrap.
            if (bytes.size() - at < size) throw fail("file shorter than its image");
            t.levels.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
    if (at != bytes.size()) throw fail("file longer than its image");
    return t;
}

// Checks the number of levels; each level must already have the byte size its mip calls for, since
// the file stores no lengths per level.
std::vector<std::uint8_t> WriteDdsTexture(const DdsTexture& t)
{
    const std::uint32_t faces = t.cube ? 6 : 1;
    if (t.levels.size() != static_cast<std::size_t>(faces) * t.mipLevels)
        throw std::invalid_argument("DDS: level count does not match faces and mips");
    std::vector<std::uint8_t> out(4 + HeaderSize, 0);
    Put(out, 0, DdsMagic);
    constexpr std::size_t h = 4;
    Put(out, h, HeaderSize);
    // The mip flag is left out for a single level. The count is written all the same, and the
    // reader arrives at 1 either way.
    Put(out, h + 4,
        FlagCaps | FlagHeight | FlagWidth | FlagPitch | FlagPixelFormat | (t.mipLevels > 1 ? FlagMipCount : 0));
    Put(out, h + 8, t.height);
    Put(out, h + 12, t.width);
    Put(out, h + 16, t.width * 4);
    Put(out, h + 24, t.mipLevels);
    const std::size_t pf = h + 72;
    // The size of the pixel format block in bytes; the 32 at pf + 12 is the bits per texel.
    Put(out, pf, 32);
    Put(out, pf + 4, PfRgb | PfAlphaPixels);
    Put(out, pf + 12, 32);
    Put(out, pf + 16, 0xFF);
    Put(out, pf + 20, 0xFF00);
    Put(out, pf + 24, 0xFF0000);
    Put(out, pf + 28, 0xFF000000u);
    Put(out, h + 104, CapsTexture | (t.mipLevels > 1 || t.cube ? CapsComplex : 0) | (t.mipLevels > 1 ? CapsMipmap : 0));
    Put(out, h + 108, t.cube ? Caps2Cubemap | Caps2AllFaces : 0);
    for (const auto& level : t.levels)
        out.insert(out.end(), level.begin(), level.end());
    return out;
}

// `srgb` is the caller's choice, as DdsTexture holds no colour space. The upload entries point
// into `t` and keep its face-major order.
Gfx::TextureId CreateTexture(Gfx::Device& device, const DdsTexture& t, bool srgb, const char* label)
{
    std::vector<Gfx::SubresourceData> data;
    for (const auto& level : t.levels)
        data.push_back({level.data(), 0});
    return device.CreateTexture({.type = t.cube ? Gfx::TextureType::TextureCube : Gfx::TextureType::Texture2D,
                                 .width = t.width,
                                 .height = t.height,
                                 .mipLevels = t.mipLevels,
                                 .format = srgb ? Gfx::Format::RGBA8_UNorm_sRGB : Gfx::Format::RGBA8_UNorm,
                                 .initialData = data.data(),
                                 .label = label});
}

Gfx::TextureId CreateDDSTextureFromFileEx(Gfx::Device& device, const std::string& path, bool forceSrgb)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("DDS {}: cannot open", path));
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The decoded texture is a temporary that lives until the full expression ends, so its pixels
    // outlast the upload. The path serves as both error name and label.
    return CreateTexture(device, ReadDdsTexture(bytes, path), forceSrgb, path.c_str());
}
} // namespace Toolkit
