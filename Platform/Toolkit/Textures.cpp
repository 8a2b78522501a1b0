/*
 * Decodes DDS and PNG bytes into a plain RGBA Image, encodes an Image back to either format, and
 * uploads one as a single-level texture. The file loaders chain these steps: read the whole file,
 * decode, create the texture, and add the path to a runtime error from any step. Both decoders
 * test the stated sizes against limits and the actual byte count before pixel memory is allocated.
 * Images and textures share one byte order, so no step converts pixels.
 */
#include "Platform/Toolkit/Textures.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace Toolkit
{
namespace
{
constexpr std::uint32_t DdsMagic = 0x20534444; // "DDS "
// Does not count the four magic bytes, so pixels start at byte 128.
constexpr std::uint32_t HeaderSize = 124;
constexpr std::uint32_t PixelFormatSize = 32;
constexpr std::uint32_t FlagCaps = 0x1, FlagHeight = 0x2, FlagWidth = 0x4, FlagPitch = 0x8,
                        FlagPixelFormat = 0x1000, FlagMipCount = 0x20000, FlagDepth = 0x800000;
constexpr std::uint32_t PfAlphaPixels = 0x1, PfFourCc = 0x4, PfRgb = 0x40;
constexpr std::uint32_t CapsTexture = 0x1000, Caps2Cubemap = 0x200, Caps2Volume = 0x200000;

// The caller must make sure that four bytes exist at `at`. The copy allows unaligned offsets and
// uses the host's byte order.
std::uint32_t Word(std::span<const std::uint8_t> bytes, std::size_t at)
{
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

void PutWord(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    std::memcpy(out.data() + at, &value, 4);
}

// The error leaves out the path because the callers append it.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open the file");
    return {std::istreambuf_iterator<char>(file), {}};
}
} // namespace

Image ReadDds(std::span<const std::uint8_t> bytes)
{
    // Must come first: the fixed offsets read below all lie within these 128 bytes.
    if (bytes.size() < 4 + HeaderSize) throw std::runtime_error("DDS: file shorter than its header");
    if (Word(bytes, 0) != DdsMagic) throw std::runtime_error("DDS: not a DDS file");
    const std::size_t h = 4; // header start
    if (Word(bytes, h) != HeaderSize) throw std::runtime_error("DDS: bad header size");
    const std::uint32_t flags = Word(bytes, h + 4);
    const std::uint32_t height = Word(bytes, h + 8);
    const std::uint32_t width = Word(bytes, h + 12);
    const std::uint32_t pitch = Word(bytes, h + 16);
    const std::uint32_t mips = Word(bytes, h + 24);
    const std::size_t pf = h + 72;
    const std::uint32_t caps2 = Word(bytes, h + 108);
    const std::uint32_t required = FlagCaps | FlagHeight | FlagWidth | FlagPixelFormat;
    if ((flags & required) != required) throw std::runtime_error("DDS: header lacks size or format");
    if ((flags & FlagDepth) || (caps2 & (Caps2Cubemap | Caps2Volume)))
        throw std::runtime_error("DDS: only 2D textures are read");
    // The count means something only when its flag is set; 0 and 1 both pass as a single level.
    if ((flags & FlagMipCount) && mips > 1) throw std::runtime_error("DDS: only one mip level is read");
    if (width == 0 || height == 0 || width > MaxImageSide || height > MaxImageSide)
        throw std::runtime_error("DDS: bad image size");
    if (Word(bytes, pf) != PixelFormatSize) throw std::runtime_error("DDS: bad pixel format size");
    const std::uint32_t pfFlags = Word(bytes, pf + 4);
    if (pfFlags & PfFourCc) throw std::runtime_error("DDS: compressed and extended formats are not read");
    // The masks apply to a little-endian word, so red 0xFF is the first byte in memory. That is
    // the R, G, B, A order of Image, which lets the pixels be copied unchanged.
    if ((pfFlags & (PfRgb | PfAlphaPixels)) != (PfRgb | PfAlphaPixels) || Word(bytes, pf + 12) != 32 ||
        Word(bytes, pf + 16) != 0xFF || Word(bytes, pf + 20) != 0xFF00 || Word(bytes, pf + 24) != 0xFF0000 ||
        Word(bytes, pf + 28) != 0xFF000000u)
        throw std::runtime_error("DDS: only 32-bit RGBA is read");
    const std::size_t rowBytes = std::size_t{width} * 4;
    // The pitch is tested only when flagged: a width of 100 needs 400, so padded rows are refused.
    if ((flags & FlagPitch) && pitch != rowBytes) throw std::runtime_error("DDS: pitch does not match the width");
    const std::size_t dataBytes = rowBytes * height;
    // The length test at the top keeps this subtraction from wrapping. At the side limit dataBytes
    // is 16384 x 16384 x 4, or 2^30.
    if (bytes.size() - (4 + HeaderSize) != dataBytes)
        throw std::runtime_error("DDS: pixel data does not match the image size");
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.assign(bytes.begin() + 4 + HeaderSize, bytes.end());
    return image;
}

// A bad pixel count throws std::invalid_argument, not the runtime_error of the readers. The sides
// are not limited here, though ReadDds refuses zero or anything above MaxImageSide.
std::vector<std::uint8_t> WriteDds(const Image& image)
{
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
        throw std::invalid_argument("WriteDds: pixel count does not match the size");
    // Zero filling covers each header field not set below. A 2 x 2 image takes 128 + 16 = 144
    // bytes.
    std::vector<std::uint8_t> out(4 + HeaderSize + image.rgba.size(), 0);
    const std::size_t h = 4, pf = h + 72;
    PutWord(out, 0, DdsMagic);
    PutWord(out, h, HeaderSize);
    PutWord(out, h + 4, FlagCaps | FlagHeight | FlagWidth | FlagPitch | FlagPixelFormat);
    PutWord(out, h + 8, image.height);
    PutWord(out, h + 12, image.width);
    PutWord(out, h + 16, image.width * 4);
    // The flags above do not announce a mip count, so ReadDds does not look at this value.
    PutWord(out, h + 24, 1);
    PutWord(out, pf, PixelFormatSize);
    PutWord(out, pf + 4, PfRgb | PfAlphaPixels);
    PutWord(out, pf + 12, 32);
    PutWord(out, pf + 16, 0xFF);
    PutWord(out, pf + 20, 0xFF00);
    PutWord(out, pf + 24, 0xFF0000);
    PutWord(out, pf + 28, 0xFF000000u);
    PutWord(out, h + 104, CapsTexture);
    std::copy(image.rgba.begin(), image.rgba.end(), out.begin() + 4 + HeaderSize);
    return out;
}

namespace
{
std::uint32_t BigEndianWord(std::span<const std::uint8_t> bytes, std::size_t at)
{
    // PNG stores numbers with the highest byte first: 00 00 00 0D is 13. Widening before the shift
    // keeps a high first byte out of the sign bit of an int.
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

// The decoder sizes its buffers from what the file states before it reads the data
// (the image from the header, the compressed data from each chunk's length), so a
// few bytes could cost gigabytes. Only a PNG goes to it (the library would try other
// formats too), with an image within the side limit and every chunk up to the end
// one within the file.
void CheckPngLayout(std::span<const std::uint8_t> bytes)
{
    static constexpr std::uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < sizeof Signature || !std::equal(std::begin(Signature), std::end(Signature), bytes.begin()))
        throw std::runtime_error("PNG: not a PNG file");
    for (std::size_t at = sizeof Signature; at < bytes.size();)
    {
        // Twelve bytes are the least a chunk takes: length, type and checksum, four each.
        if (bytes.size() - at < 12) throw std::runtime_error("PNG: truncated chunk");
        const std::uint32_t length = BigEndianWord(bytes, at);
        // Compares with what remains instead of adding to `at`, so a huge length cannot overflow;
        // the test above keeps the right side from wrapping.
        if (length > bytes.size() - at - 12) throw std::runtime_error("PNG: chunk longer than the file");
        const auto type = bytes.subspan(at + 4, 4);
        if (at == sizeof Signature)
        {
            // A header length of 13 guarantees that the width and height read next belong to this
            // chunk.
            if (!std::equal(type.begin(), type.end(), "IHDR") || length != 13)
                throw std::runtime_error("PNG: no header");
            const std::uint32_t width = BigEndianWord(bytes, at + 8), height = BigEndianWord(bytes, at + 12);
            if (width == 0 || height == 0 || width > MaxImageSide || height > MaxImageSide)
                throw std::runtime_error("PNG: bad image size");
        }
        // Bytes after the end chunk are not examined.
        if (std::equal(type.begin(), type.end(), "IEND")) return;
        // The header chunk at 8 with length 13 leads to 8 + 12 + 13 = 33.
        at += 12 + std::size_t{length};
    }
}
} // namespace

Image ReadPng(std::span<const std::uint8_t> bytes)
{
    // The decoder takes its length as an int, and a larger size would not survive the cast.
    if (bytes.size() > 0x7FFFFFFF) throw std::runtime_error("PNG: file too large");
    // Has to run before the decoder, which allocates from the sizes that this checks.
    CheckPngLayout(bytes);
    int w = 0, h = 0, channels = 0;
    // The final 4 asks for RGBA whatever the file holds; `channels` receives the file's own count
    // and is not used. The pointer frees the decoder's buffer even if the copy into the image
    // throws.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4), stbi_image_free);
    if (!pixels) throw std::runtime_error(std::string("PNG: ") + stbi_failure_reason());
    // The signs are tested first because a negative value would turn into a large unsigned one.
    if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) > MaxImageSide ||
        static_cast<std::uint32_t>(h) > MaxImageSide)
        throw std::runtime_error("PNG: bad image size");
    Image image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.rgba.assign(pixels.get(), pixels.get() + std::size_t{image.width} * image.height * 4);
    return image;
}

