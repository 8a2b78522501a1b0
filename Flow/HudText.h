// What the HUD texts (status lines, HUD console) need of a sprite font and its batch:
// line spacing, measuring and drawing a UTF-8 text. The application makes them over
// the graphics toolkit's sprite fonts; tests use a fixed-width stand-in.
//
//     batch.Begin();
//     font.DrawString("Fps 60", {10, 10}, {1, 0.549f, 0, 1}, {0, 0}, 1.0f);
//     batch.End();
//
// A font draws into the batch it was made with, between that batch's Begin and End.
// Characters the font lacks are drawn as its default character (the sprite fonts
// are baked with "?"; the HUD console sets a blank). Main thread only, unless the
// owner locks (the HUD console does).
#pragma once

#include "Platform/Math.h"

#include <string>
#include <string_view>

using QRX::Math::Float2;
using QRX::Math::Float4;

class HudBatch
{
public:
    virtual ~HudBatch() = default;
    virtual void Begin() = 0;
    virtual void End() = 0;
};

class HudFont
{
public:
    virtual ~HudFont() = default;
    virtual float LineSpacing() const = 0;
    // Width and height in pixels; leading and trailing blanks do not count when
    // `ignoreWhitespace`.
    virtual Float2 MeasureString(std::string_view text, bool ignoreWhitespace) const = 0;
    // `origin` is the point of the text (in unscaled pixels from its top-left) placed
    // at `position`.
    virtual void DrawString(std::string_view text, Float2 position, Float4 colour, Float2 origin,
                            float scale) const = 0;
    // What characters the font lacks are drawn and measured as from now on.
    virtual void SetDefaultCharacter(char32_t character) = 0;
};

// UTF-8 of a wide text (the HUD console keeps wide characters).
std::string WideToUtf8(std::wstring_view text);
