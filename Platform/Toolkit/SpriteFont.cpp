/*
 * Loads a baked font into a sheet texture and a sorted glyph table, then lays out UTF-8 text
 * against them. Both constructors end in Load, which parses the bytes, keeps the glyphs and
 * uploads the sheet. Drawing and both measurements run the same pen walk, ForEachGlyph, which
 * decodes characters, looks up glyphs and hands each position to a callback, so layout rules need
 * changing in one place. The line spacing and default character are read during the walk, so a new
 * value applies from the next call.
 */
#include "Platform/Toolkit/SpriteFont.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Toolkit
{
// `at` must be below text.size(), since the lead byte is read without a test. The lead gives the
// count of following bytes and the top bits, and each follower adds six bits: C3 A9 gives 3, then
// 3 << 6 | 0x29 = 0xE9.
char32_t NextCodePoint(std::string_view text, std::size_t& at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at++);
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0)
    {
        extra = 1;
        value = lead & 0x1F;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        extra = 2;
        value = lead & 0x0F;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        extra = 3;
        value = lead & 0x07;
    }
    else
        return 0xFFFD;
    for (int i = 0; i < extra; ++i)
    {
        // The byte that breaks the sequence is not consumed, so the next call starts on it: a cut
        // sequence followed by "A" gives U+FFFD and then "A".
        if (at >= text.size() || (byte(at) & 0xC0) != 0x80) return 0xFFFD;
        value = (value << 6) | (byte(at++) & 0x3F);
    }
    return value;
}

SpriteFont::SpriteFont(Gfx::Device& device, const std::string& path) : m_device(device)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("SpriteFont: cannot open " + path);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    try
    {
        Load(bytes);
    }
    catch (const std::runtime_error& e)
    {
        // Adds the path to parse and upload errors. The open error above already names it and is
        // thrown outside this try.
        throw std::runtime_error(std::string(e.what()) + ": " + path);
    }
}

SpriteFont::SpriteFont(Gfx::Device& device, std::span<const std::uint8_t> fileBytes) : m_device(device)
{
    Load(fileBytes);
}

SpriteFont::~SpriteFont()
{
    m_device.Destroy(m_sheet);
}

void SpriteFont::Load(std::span<const std::uint8_t> bytes)
{
    // Parsing comes first and the texture last: when a constructor throws, the destructor does not
    // run, so a failed parse must leave no texture behind.
    SpriteFontData data = ParseSpriteFont(bytes);
    m_glyphs = std::move(data.glyphs);
    m_lineSpacing = data.lineSpacing;
    m_defaultCharacter = data.defaultCharacter;
    const Gfx::SubresourceData initial{data.rgba.data(), 0};
    m_sheet = m_device.CreateTexture({.width = data.width,
                                      .height = data.height,
                                      .mipLevels = 1,
                                      .format = Gfx::Format::RGBA8_UNorm,
                                      .initialData = &initial,
                                      .label = "sprite font"});
}

bool SpriteFont::ContainsCharacter(char32_t character) const
{
    // Looks for the character itself and, unlike FindGlyph, ignores the default character. The
    // search needs the ascending order that ParseSpriteFont enforces.
    return std::binary_search(m_glyphs.begin(), m_glyphs.end(), Glyph{.character = character},
                              [](const Glyph& a, const Glyph& b) { return a.character < b.character; });
}

const SpriteFont::Glyph* SpriteFont::FindGlyph(char32_t character) const
{
    const auto find = [&](char32_t c) -> const Glyph*
    {
        auto it = std::lower_bound(m_glyphs.begin(), m_glyphs.end(), c,
                                   [](const Glyph& g, char32_t value) { return g.character < value; });
        // lower_bound may stop at a larger character, hence the equality test.
        return it != m_glyphs.end() && it->character == c ? &*it : nullptr;
    };
    if (const Glyph* g = find(character)) return g;
    // Zero means no default. A default that the font lacks also ends in null, and the walk then
    // skips the character.
    return m_defaultCharacter ? find(m_defaultCharacter) : nullptr;
}

