// Text drawn through a SpriteBatch with a baked sprite font (SpriteFontFile.h).
//
//     Toolkit::SpriteFont font(device, "Media/QRX/Consolas_13.spritefont");
//     batch.Begin();
//     font.DrawString(batch, "Fps 480", {10, 10}, {1, 0.549f, 0, 1});
//     batch.End();
//     Float2 size = font.MeasureString("Fps 480");          // pixels
//
// Text is UTF-8; "\n" starts a new line (line spacing down), "\r" is skipped. A
// character the font lacks is drawn as the default character, or skipped when
// there is none. Positions are the top-left of the text's first line. The sheet is
// released with the object, which must go before its device.
#pragma once

#include "Platform/Toolkit/SpriteBatch.h"
#include "Platform/Toolkit/SpriteFontFile.h"

#include <span>
#include <string>
#include <string_view>

namespace Toolkit
{
class SpriteFont
{
public:
    using Glyph = SpriteFontGlyph;

    // Throws std::runtime_error naming the file when it cannot be read or parsed.
    SpriteFont(Gfx::Device& device, const std::string& path);
    SpriteFont(Gfx::Device& device, std::span<const std::uint8_t> fileBytes);
    ~SpriteFont();
    SpriteFont(const SpriteFont&) = delete;
    SpriteFont& operator=(const SpriteFont&) = delete;

    void DrawString(SpriteBatch& batch, std::string_view text, Float2 position, Float4 colour = White,
                    float rotation = 0.0f, Float2 origin = {}, float scale = 1.0f,
                    SpriteEffects effects = SpriteEffects_None, float layerDepth = 0.0f) const;
    // Width of the widest line and height of all lines; trailing blanks count unless
    // `ignoreWhitespace`.
    Float2 MeasureString(std::string_view text, bool ignoreWhitespace = true) const;
    // The pixels the glyphs cover when drawn at `position`.
    Gfx::Rect MeasureDrawBounds(std::string_view text, Float2 position) const;

    float GetLineSpacing() const { return m_lineSpacing; }
    void SetLineSpacing(float spacing) { m_lineSpacing = spacing; }
    char32_t GetDefaultCharacter() const { return m_defaultCharacter; }
    void SetDefaultCharacter(char32_t character) { m_defaultCharacter = character; }
    bool ContainsCharacter(char32_t character) const;
    // The glyph of `character`, else of the default character, else null.
    const Glyph* FindGlyph(char32_t character) const;
    Gfx::TextureId GetSpriteSheet() const { return m_sheet; }

private:
    void Load(std::span<const std::uint8_t> bytes);
    // Calls `step(glyph, x, y)` for each glyph in order, x and y the pen position.
    template <typename F> void ForEachGlyph(std::string_view text, F&& step, bool ignoreWhitespace) const;

    Gfx::Device& m_device;
    std::vector<Glyph> m_glyphs;
    float m_lineSpacing = 0;
    char32_t m_defaultCharacter = 0;
    Gfx::TextureId m_sheet{};
};

// The next code point of UTF-8 `text` from `at` (advanced); U+FFFD for a bad sequence.
char32_t NextCodePoint(std::string_view text, std::size_t& at);
} // namespace Toolkit
