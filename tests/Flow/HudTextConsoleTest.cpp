#include "Flow/HudTextConsole.h"

#include "FakeHudFont.h"
#include "Flow/ImGuiHudText.h"
#include "ImGuiHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using ::testing::ElementsAre;

namespace
{
// 10 pixels a character, 20 a line.
class HudTextConsoleTest : public ::testing::Test
{
protected:
    std::unique_ptr<HudTextConsole> Make(HudRect rect)
    {
        auto console = MakeHudTextConsole(std::make_unique<FakeHudBatch>(log),
                                          std::make_unique<FakeHudFont>(log, "Consolas_13"));
        console->SetLayout(rect);
        return console;
    }

    HudDrawLog log;
};

TEST_F(HudTextConsoleTest, SizesTheGridFromTheRectangleWithAtLeastOneCell)
{
    const struct
    {
        HudRect rect;
        std::uint32_t rows;
        std::uint32_t columns;
    } cases[] = {
        {{10, 100, 110, 160}, 3, 10},
        {{10, 100, 115, 179}, 3, 10}, // partial cells do not count
        {{0, 0, 5, 5}, 1, 1},         // smaller than one character and one line
        {{0, 0, 0, 0}, 1, 1},
        {{50, 50, 0, 0}, 1, 1}, // inverted
    };
    for (const auto& c : cases)
    {
        auto console = Make(c.rect);
        EXPECT_EQ(console->Rows(), c.rows) << c.rect.right;
        EXPECT_EQ(console->Columns(), c.columns) << c.rect.right;
        console->AddLine(L"still safe to write");
        console->Draw();
    }
}

TEST_F(HudTextConsoleTest, WrapsLongTextAndStartsANewLineAtALineFeed)
{
    auto console = Make({0, 0, 50, 80}); // 4 rows of 5
    console->AddLine(L"abcdefg\nhi");
    EXPECT_THAT(console->Lines(), ElementsAre(L"abcde", L"fg", L"hi", L""));
}

TEST_F(HudTextConsoleTest, OverwritesTheOldestLineAndDrawsOldestFirst)
{
    auto console = Make({10, 100, 110, 160}); // 3 rows
    console->textColour = {1.0f, 0.549f, 0.0f, 1.0f};
    console->AddLine(L"one");
    console->AddLine(L"two");
    console->AddLine(L"three");
    EXPECT_THAT(console->Lines(), ElementsAre(L"two", L"three", L""));

    console->Draw();
    ASSERT_EQ(log.draws.size(), 2u);
    EXPECT_EQ(log.draws[0].text, "two");
    EXPECT_EQ(log.draws[0].position, (Float2{10, 100})); // the second oldest moved to the top
    EXPECT_EQ(log.draws[1].text, "three");
    EXPECT_EQ(log.draws[1].position, (Float2{10, 120}));
    EXPECT_EQ(log.draws[1].colour, (Float4{1.0f, 0.549f, 0.0f, 1.0f}));
    EXPECT_EQ(log.begins, 1);
    EXPECT_EQ(log.ends, 1);
}

TEST_F(HudTextConsoleTest, ANewLayoutKeepsTheFirstRowsAndColumns)
{
    auto console = Make({0, 0, 100, 80}); // 4 rows of 10
    console->AddLine(L"0123456789");
    console->AddLine(L"abcdefghij");
    console->AddLine(L"klm");
    // The write position (row 3) lies outside the smaller grid: it moves to the end of
    // its last row, so the next text starts on a fresh line.
    console->SetLayout({0, 0, 40, 40}); // 2 rows of 4
    EXPECT_EQ(console->Rows(), 2u);
    EXPECT_EQ(console->Columns(), 4u);
    EXPECT_THAT(console->Lines(), ElementsAre(L"0123", L"abcd"));
    console->AddLine(L"xy");
    EXPECT_THAT(console->Lines(), ElementsAre(L"xy", L""));
}

TEST_F(HudTextConsoleTest, TakesLinesFromOtherThreads)
{
    auto console = Make({0, 0, 200, 200});
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 500; ++i)
                console->AddLine(L"from a worker");
        });
    for (int i = 0; i < 200; ++i)
        console->Draw();
    writer.join();
    EXPECT_EQ(console->Lines()[8], L"from a worker");
}
} // namespace

TEST(HudTextConsoleFontTest, CharactersTheFontLacksShowAsBlanks)
{
    // The interface atlas (its default font covers U+0020-U+00FF) in place of the
    // console's sprite font: a character outside it leaves a gap, not a "?".
    ImGuiHarness ui;
    HudTextConsole console(std::make_unique<ImGuiHudBatch>(), std::make_unique<ImGuiHudFont>(13.0f));
    console.SetLayout({10, 10, 600, 200});
    console.AddLine(L"CPU\u4E2Dtests");
    ui.Frame([&] { console.Draw(); });
    EXPECT_TRUE(ui.Shows("CPU tests")) << ui.AllText();
    EXPECT_FALSE(ui.Shows("?"));
}