// The encoder reads width x height x 4 bytes from rgba, so the caller must supply that many.
std::vector<std::uint8_t> WritePng(const Image& image)
{
    std::vector<std::uint8_t> out;
    // The encoder hands over its output through this callback. It captures nothing, so that it
    // converts to a plain function pointer, and reaches `out` through the context argument.
    const auto sink = [](void* context, void* data, int size)
    {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes->insert(bytes->end(), p, p + size);
    };
    if (stbi_write_png_to_func(sink, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                               image.rgba.data(), static_cast<int>(image.width * 4)) == 0)
        throw std::runtime_error("PNG: cannot encode");
    return out;
}

Gfx::TextureId CreateTexture(Gfx::Device& device, const Image& image, const char* label)
{
    // Only points at the image's pixels, which must stay alive until the device call returns.
    const Gfx::SubresourceData initial{image.rgba.data(), 0};
    return device.CreateTexture({.width = image.width,
                                 .height = image.height,
                                 .mipLevels = 1,
                                 .format = Gfx::Format::RGBA8_UNorm,
                                 .initialData = &initial,
                                 .label = label});
}

Gfx::TextureId CreateDDSTextureFromFile(Gfx::Device& device, const std::string& path)
{
    try
    {
        // The temporary file bytes live until the whole expression ends, so the span that ReadDds
        // receives stays valid.
        return CreateTexture(device, ReadDds(ReadWholeFile(path)), "DDS texture");
    }
    catch (const std::runtime_error& e)
    {
        throw std::runtime_error(std::string(e.what()) + ": " + path);
    }
}

// Takes PNG only and decodes it with stb_image, whatever the name suggests.
Gfx::TextureId CreateWICTextureFromFile(Gfx::Device& device, const std::string& path)
{
    try
    {
        return CreateTexture(device, ReadPng(ReadWholeFile(path)), "PNG texture");
    }
    catch (const std::runtime_error& e)
    {
        throw std::runtime_error(std::string(e.what()) + ": " + path);
    }
}
} // namespace Toolkit
