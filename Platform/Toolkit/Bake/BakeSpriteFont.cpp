// Build tool: bakes one TrueType font at one size into our sprite-font file.
//
//     BakeSpriteFont <font.ttf> <size in points> <out.spritefont>
//
// Points are at 96 pixels per inch (14 points = 19 pixels). The characters are
// printable ASCII and Latin-1 (U+0020..U+007E, U+00A0..U+00FF), those the font has;
// the default character is "?" when the font has it, else the space. Glyphs are
// white with their coverage as alpha, premultiplied, packed in rows into a sheet
// 512 pixels wide.
#include "Platform/Toolkit/SpriteFontFile.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// One rendered character, held until the sheet's height is known. left and top are the bearings
// from the pen position and the baseline, top counting upwards; coverage holds width * height
// bytes without row padding.
struct Bitmap
{
    char32_t character;
    int width, height, left, top, advance;
    std::vector<std::uint8_t> coverage;
};

int Fail(const std::string& text)
{
    std::fprintf(stderr, "BakeSpriteFont: %s\n", text.c_str());
    return 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return Fail("usage: BakeSpriteFont <font.ttf> <points> <out.spritefont>");
    const double points = std::stod(argv[2]);
    const auto pixels = static_cast<FT_UInt>(std::lround(points * 96.0 / 72.0));

    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0) return Fail("cannot start FreeType");
    if (FT_New_Face(library, argv[1], 0, &face) != 0) return Fail(std::string("cannot open ") + argv[1]);
    if (FT_Set_Pixel_Sizes(face, 0, pixels) != 0) return Fail("cannot set the size");
    // FreeType gives these metrics in 1/64 pixel, so the shift by 6 yields whole pixels: 1216 >> 6
    // = 19.
    const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    const int lineHeight = static_cast<int>(face->size->metrics.height >> 6);

    std::vector<Bitmap> bitmaps;
    const auto bake = [&](char32_t c)
    {
        // Index 0 means the font lacks the character. The space is tried even then, as it is the
        // fallback default character.
        if (FT_Get_Char_Index(face, c) == 0 && c != ' ') return;
        if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) return;
        // The face has a single glyph slot, which the next FT_Load_Char overwrites, so the pixels
        // are copied out below.
        const FT_GlyphSlot g = face->glyph;
        Bitmap b{c,
                 static_cast<int>(g->bitmap.width),
                 static_cast<int>(g->bitmap.rows),
                 g->bitmap_left,
                 g->bitmap_top,
                 static_cast<int>(std::lround(static_cast<double>(g->advance.x) / 64.0)),
                 {}};
        for (int y = 0; y < b.height; ++y)
        {
            // Rows lie pitch bytes apart, which can be more than the width; copying row by row
            // drops the padding.
            const unsigned char* row = g->bitmap.buffer + y * g->bitmap.pitch;
            b.coverage.insert(b.coverage.end(), row, row + b.width);
        }
        bitmaps.push_back(std::move(b));
    };
    // The two ranges skip the control characters 0x7F to 0x9F and leave the glyphs in ascending
    // character order.
    for (char32_t c = 0x20; c <= 0x7E; ++c)
        bake(c);
    for (char32_t c = 0xA0; c <= 0xFF; ++c)
        bake(c);
    if (bitmaps.empty()) return Fail("the font has none of the characters");

    // Shelf packing with a one-pixel gap, so that linear filtering never bleeds.
    constexpr int SheetWidth = 512;
    int x = 1, y = 1, shelf = 0;
    Toolkit::SpriteFontData data;
    for (const Bitmap& b : bitmaps)
    {
        // Starts a new row when the glyph and its gap do not fit: at x = 500 a glyph 14 wide needs
        // 515 > 512. The row below begins one pixel under the tallest glyph of this one.
        if (x + b.width + 1 > SheetWidth)
        {
            x = 1;
            y += shelf + 1;
            shelf = 0;
        }
        Toolkit::SpriteFontGlyph glyph;
        glyph.character = b.character;
        glyph.left = x;
        glyph.top = y;
        glyph.right = x + b.width;
        glyph.bottom = y + b.height;
        glyph.xOffset = static_cast<float>(b.left);
        // Turns the upward distance from the baseline into a downward one from the top of the
        // line: ascender 18 and top 14 give 4.
        glyph.yOffset = static_cast<float>(ascender - b.top);
        // Only what remains of the advance after the offset and the width: advance 10, left 1 and
        // width 7 leave 2. It can be negative when a glyph reaches past its advance.
        glyph.xAdvance = static_cast<float>(b.advance - b.left - b.width);
        data.glyphs.push_back(glyph);
        x += b.width + 1;
        shelf = std::max(shelf, b.height);
    }
    data.width = SheetWidth;
    data.height = static_cast<std::uint32_t>(y + shelf + 1);
    // Zero filling keeps the gaps between glyphs fully transparent.
    data.rgba.assign(std::size_t{data.width} * data.height * 4, 0);
    for (std::size_t i = 0; i < bitmaps.size(); ++i)
    {
        const Bitmap& b = bitmaps[i];
        // The packing loop added one glyph per bitmap in the same order, so index i means the same
        // character in both lists.
        const Toolkit::SpriteFontGlyph& g = data.glyphs[i];
        for (int row = 0; row < b.height; ++row)
            for (int col = 0; col < b.width; ++col)
            {
                const std::uint8_t a = b.coverage[static_cast<std::size_t>(row * b.width + col)];
                std::uint8_t* p =
                    &data.rgba[(static_cast<std::size_t>(g.top + row) * data.width + static_cast<std::size_t>(g.left + col)) * 4];
                p[0] = p[1] = p[2] = p[3] = a;
            }
    }
    data.lineSpacing = static_cast<float>(lineHeight);
    const bool hasQuestion = std::any_of(bitmaps.begin(), bitmaps.end(), [](const Bitmap& b) { return b.character == '?'; });
    data.defaultCharacter = hasQuestion ? U'?' : U' ';

    FT_Done_Face(face);
    FT_Done_FreeType(library);

    const std::vector<std::uint8_t> bytes = Toolkit::WriteSpriteFont(data);
    // The data goes to a temporary name first, and the inner scope closes the stream before the
    // rename, so the output name is not given to a half-written file.
    const std::string temporary = std::string(argv[3]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) return Fail(std::string("cannot write ") + temporary);
    }
    if (std::rename(temporary.c_str(), argv[3]) != 0) return Fail(std::string("cannot write ") + argv[3]);
    return 0;
}
