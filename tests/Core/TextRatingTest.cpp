/*
 * Checks small functions for ratings, labels and score text, mostly with tables of input and
 * expected output that include the edges of the ranges. The benchmark selection differs: it is a
 * global that the functions read, so its test changes it step by step and selects everything again
 * at the end.
 */
#include "Core/TextRating.h"

#include <gtest/gtest.h>
#include <string>

// Numbers ending in 11, 12 or 13 take th, so 111 and 1013 do too, while 101 goes by its final 1.
TEST(TextRating, OrdinalSuffix)
{
    const std::pair<int, std::string> cases[] = {
        {1, "st"},  {2, "nd"},  {3, "rd"},   {4, "th"}, {11, "th"},  {12, "th"},  {13, "th"},
        {21, "st"}, {22, "nd"}, {111, "th"}, {0, "th"}, {101, "st"}, {1013, "th"}};
    for (const auto& [n, suffix] : cases)
        EXPECT_EQ(OrdinalSuffix(n), suffix) << n;
}

TEST(TextRating, RankName)
{
    const std::pair<int, std::string> cases[] = {
        {-5, "Unclassified"}, {7, "Unclassified"}, {8, "Kitten"},  {14, "Kitten"},   {15, "Harmless"},
        {50, "Average"},      {84, "Dangerous"},   {91, "Deadly"}, {92, "Immortal"}, {100, "Immortal"}};
    for (const auto& [p, name] : cases)
        EXPECT_EQ(RankName(p), name) << p;
}

TEST(TextRating, FormatMinSec)
{
    // The fraction is cut, not rounded: 125.9 s is 2 min and 5.9 s, printed as 5s. Minutes are not
    // carried into hours.
    EXPECT_EQ(FormatMinSec(125.9), "2min 5s");
    EXPECT_EQ(FormatMinSec(59), "0min 59s");
    EXPECT_EQ(FormatMinSec(3600), "60min 0s");
}

// Both ends hold their value: -7 gives what 0 gives, and 30 what 24 gives. The mean does not rise
// throughout: 19 kills give 366, 20 give 270.
TEST(TextRating, CaptchaKillTime)
{
    const struct
    {
        int kills;
        float mean, sd;
    } cases[] = {{0, 29, 18},    {2, 29, 18},    {3, 39, 23},    {10, 206, 107}, {19, 366, 195},
                 {20, 270, 148}, {24, 330, 206}, {30, 330, 206}, {-7, 29, 18}};
    for (const auto& c : cases)
    {
        const auto& [mean, sd] = CaptchaKillTime(c.kills);
        EXPECT_EQ(mean, c.mean) << c.kills;
        EXPECT_EQ(sd, c.sd) << c.kills;
    }
}

TEST(TextRating, BenchmarkSelection)
{
    EXPECT_TRUE(AllBenchmarksSelected()) << "all four at program start";
    EXPECT_EQ(SelectedBenchmarksLabel(), "CPU GPU SSD RAM");
    BenchSelection.gpu = false;
    BenchSelection.ssd = false;
    EXPECT_FALSE(AllBenchmarksSelected());
    EXPECT_EQ(SelectedBenchmarksLabel(), "CPU RAM");
    BenchSelection = {false, false, false, false};
    EXPECT_EQ(SelectedBenchmarksLabel(), "");
    BenchSelection.ssd = true;
    EXPECT_EQ(SelectedBenchmarksLabel(), "SSD");
    SelectAllBenchmarks();
    EXPECT_TRUE(AllBenchmarksSelected());
}

TEST(TextRating, CubeGameScoreText)
{
    CubeGameScore row;
    row.redPoints = 3;
    row.bluePoints = 12;
    row.cumulativeScore = -1;
    row.shots = 99;
    // The green score was left unset and prints as 0; the 99 shots do not appear.
    EXPECT_EQ(row.ToText(), "3 0 12 -1");
    EXPECT_STREQ(CubeScoreKeys(), "redS greenS blueS cscore");
}

TEST(TextRating, EitherIsGunship)
{
    EXPECT_FALSE(EitherIsGunship(0, 3, false));
    EXPECT_TRUE(EitherIsGunship(4, 0, false));
    EXPECT_TRUE(EitherIsGunship(1, 4, false));
    EXPECT_TRUE(EitherIsGunship(1, 2, true));
}
