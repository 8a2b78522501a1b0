// Small shared helpers of the user flow: ordinal suffixes, rank names for a
// percentile, minute-and-second texts, the expected captcha times, the benchmark
// selection with its label, the text form of a cubes-game score row, and the
// gunship check.
//
//     fmt::format("{}{}", 21, OrdinalSuffix(21));      // "21st"
//     RankName(93);                                      // "Immortal"
//     BenchSelection.gpu = false; SelectedBenchmarksLabel();  // "CPU SSD RAM"
//
// BenchSelection is process-wide and used from the main thread only; everything
// else is pure (CaptchaKillTime's table is built once, thread-safely).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// "st", "nd", "rd" or "th" for n (11-13, 111-113, ... take "th").
const char* OrdinalSuffix(int n);

// The rank of a percentile: "Unclassified" below 8, then "Kitten" (8), "Harmless"
// (15), "Dismal" (25), "Poor" (35), "Average" (45), "Adequate" (55), "Competent"
// (65), "Dangerous" (75), "Deadly" (85), "Immortal" (92 and above).
const char* RankName(int percentile);

// "<m>min <s>s" of the seconds truncated to an integer.
std::string FormatMinSec(double seconds);

// Mean and standard deviation, in seconds, of the time people need for the
// captcha with this many kills (2 or fewer and 24 or more share the end rows).
const std::pair<float, float>& CaptchaKillTime(int kills);

// Which benchmarks the next run includes; all four at program start. A full run
// has all four.
struct BenchSelectionFlags
{
    bool cpu = true;
    bool gpu = true;
    bool ssd = true;
    bool ram = true;
};
extern BenchSelectionFlags BenchSelection;

void SelectAllBenchmarks();
bool AllBenchmarksSelected();
// "CPU", "GPU", "SSD", "RAM" of the set flags, in that order, separated by single
// spaces; the empty text when none is set.
std::string SelectedBenchmarksLabel();

// One row per second of a cubes game.
struct CubeGameScore
{
    std::int32_t redPoints = 0;
    std::int32_t greenPoints = 0;
    std::int32_t bluePoints = 0;
    std::int32_t cumulativeScore = 0;
    std::int32_t shots = 0;
    std::int32_t pointsGained = 0;
    std::int32_t fps = 0;
    std::int32_t hits = 0;

    // The first four fields in decimal, separated by single spaces.
    std::string ToText() const;
};

// The upload's names of the four values that CubeGameScore::ToText writes.
const char* CubeScoreKeys();

// True when `force` is set or either ship type is the Gunship (QRX::ShipType 4).
bool EitherIsGunship(std::uint8_t shipTypeA, std::uint8_t shipTypeB, bool force);
