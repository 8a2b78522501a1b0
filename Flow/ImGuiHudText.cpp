/*
 * Measures and draws HUD text with a Dear ImGui font at a fixed pixel size. Both paths pick the
 * font through Font and pass the text through WithDefault, so the measured width matches what is
 * drawn. Without a loaded font, measuring falls back to an estimate and drawing does nothing.
 */
#include "Flow/ImGuiHudText.h"

#include <cfloat>
#include <cstdint>
#include <imgui_internal.h>
#include <iterator>
#include <utf8.h>

// Null without an interface context or before its atlas holds a font (headless runs
// and device-less tests still lay out the console).
ImFont* ImGuiHudFont::Font() const
{
    if (m_font != nullptr) return m_font;
    // The context test must come first, as GetIO needs a current context.
    if (ImGui::GetCurrentContext() == nullptr || ImGui::GetIO().Fonts->Fonts.empty()) return nullptr;
    return ImGui::GetIO().Fonts->Fonts[0];
}

std::string ImGuiHudFont::WithDefault(std::string_view text, const ImFont& font) const
{
    if (m_default == 0) return std::string(text);
    std::string out;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end)
    {
        unsigned int c = 0;
        const char* next = at + ImTextCharFromUtf8(&c, at, end);
        // Line breaks have no glyph but must survive for the layout. The range test stops the cast
        // to ImWchar from cutting a large code down to some other character.
        const bool known = c == '\n' || c == '\r' ||
                           (c <= IM_UNICODE_CODEPOINT_MAX && font.FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr);
        if (known)
            out.append(at, next);
        else
            utf8::append(static_cast<std::uint32_t>(m_default), std::back_inserter(out));
        at = next;
    }
    return out;
}

Float2 ImGuiHudFont::MeasureString(std::string_view text, bool ignoreWhitespace) const
{
    if (ignoreWhitespace)
    {
        const auto first = text.find_first_not_of(" \t\r\n");
        // Text of blanks only has no width but still one line's height.
        if (first == std::string_view::npos) return {0.0f, m_size};
        text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }
    ImFont* font = Font();
    // Without glyphs: half the pixel size a character, about a sans-serif's average.
    if (font == nullptr || !font->IsLoaded()) return {0.5f * m_size * static_cast<float>(text.size()), m_size};
    const std::string shown = WithDefault(text, *font);
    const ImVec2 size = font->CalcTextSizeA(m_size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
    return {size.x, size.y};
}

void ImGuiHudFont::DrawString(std::string_view text, Float2 position, Float4 colour, Float2 origin,
                              float scale) const
{
    ImFont* font = Font();
    if (font == nullptr || !font->IsLoaded()) return;
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    // The origin is in unscaled pixels, so it grows with the text: position 640, origin 50 and
    // scale 2 start the text at 540.
    const ImVec2 at(position.x - origin.x * scale, position.y - origin.y * scale);
    const std::string shown = WithDefault(text, *font);
    list->AddText(font, m_size * scale, at, ImGui::ColorConvertFloat4ToU32(ImVec4(colour.x, colour.y, colour.z, colour.w)),
                  shown.data(), shown.data() + shown.size());
}
