/*
 * Turns DDS files with a DX10 header into plain RGBA8 levels and back, and loads them as GPU
 * textures. ReadDdsDx10 checks both headers first, then cuts the pixel data into one vector per
 * face and mip; WriteDdsDx10 puts the same fields at the same offsets. MakeMipChain builds the
 * levels of one image in the order a face needs them. LoadDdsTexture reads a whole file, picks the
 * reader by the FourCC and hands the levels to the device in file order. Words are copied in the
 * machine's own byte order, which has to be little-endian as DDS is.
 */
#include "Platform/Toolkit/DdsDx10.h"

#include "Platform/Toolkit/Textures.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Toolkit
{
namespace
{
constexpr std::uint32_t DdsMagic = 0x20534444;   // "DDS "
constexpr std::uint32_t Dx10FourCc = 0x30315844; // "DX10"
constexpr std::uint32_t HeaderSize = 124, Dx10Size = 20, PixelFormatSize = 32;
// 4 + 124 + 20 = 148: the first byte of pixel data, and the shortest length ReadDdsDx10 accepts.
constexpr std::size_t DataStart = 4 + HeaderSize + Dx10Size;
constexpr std::uint32_t FlagCaps = 0x1, FlagHeight = 0x2, FlagWidth = 0x4, FlagPitch = 0x8,
                        FlagPixelFormat = 0x1000, FlagMipCount = 0x20000, FlagDepth = 0x800000;
constexpr std::uint32_t PfFourCc = 0x4;
constexpr std::uint32_t CapsComplex = 0x8, CapsTexture = 0x1000, CapsMipmap = 0x400000;
constexpr std::uint32_t Caps2Cubemap = 0x200, Caps2AllFaces = 0xFC00, Caps2Volume = 0x200000;
constexpr std::uint32_t DxgiRgba8 = 28, DxgiRgba8Srgb = 29, DimensionTexture2D = 3, MiscTextureCube = 0x4;
constexpr std::uint32_t MaxSide = 16384;

// Uses memcpy because the bytes need not be aligned for a 32-bit read. There is no bounds check,
// so callers must first make sure that four bytes exist at `at`.
std::uint32_t Word(std::span<const std::uint8_t> bytes, std::size_t at)
{
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Overwrites four bytes in place and never grows the vector, so `out` must already reach past
// them.
void PutWord(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    std::memcpy(out.data() + at, &value, 4);
}

// The clamp keeps the short side at 1 once it has run out: 256 x 64 at mip 7 is 2 x 1, as 64 >> 7
// is 0.
std::uint32_t Level(std::uint32_t side, std::uint32_t mip)
{
    return std::max(1u, side >> mip);
}

// The longer side decides how many halvings fit: 256 has bit width 9, for the nine levels 256, 128
// and so on down to 1.
std::uint32_t FullChain(std::uint32_t width, std::uint32_t height)
{
    return static_cast<std::uint32_t>(std::bit_width(std::max(width, height)));
}
} // namespace

DdsDx10Texture ReadDdsDx10(std::span<const std::uint8_t> bytes)
{
    // Has to come first: the header offsets read below all lie under 148, so this one check covers
    // them.
    if (bytes.size() < DataStart) throw std::runtime_error("DDS: file shorter than its headers");
    if (Word(bytes, 0) != DdsMagic) throw std::runtime_error("DDS: not a DDS file");
    const std::size_t h = 4;
    if (Word(bytes, h) != HeaderSize || Word(bytes, h + 72) != PixelFormatSize)
        throw std::runtime_error("DDS: bad header size");
    const std::uint32_t flags = Word(bytes, h + 4);
    const std::uint32_t required = FlagCaps | FlagHeight | FlagWidth | FlagPixelFormat;
    if ((flags & required) != required) throw std::runtime_error("DDS: header lacks size or format");
    if ((Word(bytes, h + 76) & PfFourCc) == 0 || Word(bytes, h + 80) != Dx10FourCc)
        throw std::runtime_error("DDS: no DX10 header");
    DdsDx10Texture t;
    t.height = Word(bytes, h + 8);
    t.width = Word(bytes, h + 12);
    // The count is taken only when its flag is set; a missing or zero count means the top level
    // alone.
    const std::uint32_t mips = (flags & FlagMipCount) ? Word(bytes, h + 24) : 1;
    t.mipLevels = std::max(mips, 1u);
    const std::uint32_t caps2 = Word(bytes, h + 108);
    const std::size_t x = h + HeaderSize; // DX10 header
    const std::uint32_t format = Word(bytes, x), dimension = Word(bytes, x + 4), misc = Word(bytes, x + 8),
                        arraySize = Word(bytes, x + 12);
    if (format != DxgiRgba8 && format != DxgiRgba8Srgb)
        throw std::runtime_error("DDS: only R8G8B8A8_UNORM and R8G8B8A8_UNORM_SRGB are read");
    if (dimension != DimensionTexture2D || (flags & FlagDepth) || (caps2 & Caps2Volume))
        throw std::runtime_error("DDS: only 2D textures and cubes are read");
    // A cube also has array size 1 here, since the field counts whole cubes and not faces.
    if (arraySize != 1) throw std::runtime_error("DDS: texture arrays are not read");
    t.srgb = format == DxgiRgba8Srgb;
    t.cube = (misc & MiscTextureCube) != 0;
    // The cube mark stands in both headers and the two must agree. The classic one must also name
    // all six faces, because the loop below expects six.
    if (t.cube != ((caps2 & Caps2Cubemap) != 0) || (t.cube && (caps2 & Caps2AllFaces) != Caps2AllFaces))
        throw std::runtime_error("DDS: cube flags disagree or faces are missing");
    if (t.width == 0 || t.height == 0 || t.width > MaxSide || t.height > MaxSide)
        throw std::runtime_error("DDS: size out of range");
    if (t.cube && t.width != t.height) throw std::runtime_error("DDS: cube faces are not square");
    // This also keeps the shift in Level small: at the 16384 limit a chain has at most 15 levels.
    if (t.mipLevels > FullChain(t.width, t.height))
        throw std::runtime_error("DDS: more mip levels than sizes");
    const std::uint32_t faces = t.cube ? 6 : 1;
    std::size_t at = DataStart;
    for (std::uint32_t face = 0; face < faces; ++face)
        for (std::uint32_t mip = 0; mip < t.mipLevels; ++mip)
        {
            // Widened to size_t before multiplying. A 4 x 4 image with three mips takes 64 + 16 +
            // 4 = 84 bytes, so its file is 148 + 84 = 232 bytes long.
            const std::size_t size = std::size_t{Level(t.width, mip)} * Level(t.height, mip) * 4;
            // `at` never passes the end of the file, so the subtraction cannot wrap.
            if (bytes.size() - at < size) throw std::runtime_error("DDS: file shorter than its levels");
            t.levels.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
    if (at != bytes.size()) throw std::runtime_error("DDS: bytes after the last level");
    return t;
}

// Fills a zeroed header by offset, then appends the levels in vector order. Throws
// std::invalid_argument when the number of levels, or the byte size of one, does not fit the
// texture's fields.
std::vector<std::uint8_t> WriteDdsDx10(const DdsDx10Texture& t)
{
    const std::uint32_t faces = t.cube ? 6 : 1;
    if (t.levels.size() != std::size_t{faces} * t.mipLevels)
        throw std::invalid_argument("DDS: the level count does not match faces x mips");
    // Zero-filled, so header fields not set below are written as 0.
    std::vector<std::uint8_t> out(DataStart, 0);
    const std::size_t h = 4;
    PutWord(out, 0, DdsMagic);
    PutWord(out, h, HeaderSize);
    PutWord(out, h + 4, FlagCaps | FlagHeight | FlagWidth | FlagPitch | FlagPixelFormat | FlagMipCount);
    PutWord(out, h + 8, t.height);
    PutWord(out, h + 12, t.width);
    // Bytes in one row of the top level: 256 texels give 1024.
    PutWord(out, h + 16, t.width * 4);
    PutWord(out, h + 24, t.mipLevels);
    PutWord(out, h + 72, PixelFormatSize);
    PutWord(out, h + 76, PfFourCc);
    PutWord(out, h + 80, Dx10FourCc);
    // Mips or faces, either makes the texture complex: a cube with mips gets 0x401008, a single 2D
    // level just 0x1000.
    PutWord(out, h + 104,
            CapsTexture | (t.mipLevels > 1 ? CapsMipmap | CapsComplex : 0) | (t.cube ? CapsComplex : 0));
    // Goes together with MiscTextureCube below, as ReadDdsDx10 refuses a file where only one of
    // them marks a cube.
    PutWord(out, h + 108, t.cube ? Caps2Cubemap | Caps2AllFaces : 0);
    const std::size_t x = h + HeaderSize;
    PutWord(out, x, t.srgb ? DxgiRgba8Srgb : DxgiRgba8);
    PutWord(out, x + 4, DimensionTexture2D);
    PutWord(out, x + 8, t.cube ? MiscTextureCube : 0);
    PutWord(out, x + 12, 1);
    for (std::uint32_t face = 0; face < faces; ++face)
        for (std::uint32_t mip = 0; mip < t.mipLevels; ++mip)
        {
            const auto& level = t.levels[std::size_t{face} * t.mipLevels + mip];
            if (level.size() != std::size_t{Level(t.width, mip)} * Level(t.height, mip) * 4)
                throw std::invalid_argument("DDS: a level's size does not match its dimensions");
            out.insert(out.end(), level.begin(), level.end());
        }
    return out;
}

// Halves both sides until they reach 1 x 1, computing each level from the one before. `top` must
// hold width * height * 4 bytes, as its texels are indexed by these sizes. The chain is as long as
// FullChain says: 5 x 3, 2 x 1, 1 x 1.
std::vector<std::vector<std::uint8_t>> MakeMipChain(std::vector<std::uint8_t> top, std::uint32_t width,
                                                    std::uint32_t height)
{
    std::vector<std::vector<std::uint8_t>> chain;
    chain.push_back(std::move(top));
    while (width > 1 || height > 1)
    {
        const std::uint32_t w = std::max(1u, width / 2), h = std::max(1u, height / 2);
        // The push_back below may move the chain's elements and leave this reference dangling, so
        // the new level is finished before it is added.
        const auto& above = chain.back();
        std::vector<std::uint8_t> level(std::size_t{w} * h * 4);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t c = 0; c < 4; ++c)
                {
                    unsigned sum = 0;
                    for (std::uint32_t dy = 0; dy < 2; ++dy)
                        for (std::uint32_t dx = 0; dx < 2; ++dx)
                        {
                            // The clamp matters when a side is already 1: the same row or column
                            // is then read twice, and the sum still has four samples.
                            const std::uint32_t sx = std::min(x * 2 + dx, width - 1),
                                                sy = std::min(y * 2 + dy, height - 1);
                            sum += above[(std::size_t{sy} * width + sx) * 4 + c];
                        }
                    // Adding 2 rounds to nearest: samples 0, 0, 1, 1 sum to 2 and give 1. Four
                    // samples of 255 give 1022 / 4 = 255, so the byte cannot overflow.
                    level[(std::size_t{y} * w + x) * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
                }
        chain.push_back(std::move(level));
        width = w;
        height = h;
    }
    return chain;
}

Gfx::TextureId LoadDdsTexture(Gfx::Device& device, const std::string& path, const DdsLoadOptions& options)
{
    try
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) throw std::runtime_error("cannot open the file");
        // A file under 92 bytes, even an empty one, skips the classic branch and is refused by
        // ReadDdsDx10.
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
        // The classic one-level files of the HUD and the fonts.
        if (bytes.size() >= 4 + 88 && Word(bytes, 4 + 80) != Dx10FourCc)
        {
            if (options.cube) throw std::runtime_error("DDS: not a cube");
            const Image image = ReadDds(bytes);
            const Gfx::SubresourceData initial{image.rgba.data(), 0};
            return device.CreateTexture(
                {.width = image.width,
                 .height = image.height,
                 .mipLevels = 1,
                 .format = options.forceSrgb ? Gfx::Format::RGBA8_UNorm_sRGB : Gfx::Format::RGBA8_UNorm,
                 .initialData = &initial,
                 .label = "DDS texture"});
        }
        const DdsDx10Texture t = ReadDdsDx10(bytes);
        // The check goes one way only: a cube file loads as a cube even when the caller did not
        // ask for one.
        if (options.cube && !t.cube) throw std::runtime_error("DDS: not a cube");
        // One entry per level, face-major like t.levels. The entries point into `t`, which must
        // stay alive until CreateTexture returns.
        std::vector<Gfx::SubresourceData> initial;
        for (const auto& level : t.levels)
            initial.push_back({level.data(), 0});
        // A cube is described with array size 6 here, unlike the 1 in its file. forceSrgb can turn
        // sRGB on but never off.
        return device.CreateTexture(
            {.type = t.cube ? Gfx::TextureType::TextureCube : Gfx::TextureType::Texture2D,
             .width = t.width,
             .height = t.height,
             .arraySize = t.cube ? 6u : 1u,
             .mipLevels = t.mipLevels,
             .format =
                 (t.srgb || options.forceSrgb) ? Gfx::Format::RGBA8_UNorm_sRGB : Gfx::Format::RGBA8_UNorm,
             .initialData = initial.data(),
             .label = "DDS texture"});
    }
    catch (const std::runtime_error& e)
    {
        // Adds the path in one place, so the readers, which see only bytes, need not know it.
        throw std::runtime_error(std::string(e.what()) + ": " + path);
    }
}
} // namespace Toolkit
