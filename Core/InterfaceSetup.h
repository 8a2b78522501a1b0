// The look of Tarvoset's interface: colour theme, style sizes, the program's own
// palette of signal colours (`UiPalette`), the text font with the icon font merged
// into it, keyboard navigation and the file that keeps the window positions.
//
//     ImGui::CreateContext(); Plot::CreateContext();
//     SetUpInterface();                    // at start-up and after every device restore
//     ImGui::TextColored(UiPalette.green, "%s", text);
//
// The fonts come from "Media/QRX/" below the current folder (the install folder);
// a missing font file is logged and left out (the interface then falls back to the
// library's built-in font). Main thread only.
#pragma once

#include <imgui.h>

struct UiPaletteColours
{
    ImVec4 lightBlue{0.357f, 0.587f, 1.0f, 1.0f};
    ImVec4 blue{0.0f, 0.399f, 1.0f, 1.0f};
    ImVec4 blueAlt{0.0f, 0.399f, 1.0f, 1.0f};
    ImVec4 green{0.105f, 0.923f, 0.105f, 1.0f};
    ImVec4 orange{1.0f, 0.6795f, 0.0f, 1.0f};
    ImVec4 red{1.0f, 0.176f, 0.176f, 1.0f};
    ImVec4 pureRed{1.0f, 0.0f, 0.0f, 1.0f};
    ImVec4 black{0.0f, 0.0f, 0.0f, 1.0f};
    ImVec4 amber{128.0f / 255.0f, 94.0f / 255.0f, 19.0f / 255.0f, 1.0f};
    ImVec4 darkGrey{21.0f / 255.0f, 21.0f / 255.0f, 21.0f / 255.0f, 1.0f};
    ImVec4 white{1.0f, 1.0f, 1.0f, 1.0f};
    float factorA = 0.8f;
    float factorB = 0.35f;
    float factorC = 0.15f;
    float factorD = -0.06f;
};

// Process-wide; written by ApplyInterfaceTheme, read by the windows.
extern UiPaletteColours UiPalette;

// Style sizes, the 53 style colours, the three plot colours and UiPalette.
void ApplyInterfaceTheme();
// Theme, fonts, keyboard navigation and "User/guipos.ini". Needs the ImGui and plot contexts.
void SetUpInterface();

// Font sizes and glyph ranges of the interface.
inline constexpr float InterfaceFontSize = 15.0f;
inline constexpr ImWchar TextGlyphRanges[] = {0x20, 0xFF, 0};
inline constexpr ImWchar IconGlyphRanges[] = {0xE000, 0xF8FF, 0};
