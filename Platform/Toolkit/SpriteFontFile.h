// Our sprite-font file (".spritefont"): the glyphs of one font at one size, baked
// at build time from a TrueType font, with the glyph sheet as premultiplied RGBA.
//
//     SpriteFontData data = ParseSpriteFont(bytes);   // throws std::runtime_error
//     std::vector<std::uint8_t> out = WriteSpriteFont(data);
//
// Layout, little-endian:
//   8   magic "QRXFONT1"
//   4   float line spacing (pixels)
//   4   uint32 default character (0 = none)
//   4   uint32 glyph count n (at most 65536), then n glyphs of 32 bytes, sorted by
//       character without repeats:
//         uint32 character; int32 left, top, right, bottom (in the sheet);
//         float xOffset, yOffset (from the pen position to the top-left of the
//         glyph), xAdvance (pen step after the glyph, beyond its width)
//   4+4 uint32 sheet width, height (1..8192 each)
//   w*h*4 RGBA bytes, rows top first; nothing may follow.
// Every size and every glyph rectangle is checked against the file and the sheet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Toolkit
{
struct SpriteFontGlyph
{
    char32_t character = 0;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    float xOffset = 0, yOffset = 0, xAdvance = 0;
};

struct SpriteFontData
{
    float lineSpacing = 0;
    char32_t defaultCharacter = 0;
    std::vector<SpriteFontGlyph> glyphs;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

inline constexpr char SpriteFontMagic[8] = {'Q', 'R', 'X', 'F', 'O', 'N', 'T', '1'};

SpriteFontData ParseSpriteFont(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> WriteSpriteFont(const SpriteFontData& data);
} // namespace Toolkit
