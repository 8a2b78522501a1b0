// The HUD texts (status lines, HUD console) drawn with the toolkit's sprite batch
// and the baked sprite fonts, in place of the interface's stand-ins.
//
//     CreateHudText(app);       // the interface's objects
//     UseSpriteHudText(app);    // sprite fonts where they loaded
//
// The adapters refer to the application's batch and fonts (the console's batch is
// its own): they go with the device objects, before the fonts. Main thread only.
#pragma once

#include "Flow/HudText.h"
#include "Platform/Toolkit/SpriteFont.h"

#include <memory>

class QRXGPUBench;

class SpriteHudBatch final : public HudBatch
{
public:
    explicit SpriteHudBatch(Toolkit::SpriteBatch& batch) : m_batch(batch) {}
    explicit SpriteHudBatch(std::unique_ptr<Toolkit::SpriteBatch> own) : m_own(std::move(own)), m_batch(*m_own) {}
    void Begin() override { m_batch.Begin(); }
    void End() override { m_batch.End(); }
    Toolkit::SpriteBatch& Batch() { return m_batch; }

private:
    std::unique_ptr<Toolkit::SpriteBatch> m_own;
    Toolkit::SpriteBatch& m_batch;
};

class SpriteHudFont final : public HudFont
{
public:
    SpriteHudFont(Toolkit::SpriteFont& font, Toolkit::SpriteBatch& batch) : m_font(font), m_batch(batch) {}
    float LineSpacing() const override { return m_font.GetLineSpacing(); }
    Float2 MeasureString(std::string_view text, bool ignoreWhitespace) const override
    {
        return m_font.MeasureString(text, ignoreWhitespace);
    }
    void DrawString(std::string_view text, Float2 position, Float4 colour, Float2 origin, float scale) const override
    {
        m_font.DrawString(m_batch, text, position, colour, 0.0f, origin, scale);
    }
    void SetDefaultCharacter(char32_t character) override { m_font.SetDefaultCharacter(character); }

private:
    Toolkit::SpriteFont& m_font;
    Toolkit::SpriteBatch& m_batch;
};

// Status lines through the application's sprite batch and Segoe UI fonts, the HUD
// console through a batch of its own and the console font; each only when its fonts
// loaded (the stand-ins stay otherwise).
void UseSpriteHudText(QRXGPUBench& app);
