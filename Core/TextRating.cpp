/*
 * Turns plain numbers and the four benchmark flags into short texts for display, and looks up
 * captcha timings. The lookups walk or index small constant tables, so a changed row must keep its
 * table aligned. Only the selection functions share state, the global BenchSelection.
 */
#include "Core/TextRating.h"

#include "Core/StartupTables.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

BenchSelectionFlags BenchSelection;

const char* OrdinalSuffix(int n)
{
    // The tens digit is tested first, because 112 ends in 2 yet takes "th": 112 / 10 = 11, and 11
    // % 10 = 1. A negative n has a negative remainder and falls to "th".
    if ((n / 10) % 10 == 1) return "th";
    switch (n % 10)
    {
    case 1:
        return "st";
    case 2:
        return "nd";
    case 3:
        return "rd";
    default:
        return "th";
    }
}

const char* RankName(int percentile)
{
    // Each threshold is the exclusive upper bound of the name at the same index, so both arrays
    // must stay ascending and paired. 50 passes 45, stops at 55 (index 5) and gives "Average".
    static constexpr std::array<float, 11> thresholds{8, 15, 25, 35, 45, 55, 65, 75, 85, 92, 99};
    static constexpr std::array<const char*, 11> names{"Unclassified", "Kitten",  "Harmless", "Dismal",
                                                       "Poor",         "Average", "Adequate", "Competent",
                                                       "Dangerous",    "Deadly",  "Immortal"};
    const float p = static_cast<float>(percentile);
    for (std::size_t i = 0; i < thresholds.size(); ++i)
        if (thresholds[i] > p) return names[i];
    // Reached from 99 upwards, where no threshold is greater.
    return "Immortal";
}

std::string FormatMinSec(double seconds)
{
    // 125.9 becomes 125 and prints as "2min 5s"; the seconds are not zero-padded.
    const int s = static_cast<int>(seconds);
    return fmt::format("{}min {}s", s / 60, s % 60);
}

const std::pair<float, float>& CaptchaKillTime(int kills)
{
    // Row k is for k + 2 kills.
    static const std::array<std::pair<float, float>, 23> table{{
        {29, 18},   {39, 23},   {49, 26},   {71, 44},   {81, 47},   {91, 50},   {100, 53},  {110, 56},
        {206, 107}, {219, 111}, {231, 114}, {244, 118}, {257, 122}, {330, 170}, {339, 176}, {348, 182},
        {357, 189}, {366, 195}, {270, 148}, {285, 163}, {300, 177}, {315, 192}, {330, 206},
    }};
    // 5 kills give row 3, {71, 44}; 1 kill clamps to row 0 and 30 kills to row 22.
    const int row = std::clamp(kills - 2, 0, static_cast<int>(table.size()) - 1);
    return table[static_cast<std::size_t>(row)];
}

void SelectAllBenchmarks()
{
    BenchSelection = {true, true, true, true};
}

bool AllBenchmarksSelected()
{
    return BenchSelection.cpu && BenchSelection.gpu && BenchSelection.ssd && BenchSelection.ram;
}

std::string SelectedBenchmarksLabel()
{
    std::string label;
    if (BenchSelection.cpu) label += "CPU ";
    if (BenchSelection.gpu) label += "GPU ";
    if (BenchSelection.ssd) label += "SSD ";
    if (BenchSelection.ram) label += "RAM ";
    // Drops the trailing space; pop_back needs a non-empty string.
    if (!label.empty()) label.pop_back();
    return label;
}

std::string CubeGameScore::ToText() const
{
    return fmt::format("{} {} {} {}", redPoints, greenPoints, bluePoints, cumulativeScore);
}

const char* CubeScoreKeys()
{
    return "redS greenS blueS cscore";
}

bool EitherIsGunship(std::uint8_t shipTypeA, std::uint8_t shipTypeB, bool force)
{
    return force || shipTypeA == QRX::Gunship || shipTypeB == QRX::Gunship;
}