template <typename F> void SpriteFont::ForEachGlyph(std::string_view text, F&& step, bool ignoreWhitespace) const
{
    float x = 0, y = 0;
    std::size_t at = 0;
    while (at < text.size())
    {
        const char32_t c = NextCodePoint(text, at);
        if (c == '\r') continue;
        if (c == '\n')
        {
            x = 0;
            y += m_lineSpacing;
            continue;
        }
        const Glyph* g = FindGlyph(c);
        if (!g) continue;
        // The offset moves the pen itself, so `x` reaches the callback as the glyph's left edge;
        // yOffset is left for the callback to add. With xOffset 1, width 7 and xAdvance 0.5, a
        // glyph at pen 0 is reported at 1 and the next one starts from 8.5.
        x += g->xOffset;
        const bool blank = c == ' ' || c == '\t' || g->right == g->left;
        // A skipped blank still advances the pen below, which keeps the gaps between words.
        if (!blank || !ignoreWhitespace) step(*g, x, y);
        x += static_cast<float>(g->right - g->left) + g->xAdvance;
    }
}

void SpriteFont::DrawString(SpriteBatch& batch, std::string_view text, Float2 position, Float4 colour,
                            float rotation, Float2 origin, float scale, SpriteEffects effects,
                            float layerDepth) const
{
    ForEachGlyph(
        text,
        [&](const Glyph& g, float x, float y)
        {
            // The walk's blank test looks at width only, so a glyph with width but no height can
            // still arrive here.
            if (g.right == g.left || g.bottom == g.top) return;
            const Gfx::Rect source{g.left, g.top, g.right, g.bottom};
            // The glyph's own origin, so that rotation and scale turn the whole string
            // about the caller's origin.
            const Float2 glyphOrigin{(origin.x - x) , (origin.y - y - g.yOffset)};
            // All glyphs share `position` and differ in origin: with a caller origin of (0, 0), a
            // glyph at x 8, y 0 with yOffset 3 gets (-8, -3).
            batch.Draw(m_sheet, position, &source, colour, rotation, glyphOrigin, {scale, scale}, effects,
                       layerDepth);
        },
        true);
}

Float2 SpriteFont::MeasureString(std::string_view text, bool ignoreWhitespace) const
{
    Float2 size{};
    ForEachGlyph(
        text,
        [&](const Glyph& g, float x, float y)
        {
            const auto w = static_cast<float>(g.right - g.left);
            const auto h = static_cast<float>(g.bottom - g.top) + g.yOffset;
            size.x = std::max(size.x, x + w);
            // A glyph counts for at least a full line: with spacing 16, one on the second line (y
            // 16) gives a height of 32 or more. Text that reports no glyph measures (0, 0).
            size.y = std::max(size.y, std::max(y + m_lineSpacing, y + h));
        },
        ignoreWhitespace);
    return size;
}

Gfx::Rect SpriteFont::MeasureDrawBounds(std::string_view text, Float2 position) const
{
    float left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;
    ForEachGlyph(
        text,
        [&](const Glyph& g, float x, float y)
        {
            const float l = x, t = y + g.yOffset;
            const float r = l + static_cast<float>(g.right - g.left);
            const float b = t + static_cast<float>(g.bottom - g.top);
            // The first glyph sets the box; starting from the zeros would stretch it to the pen's
            // start.
            if (!any)
            {
                left = l, top = t, right = r, bottom = b;
                any = true;
            }
            left = std::min(left, l), top = std::min(top, t), right = std::max(right, r),
            bottom = std::max(bottom, b);
        },
        true);
    // Rounds outwards so that partly covered pixels are included: 10.3 to 17.5 becomes 10 to 18.
    return {static_cast<std::int32_t>(std::floor(position.x + left)),
            static_cast<std::int32_t>(std::floor(position.y + top)),
            static_cast<std::int32_t>(std::ceil(position.x + right)),
            static_cast<std::int32_t>(std::ceil(position.y + bottom))};
}
} // namespace Toolkit
