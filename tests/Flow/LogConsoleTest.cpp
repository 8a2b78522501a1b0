/*
 * Feeds lines to a LogConsole and checks both what it stores and what its window shows. Storage
 * tests go through AppendLine, Clear and the line accessors alone, while the window tests build an
 * ImGuiHarness first, draw the console into its frames and read the drawn text back. The fixture
 * gives each of its tests a fresh console and open flag. The number of frames matters in the
 * scrolling test, because Dear ImGui applies a scroll request when the window begins its next
 * frame.
 */
#include "Flow/LogConsole.h"

#include "ImGuiHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
class LogConsoleTest : public ::testing::Test
{
protected:
    void Draw() { console.Draw(&open); }

    LogConsole console;
    bool open = true;
};

TEST_F(LogConsoleTest, KeepsBetween1001And1100LinesOnceFull)
{
    for (int i = 0; i < 1100; ++i)
        console.AppendLine("line %d", i);
    EXPECT_EQ(console.LineCount(), 1100u);
    console.AppendLine("line %d", 1100);
    ASSERT_EQ(console.LineCount(), 1001u);
    EXPECT_EQ(console.Lines().front(), "line 100");
    EXPECT_EQ(console.Lines().back(), "line 1100");
}

TEST_F(LogConsoleTest, CutsLongLinesAndTakesOutsideTextVerbatim)
{
    const std::string longLine(5000, 'x');
    // Of 5000 characters 1023 stay, as many as a 1024-byte buffer holds beside its terminating
    // zero.
    console.AppendLine("%s", longLine.c_str());
    EXPECT_EQ(console.Lines().back(), std::string(1023, 'x'));

    // Engine output and error texts carry their own per cents.
    const std::string outside = "ERROR: 100% %s %n %d failed";
    console.AppendLine("%s", outside.c_str());
    EXPECT_EQ(console.Lines().back(), outside);

    console.Clear();
    EXPECT_EQ(console.LineCount(), 0u);
}

TEST(LogLineTone, ErrorWinsOverComment)
{
    const struct
    {
        const char* line;
        LogLineTone tone;
    } cases[] = {
        {"# comment", LogLineTone::Comment},
        {"C: [error] in the middle", LogLineTone::Error},
        {"# [error] both", LogLineTone::Error},
        {"#no blank", LogLineTone::Default},
        {" # not at the start", LogLineTone::Default},
        {"plain", LogLineTone::Default},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToneOfLogLine(c.line), c.tone) << c.line;
}

TEST_F(LogConsoleTest, ColoursLinesByTone)
{
    ImGuiHarness ui;
    console.AppendLine("# comment line");
    console.AppendLine("# [error] error line");
    console.AppendLine("plain line");
    ui.Frame([&] { Draw(); });

    // Find narrows the place but keeps the run's colour, so looking for "error line" gives the
    // tone of the whole "# [error] error line".
    const auto comment = ui.Find("comment line");
    const auto error = ui.Find("error line");
    const auto plain = ui.Find("plain line");
    ASSERT_TRUE(comment && error && plain) << ui.AllText();
    EXPECT_EQ(comment->colour, ImGuiHarness::Colour(1.0f, 0.8f, 0.6f, 1.0f));
    EXPECT_EQ(error->colour, ImGuiHarness::Colour(1.0f, 0.4f, 0.4f, 1.0f));
    EXPECT_EQ(plain->colour, ImGui::GetColorU32(ImGuiCol_Text));
}

TEST_F(LogConsoleTest, CopyTakesOnlyTheLinesThatPassTheFilter)
{
    ImGuiHarness ui;
    console.AppendLine("alpha one");
    console.AppendLine("beta two");
    console.AppendLine("alpha three");
    // The filter matches through the ranges that Build makes from InputBuf, so writing the buffer
    // alone would leave the filter as it was.
    ImStrncpy(console.filter.InputBuf, "alpha", sizeof console.filter.InputBuf);
    console.filter.Build();

    ui.Frame([&] { Draw(); });
    EXPECT_FALSE(ui.Shows("beta two"));
    const auto copy = ui.Find("Copy");
    ASSERT_TRUE(copy) << ui.AllText();
    ui.Click(copy->Centre(), [&] { Draw(); });

    const std::string clipboard = ImGui::GetClipboardText();
    EXPECT_NE(clipboard.find("alpha one"), std::string::npos) << clipboard;
    EXPECT_NE(clipboard.find("alpha three"), std::string::npos) << clipboard;
    EXPECT_EQ(clipboard.find("beta"), std::string::npos) << clipboard;
}

TEST_F(LogConsoleTest, ClearButtonEmptiesTheList)
{
    ImGuiHarness ui;
    console.AppendLine("one");
    ui.Frame([&] { Draw(); });
    const auto clear = ui.Find("Clear");
    ASSERT_TRUE(clear);
    ui.Click(clear->Centre(), [&] { Draw(); });
    EXPECT_EQ(console.LineCount(), 0u);
    EXPECT_TRUE(open);
}

TEST_F(LogConsoleTest, OpensAtTheBottomAndStaysWhereTheUserScrolled)
{
    ImGuiHarness ui;
    for (int i = 0; i < 300; ++i)
        console.AppendLine("entry %03d", i);
    ui.Frame([&] { Draw(); });
    ui.Frame([&] { Draw(); });
    EXPECT_TRUE(ui.Shows("entry 299")) << ui.AllText();
    EXPECT_FALSE(ui.Shows("entry 000"));

    // The user scrolls up: new lines no longer pull the view down.
    const auto bottom = ui.Find("entry 299");
    // The wheel goes to the window under the mouse, so the pointer has to rest on a line of the
    // console first; a positive wheel value scrolls up.
    ImGui::GetIO().MousePos = bottom->Centre();
    ImGui::GetIO().MouseWheel = 10.0f;
    ui.Frame([&] { Draw(); });
    ImGui::GetIO().MouseWheel = 0.0f;
    console.AppendLine("entry 300");
    ui.Frame([&] { Draw(); });
    ui.Frame([&] { Draw(); });
    EXPECT_FALSE(ui.Shows("entry 299"));
    EXPECT_FALSE(ui.Shows("entry 300"));

    // Back at the bottom, it follows again.
    ImGui::GetIO().MouseWheel = -1000.0f;
    ui.Frame([&] { Draw(); });
    ImGui::GetIO().MouseWheel = 0.0f;
    ui.Frame([&] { Draw(); });
    console.AppendLine("entry 301");
    ui.Frame([&] { Draw(); });
    ui.Frame([&] { Draw(); });
    EXPECT_TRUE(ui.Shows("entry 301")) << ui.AllText();
}
} // namespace
