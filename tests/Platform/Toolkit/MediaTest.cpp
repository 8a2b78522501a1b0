// The media the build makes: the nine sprite fonts, the HUD sprite sheet and the
// laser texture, read back through the toolkit's own readers.
#include "Platform/Toolkit/SpriteFont.h"
#include "Platform/Toolkit/Textures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace
{
// Ends in a slash because file names are appended to it directly.
const std::string Media = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/";

// A file that cannot be opened gives an empty vector, not an error here; the failure then shows in
// the reader that gets the bytes.
std::vector<std::uint8_t> Bytes(const std::string& name)
{
    std::ifstream file(Media + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

TEST(MediaTest, TheNineSpriteFontsHaveDigitsAndGrowWithTheirSize)
{
    auto device = Gfx::CreateDevice({.backend = Gfx::Backend::Null});
    struct Case
    {
        const char* name;
        const char* sample;
    };
    // Carries the line spacing from one font to the next, so the cases must stay in ascending
    // size. Starting at 0 also makes the smallest font prove a positive spacing.
    float previous = 0;
    for (const Case& c : {Case{"SegoeUI_14", "Kills: 0"}, Case{"SegoeUI_16", "Fps 480"}, Case{"SegoeUI_18", "Deaths"},
                          Case{"SegoeUI_24", "Terminated"}, Case{"SegoeUI_30", "Terminated"},
                          Case{"SegoeUI_36", "Terminated"}})
    {
        Toolkit::SpriteFont font(*device, Media + c.name + ".spritefont");
        EXPECT_GT(font.GetLineSpacing(), previous) << c.name;
        previous = font.GetLineSpacing();
        EXPECT_TRUE(font.ContainsCharacter(U'\u00e9')) << c.name;
        EXPECT_GT(font.MeasureString(c.sample).x, 0.0f) << c.name;
    }
    for (const char* name : {"Digital_14", "Digital_22", "Consolas_13"})
    {
        Toolkit::SpriteFont font(*device, Media + name + ".spritefont");
        for (char32_t digit = U'0'; digit <= U'9'; ++digit)
            EXPECT_TRUE(font.ContainsCharacter(digit)) << name;
    }
    // Monospaced: every digit of the console font is as wide as any other.
    Toolkit::SpriteFont console(*device, Media + "Consolas_13.spritefont");
    EXPECT_EQ(console.MeasureString("1111").x, console.MeasureString("8888").x);
}

TEST(MediaTest, HudSpritesSitAtTheirRectangles)
{
    const Toolkit::Image sheet = Toolkit::ReadDds(Bytes("HUDSprites.dds"));
    // The size checks must stop the test on failure: the lambda below assumes rows of 512 pixels
    // and indexes without a bounds check.
    ASSERT_EQ(sheet.width, 512u);
    ASSERT_EQ(sheet.height, 512u);
    // Four bytes a pixel, alpha last: (437, 145) is pixel 145 * 512 + 437 = 74677, so its alpha is
    // byte 74677 * 4 + 3 = 298711.
    const auto alpha = [&](int x, int y) { return sheet.rgba[(static_cast<std::size_t>(y) * 512 + static_cast<std::size_t>(x)) * 4 + 3]; };
    EXPECT_EQ(alpha(437, 145), 255) << "the white pixel";
    EXPECT_EQ(alpha(461, 119), 255) << "the middle of the dot";
    EXPECT_EQ(alpha(0, 0), 0) << "nothing between the sprites";
    EXPECT_EQ(alpha(402, 50), 0);

    const Toolkit::Image laser = Toolkit::ReadPng(Bytes("laser.png"));
    // Compares alpha within the top row: byte 35 belongs to x = 8, byte 3 to x = 0.
    EXPECT_GT(laser.rgba[(8 + 0 * laser.width) * 4 + 3], laser.rgba[0 + 3]) << "brighter in the middle";
}
} // namespace
