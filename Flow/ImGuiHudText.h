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

private:
    ImFont* Font() const;

    float m_size;
    ImFont* m_font;
};
