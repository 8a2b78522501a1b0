/*
 * Prepares the look of Dear ImGui: style sizes, the colour table, fonts, keyboard navigation and
 * the path of the library's own settings file. SetUpInterface applies the theme, then loads the
 * text font and merges the icon font into it, an order the merge depends on. ApplyInterfaceTheme
 * can also run alone; it writes straight into the style of the current ImGui context, which must
 * exist, and resets the shared palette.
 */
#include "Core/InterfaceSetup.h"

#include "Core/Assets.h"
#include "Core/Log.h"
#include "Core/UserFiles.h"
#include "Platform/Toolkit/Plot.h"

#include <cfloat>
#include <filesystem>
#include <memory>
#include <string>

UiPaletteColours UiPalette;

namespace
{
// False covers both a missing file and one the library fails to load. The library keeps the
// pointer to `ranges` until the atlas is built, so the array must live that long; the config is
// copied.
bool AddFont(const std::string& path, const ImFontConfig* config, const ImWchar* ranges)
{
    // The library would stop on an assertion for a missing file; the interface can
    // do without the font.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
    {
        LogLine("W: Font {} not found", path);
        return false;
    }
    return ImGui::GetIO().Fonts->AddFontFromFileTTF(path.c_str(), InterfaceFontSize, config, ranges) != nullptr;
}
} // namespace

void ApplyInterfaceTheme()
{
    ImGuiStyle& style = ImGui::GetStyle();
    // Multiplies the opacity of disabled items: text with alpha 0.78 is drawn at about 0.2.
    style.DisabledAlpha = 0.25f;
    style.WindowRounding = 5.0f;
    style.PopupRounding = 0.0f;
    style.FramePadding = ImVec2(4.0f, 2.0f);
    style.FrameRounding = 3.0f;
    style.ItemSpacing = ImVec2(10.0f, 4.0f);
    style.IndentSpacing = 12.0f;
    style.ScrollbarSize = 10.0f;
    style.GrabRounding = 2.0f;
    style.TabRounding = 2.0f;
    style.DisplaySafeAreaPadding = ImVec2(4.0f, 4.0f);

    // The three tones are one hue at different brightness: hover is about 0.44 times active (0.8
    // gives 0.35) and rest about 0.19 times (0.8 gives 0.15). Change them together to keep the
    // accent uniform.
    const ImVec4 hover(0.35f, 0.257f, 0.052f, 1.0f);
    const ImVec4 rest(0.15f, 0.1102f, 0.0223f, 1.0f);
    const ImVec4 active(0.8f, 0.5875f, 0.1187f, 1.0f);
    const auto with = [](ImVec4 c, float alpha) { return ImVec4(c.x, c.y, c.z, alpha); };
    const auto grey = [](float v, float alpha) { return ImVec4(v, v, v, alpha); };
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = grey(1.0f, 0.78f);
    c[ImGuiCol_TextDisabled] = grey(1.0f, 0.28f);
    c[ImGuiCol_WindowBg] = grey(0.0224f, 1.0f);
    c[ImGuiCol_ChildBg] = grey(0.0824f, 0.58f);
    c[ImGuiCol_PopupBg] = grey(0.0524f, 1.0f);
    c[ImGuiCol_Border] = grey(0.0324f, 0.6f);
    c[ImGuiCol_BorderShadow] = grey(0.0824f, 0.0f);
    c[ImGuiCol_FrameBg] = grey(0.0824f, 1.0f);
    c[ImGuiCol_FrameBgHovered] = with(hover, 0.78f);
    c[ImGuiCol_FrameBgActive] = hover;
    c[ImGuiCol_TitleBg] = rest;
    c[ImGuiCol_TitleBgActive] = rest;
    c[ImGuiCol_TitleBgCollapsed] = grey(0.0824f, 0.75f);
    c[ImGuiCol_MenuBarBg] = grey(0.0824f, 0.47f);
    c[ImGuiCol_ScrollbarBg] = grey(0.0824f, 1.0f);
    c[ImGuiCol_ScrollbarGrab] = rest;
    c[ImGuiCol_ScrollbarGrabHovered] = with(hover, 0.78f);
    c[ImGuiCol_ScrollbarGrabActive] = hover;
    c[ImGuiCol_CheckMark] = active;
    c[ImGuiCol_SliderGrab] = with(active, 0.5f);
    c[ImGuiCol_SliderGrabActive] = active;
    c[ImGuiCol_Button] = rest;
    c[ImGuiCol_ButtonHovered] = hover;
    c[ImGuiCol_ButtonActive] = active;
    c[ImGuiCol_Header] = with(hover, 0.45f);
    c[ImGuiCol_HeaderHovered] = with(hover, 0.75f);
    c[ImGuiCol_HeaderActive] = active;
    c[ImGuiCol_Separator] = ImVec4(0.43f, 0.43f, 0.5f, 0.5f);
    c[ImGuiCol_SeparatorHovered] = grey(1.0f, 0.78f);
    c[ImGuiCol_SeparatorActive] = grey(1.0f, 0.78f);
    c[ImGuiCol_ResizeGrip] = ImVec4(0.47f, 0.77f, 0.83f, 0.04f);
    c[ImGuiCol_ResizeGripHovered] = with(hover, 0.78f);
    c[ImGuiCol_ResizeGripActive] = hover;
    c[ImGuiCol_Tab] = grey(0.0824f, 0.4f);
    c[ImGuiCol_TabHovered] = active;
    c[ImGuiCol_TabActive] = hover;
    c[ImGuiCol_TabUnfocused] = grey(0.0824f, 0.4f);
    c[ImGuiCol_TabUnfocusedActive] = grey(0.0824f, 0.7f);
    c[ImGuiCol_PlotLines] = grey(1.0f, 0.63f);
    c[ImGuiCol_PlotLinesHovered] = hover;
    c[ImGuiCol_PlotHistogram] = rest;
    c[ImGuiCol_PlotHistogramHovered] = hover;
    c[ImGuiCol_TableHeaderBg] = grey(0.3224f, 0.25f);
    c[ImGuiCol_TableBorderStrong] = ImVec4(0.31f, 0.31f, 0.35f, 1.0f);
    c[ImGuiCol_TableBorderLight] = ImVec4(0.23f, 0.23f, 0.25f, 1.0f);
    // Rows of even number stay transparent and the alternate ones get a faint white, which gives
    // stripes in tables that ask for row backgrounds.
    c[ImGuiCol_TableRowBg] = grey(0.0f, 0.0f);
    c[ImGuiCol_TableRowBgAlt] = grey(1.0f, 0.06f);
    c[ImGuiCol_TextSelectedBg] = with(hover, 0.43f);
    c[ImGuiCol_DragDropTarget] = ImVec4(1.0f, 1.0f, 0.0f, 0.9f);
    c[ImGuiCol_NavHighlight] = grey(1.0f, 0.78f);
    c[ImGuiCol_NavWindowingHighlight] = grey(1.0f, 0.7f);
    c[ImGuiCol_NavWindowingDimBg] = grey(0.8f, 0.2f);
    c[ImGuiCol_ModalWindowDimBg] = grey(0.0824f, 0.9f);

    // The plot style belongs to a context of its own, which may not exist yet; its colours are
    // then left alone until the theme is applied again. Zero alpha lets the window behind a plot
    // show through.
    if (Plot::HasContext())
    {
        Plot::Style& plot = Plot::GetStyle();
        plot.colours[Plot::Col_FrameBg] = ImVec4(0, 0, 0, 0);
        plot.colours[Plot::Col_PlotBg] = ImVec4(0, 0, 0, 0);
        plot.colours[Plot::Col_LegendBg] = ImVec4(0, 0, 0, 0);
    }

    // Puts the shared palette back to its defaults, so applying the theme again discards changes
    // made to it meanwhile.
    UiPalette = UiPaletteColours{};
}

