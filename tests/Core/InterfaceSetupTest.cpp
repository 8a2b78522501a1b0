// The interface's look: theme and sizes, the palette, the merged icon font and the
// window-position file.
#include "Core/InterfaceSetup.h"
#include "Flow/IconGlyphs.h"
#include "Platform/Toolkit/Plot.h"
#include "TestFolder.h"

#include <cstring>
#include <filesystem>
#include <imgui.h>
#include <imgui_internal.h>

namespace
{
// Gives each test its own ImGui and Plot contexts, so fonts, styles and IO settings do not carry
// over to the next one. UiPalette is not reset here.
class InterfaceSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ImGui::CreateContext();
        Plot::CreateContext();
    }
    void TearDown() override
    {
        // Reverse order of creation: the plot context goes while the ImGui context still exists.
        Plot::DestroyContext();
        ImGui::DestroyContext();
    }
};

TEST_F(InterfaceSetupTest, TheThemeOnlyAssigns)
{
    ApplyInterfaceTheme();
    // A full copy after one call. The second call must leave the live style byte for byte equal,
    // which fails if the theme scales or adds to the current values.
    const ImGuiStyle first = ImGui::GetStyle();
    // Spoils one palette entry, so the 0.923 found below can only come from the second call.
    UiPalette.green = ImVec4(0, 0, 0, 0);
    ApplyInterfaceTheme();
    EXPECT_EQ(std::memcmp(&first, &ImGui::GetStyle(), sizeof first), 0);
    EXPECT_EQ(UiPalette.green.y, 0.923f);

    const ImGuiStyle& s = ImGui::GetStyle();
    EXPECT_EQ(s.DisabledAlpha, 0.25f);
    EXPECT_EQ(s.ItemSpacing.x, 10.0f);
    EXPECT_EQ(s.FramePadding.y, 2.0f);
    EXPECT_EQ(s.Colors[ImGuiCol_ButtonActive].y, 0.5875f);
    EXPECT_EQ(s.Colors[ImGuiCol_FrameBgHovered].w, 0.78f);
    EXPECT_EQ(Plot::GetStyle().colours[Plot::Col_PlotBg].w, 0.0f);
    EXPECT_FLOAT_EQ(UiPalette.amber.y, 94.0f / 255.0f);
}

TEST_F(InterfaceSetupTest, IconsMergeIntoTheTextFont)
{
    TestFolder folder("qrx-ui-");
    // The link has a relative name and must exist before SetUpInterface looks for the font files.
    std::filesystem::create_directory_symlink(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media", "Media");
    SetUpInterface();
    ImGuiIO& io = ImGui::GetIO();
    ASSERT_EQ(io.Fonts->Fonts.Size, 1) << "one font, the icons merged into it";
    // A merged font keeps its own config entry: entry 0 is the text font, entry 1 the icons.
    ASSERT_EQ(io.Fonts->ConfigData.Size, 2);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
    EXPECT_STREQ(io.IniFilename, "User/guipos.ini");
    io.Fonts->Build();
    // Returns null for a glyph the font lacks, where FindGlyph would hide the gap behind the
    // fallback glyph. It needs the atlas built first.
    const ImFontGlyph* check = io.Fonts->Fonts[0]->FindGlyphNoFallback(0xE5CA);
    ASSERT_NE(check, nullptr);
    EXPECT_GE(check->AdvanceX, 15.0f);
    EXPECT_EQ(io.Fonts->ConfigData[1].GlyphOffset.y, 3.0f);
    EXPECT_NE(io.Fonts->Fonts[0]->FindGlyphNoFallback('A'), nullptr);
}

TEST_F(InterfaceSetupTest, EveryIconTheMenusNameIsInTheInstalledFont)
{
    // A code point the installed icon font lacks draws as the font's '?'.
    TestFolder folder("qrx-ui-");
    std::filesystem::create_directory_symlink(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media", "Media");
    SetUpInterface();
    ImGuiIO& io = ImGui::GetIO();
    ASSERT_TRUE(io.Fonts->Build());
    // Kept by hand: a new icon is covered only once it is added here.
    const char* icons[] = {Icon::Check, Icon::Warning, Icon::ExpandMore, Icon::OpenInNew, Icon::Link,
                           Icon::Copy, Icon::Info, MenuIcon::Menu, MenuIcon::Play, MenuIcon::PlaySelected,
                           MenuIcon::History, MenuIcon::Results, MenuIcon::SignIn, MenuIcon::Controls,
                           MenuIcon::Settings, MenuIcon::Stop, MenuIcon::CpuStress, MenuIcon::GpuStress,
                           MenuIcon::WindowMode, MenuIcon::FullScreen, MenuIcon::Exit, MenuIcon::Warning,
                           MenuIcon::Queue};
    for (const char* icon : icons)
    {
        unsigned int codePoint = 0;
        // Each icon is a UTF-8 string, so its first character is decoded to the code point that
        // the glyph lookup takes.
        ASSERT_GT(ImTextCharFromUtf8(&codePoint, icon, nullptr), 0);
        EXPECT_NE(io.Fonts->Fonts[0]->FindGlyphNoFallback(static_cast<ImWchar>(codePoint)), nullptr)
            << std::hex << "U+" << codePoint;
    }
}

TEST_F(InterfaceSetupTest, MissingFontFilesLeaveTheBuiltInFont)
{
    TestFolder folder("qrx-ui-");
    SetUpInterface();
    // Checked before Build, which adds a default font, with its own config entry, to an atlas that
    // has none.
    EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData.Size, 0);
    EXPECT_TRUE(ImGui::GetIO().Fonts->Build()); // the library's own font
}
} // namespace
