/*
 * Converts between the bytes of a sprite font file and SpriteFontData, with the same field order
 * in both directions. The parser reads through a bounds-checked cursor, tests counts and sizes
 * against the bytes left before it allocates for them, and checks glyph order and rectangles last,
 * so a caller gets a complete font or an exception. The writer checks nothing: its caller must
 * supply sorted glyphs and a matching pixel count for the result to parse again.
 */
#include "Platform/Toolkit/SpriteFontFile.h"

#include <cstring>
#include <stdexcept>

namespace Toolkit
{
namespace
{
constexpr std::uint32_t MaxGlyphs = 65536;
constexpr std::uint32_t MaxSheetSide = 8192;

class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    template <typename T> T Take()
    {
        // m_at never passes the end, so the subtraction cannot wrap.
        if (m_bytes.size() - m_at < sizeof(T)) throw std::runtime_error("sprite font: file ends early");
        T value;
        // Copying avoids unaligned reads. The bytes are taken in the host's order, so the
        // little-endian layout relies on a little-endian host, here and in Put.
        std::memcpy(&value, m_bytes.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return value;
    }
    std::size_t Left() const { return m_bytes.size() - m_at; }
    const std::uint8_t* Here() const { return m_bytes.data() + m_at; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

template <typename T> void Put(std::vector<std::uint8_t>& out, T value)
{
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}
} // namespace

SpriteFontData ParseSpriteFont(std::span<const std::uint8_t> bytes)
{
    Reader in(bytes);
    if (bytes.size() < sizeof SpriteFontMagic || std::memcmp(bytes.data(), SpriteFontMagic, 8) != 0)
        throw std::runtime_error("sprite font: not a sprite font file");
    // The magic was compared directly in `bytes`, so the cursor still has to step over it.
    for (int i = 0; i < 8; ++i)
        in.Take<char>();
    SpriteFontData data;
    data.lineSpacing = in.Take<float>();
    data.defaultCharacter = in.Take<std::uint32_t>();
    const auto count = in.Take<std::uint32_t>();
    if (count > MaxGlyphs) throw std::runtime_error("sprite font: too many glyphs");
    // A glyph is eight 4-byte fields, 32 bytes. With 100 bytes left, at most 3 glyphs fit; testing
    // this before the resize keeps a false count from allocating memory.
    if (in.Left() / 32 < count) throw std::runtime_error("sprite font: file ends early");
    data.glyphs.resize(count);
    for (SpriteFontGlyph& g : data.glyphs)
    {
        g.character = in.Take<std::uint32_t>();
        g.left = in.Take<std::int32_t>();
        g.top = in.Take<std::int32_t>();
        g.right = in.Take<std::int32_t>();
        g.bottom = in.Take<std::int32_t>();
        g.xOffset = in.Take<float>();
        g.yOffset = in.Take<float>();
        g.xAdvance = in.Take<float>();
    }
    data.width = in.Take<std::uint32_t>();
    data.height = in.Take<std::uint32_t>();
    if (data.width == 0 || data.height == 0 || data.width > MaxSheetSide || data.height > MaxSheetSide)
        throw std::runtime_error("sprite font: bad sheet size");
    // At the side limit this is 8192 x 8192 x 4 = 268435456 bytes.
    const std::size_t pixels = std::size_t{data.width} * data.height * 4;
    // Equality refuses trailing bytes as well as a short sheet.
    if (in.Left() != pixels) throw std::runtime_error("sprite font: sheet size does not match the file");
    data.rgba.assign(in.Here(), in.Here() + pixels);

    for (std::size_t i = 0; i < data.glyphs.size(); ++i)
    {
        const SpriteFontGlyph& g = data.glyphs[i];
        // Strictly ascending, so duplicates fail too; SpriteFont's binary searches depend on it.
        if (i > 0 && g.character <= data.glyphs[i - 1].character)
            throw std::runtime_error("sprite font: glyphs out of order");
        // Right and bottom are exclusive, so 256 is valid in a sheet 256 wide. Empty rectangles
        // pass, as a glyph may only move the pen. The casts fit because the sides were limited
        // above.
        if (g.left < 0 || g.top < 0 || g.left > g.right || g.top > g.bottom ||
            g.right > static_cast<std::int32_t>(data.width) || g.bottom > static_cast<std::int32_t>(data.height))
            throw std::runtime_error("sprite font: glyph outside the sheet");
    }
    return data;
}

std::vector<std::uint8_t> WriteSpriteFont(const SpriteFontData& data)
{
    std::vector<std::uint8_t> out(SpriteFontMagic, SpriteFontMagic + 8);
    Put(out, data.lineSpacing);
    Put(out, static_cast<std::uint32_t>(data.defaultCharacter));
    Put(out, static_cast<std::uint32_t>(data.glyphs.size()));
    for (const SpriteFontGlyph& g : data.glyphs)
    {
        Put(out, static_cast<std::uint32_t>(g.character));
        Put(out, g.left);
        Put(out, g.top);
        Put(out, g.right);
        Put(out, g.bottom);
        Put(out, g.xOffset);
        Put(out, g.yOffset);
        Put(out, g.xAdvance);
    }
    Put(out, data.width);
    Put(out, data.height);
    out.insert(out.end(), data.rgba.begin(), data.rgba.end());
    return out;
}
} // namespace Toolkit