void SetUpInterface()
{
    ApplyInterfaceTheme();

    ImFontConfig text;
    const bool haveText = AddFont(MediaPath(std::string_view("Roboto-Regular.ttf")), &text, TextGlyphRanges);

    ImFontConfig icons;
    // Merge mode adds the glyphs to the font added last, so no other font may be loaded between
    // the two AddFont calls.
    icons.MergeMode = true;
    // Gives narrow icons at least the width of the font size, so that labels after different icons
    // line up. The offset below moves the glyphs down by 3 pixels against the text.
    icons.GlyphMinAdvanceX = InterfaceFontSize;
    icons.GlyphOffset = ImVec2(0.0f, 3.0f);
    icons.OversampleH = 3;
    icons.OversampleV = 1;
    icons.GlyphMaxAdvanceX = FLT_MAX;
    icons.RasterizerMultiply = 1.0f;
    icons.EllipsisChar = static_cast<ImWchar>(-1);
    icons.FontDataOwnedByAtlas = true;
    // Icons merge into the text font; without it there is nothing to merge into.
    if (haveText) AddFont(MediaPath(std::string_view("MaterialIcons-Regular.ttf")), &icons, IconGlyphRanges);

    ImGuiIO& io = ImGui::GetIO();
    // Or-ing keeps the flags that were set before this call.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The library keeps only the pointer: the text lives for the whole process.
    static const std::unique_ptr<std::string> settingsFile = std::make_unique<std::string>(UserFile("User/guipos.ini"));
    // The library reads this file at its first frame, so the path has to be set before then. The
    // static is initialised once, so a later call keeps the first path.
    io.IniFilename = settingsFile->c_str();
}
