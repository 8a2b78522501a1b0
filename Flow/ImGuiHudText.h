// HUD text drawn through Dear ImGui's background draw list (below every interface
// window), for frames where the graphics toolkit's sprite fonts are not at hand: the
// status lines and the HUD console keep their places, sizes and colours; the glyphs
// come from the interface font atlas, scaled to the sprite font's pixel size.
//
//     ImGuiHudBatch batch;
//     ImGuiHudFont title(36.0f);                 // "SegoeUI_36" in size
//     batch.Begin(); title.DrawString("Welcome", {640, 55}, orange, origin, 1.0f); batch.End();
//
// Draw only between ImGui::NewFrame and ImGui::Render. Main thread only.
#pragma once

#include "Flow/HudText.h"

#include <imgui.h>

#include <string>

class ImGuiHudBatch final : public HudBatch
{
public:
    void Begin() override {}
    void End() override {}
};

class ImGuiHudFont final : public HudFont
{
public:
    // `font` null: the atlas's first font.
    explicit ImGuiHudFont(float pixelSize, ImFont* font = nullptr) : m_size(pixelSize), m_font(font) {}
    float LineSpacing() const override { return m_size; }
    Float2 MeasureString(std::string_view text, bool ignoreWhitespace) const override;
    void DrawString(std::string_view text, Float2 position, Float4 colour, Float2 origin, float scale) const override;
    void SetDefaultCharacter(char32_t character) override { m_default = character; }

private:
    ImFont* Font() const;
    // The text with every character the atlas font lacks replaced by the default
    // character (unchanged while none is set: the atlas's own fallback draws).
    std::string WithDefault(std::string_view text, const ImFont& font) const;

    float m_size;
    ImFont* m_font;
    char32_t m_default = 0;
};
