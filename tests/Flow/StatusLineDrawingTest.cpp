#include "Flow/StatusLineDrawing.h"

#include "FakeHudFont.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
class StatusLineDrawingTest : public ::testing::Test
{
protected:
    // Draws one line on a 1280 x 720 output; the console lines are collected.
    void DrawOne(StatusLine line, bool shipsPlaying = false)
    {
        std::vector<StatusLine> lines{std::move(line)};
        FakeHudBatch batch(log);
        DrawStatusLines(lines, batch, fonts, {1280.0f, 720.0f, shipsPlaying, "Stress 99%"},
                        [&](const std::string& text) { console.push_back(text); });
        EXPECT_TRUE(lines.empty());
    }

    HudDrawLog log;
    FakeHudFont s18{log, "SegoeUI_18"}, s24{log, "SegoeUI_24"}, s30{log, "SegoeUI_30"}, s36{log, "SegoeUI_36"};
    StatusLineFonts fonts{&s18, &s24, &s30, &s36};
    std::vector<std::string> console;
};

TEST_F(StatusLineDrawingTest, EachKindHasItsPlaceFontAndColour)
{
    const struct
    {
        int kind;
        Float2 position;
        const char* font;
        Float4 colour;
    } cases[] = {
        {1, {640, 55}, "SegoeUI_36", StatusOrange},      {2, {640, 105}, "SegoeUI_18", StatusDeepOrange},
        {3, {640, 140}, "SegoeUI_24", StatusDeepOrange}, {4, {640, 180}, "SegoeUI_24", StatusOrange},
        {5, {640, 600}, "SegoeUI_30", StatusDeepOrange}, {6, {640, 640}, "SegoeUI_36", StatusOrange},
        {8, {640, 685}, "SegoeUI_18", StatusDeepOrange},
    };
    for (const auto& c : cases)
    {
        log.draws.clear();
        DrawOne({c.kind, "Abcd", 0.0f});
        ASSERT_EQ(log.draws.size(), 5u) << c.kind;
        // Four black copies one pixel off along the diagonals, then the text itself,
        // centred on the place (the fake font: 10 x 20 pixels a character).
        const Float2 offsets[] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}, {0, 0}};
        for (int i = 0; i < 5; ++i)
        {
            const HudDraw& d = log.draws[static_cast<std::size_t>(i)];
            EXPECT_EQ(d.font, c.font) << c.kind;
            EXPECT_EQ(d.text, "Abcd");
            EXPECT_EQ(d.position, (Float2{c.position.x + offsets[i].x, c.position.y + offsets[i].y})) << c.kind;
            EXPECT_EQ(d.origin, (Float2{20, 10}));
            EXPECT_EQ(d.colour, i < 4 ? (Float4{0, 0, 0, 1}) : c.colour) << c.kind;
        }
    }
    EXPECT_EQ(log.begins, 7);
    EXPECT_EQ(log.ends, 7);
    EXPECT_TRUE(console.empty());
}

TEST_F(StatusLineDrawingTest, SpecialKinds)
{
    // Kind 5 turns white while the ships game or the captcha is played.
    DrawOne({5, "Level 1", 0.0f}, true);
    EXPECT_EQ(log.draws.back().colour, StatusWhite);

    // Kind 7 shows the application's stress text, not its own.
    log.draws.clear();
    DrawOne({7, "", 0.0f});
    ASSERT_FALSE(log.draws.empty());
    EXPECT_EQ(log.draws.back().text, "Stress 99%");

    // Kind 9, the points popup: plain, its top-left corner at the centre, scaled.
    log.draws.clear();
    DrawOne({9, "+25", 2.0f});
    ASSERT_EQ(log.draws.size(), 1u);
    EXPECT_EQ(log.draws[0].position, (Float2{640, 360}));
    EXPECT_EQ(log.draws[0].origin, (Float2{0, 0}));
    EXPECT_EQ(log.draws[0].scale, 2.0f);
    EXPECT_EQ(log.draws[0].font, "SegoeUI_36");

    // Kind 10 goes to the console; unknown kinds are ignored.
    log.draws.clear();
    DrawOne({10, "Starting CPU tests", 0.0f});
    DrawOne({0, "nothing", 0.0f});
    DrawOne({11, "nothing", 0.0f});
    EXPECT_TRUE(log.draws.empty());
    EXPECT_THAT(console, ::testing::ElementsAre("Starting CPU tests"));
}

TEST(StatusLineQueue, SessionLinesComeFirstAndTheSessionListIsEmptied)
{
    PendingStatusLines = {{1, "queued beside", 0.0f}};
    std::vector<StatusLine> session{{2, "from the session", 0.0f}, {10, "console", 0.0f}};
    TakeStatusLines(session);
    EXPECT_TRUE(session.empty());
    ASSERT_EQ(PendingStatusLines.size(), 3u);
    EXPECT_EQ(PendingStatusLines[0].text, "from the session");
    EXPECT_EQ(PendingStatusLines[1].text, "console");
    EXPECT_EQ(PendingStatusLines[2].text, "queued beside");
    PendingStatusLines.clear();
}
} // namespace
