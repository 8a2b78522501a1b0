// The standing of a label over every stored run: how the store keeps it (a histogram
// of the runs' best values in logarithmic steps, RunStore.h) and what a page shows of
// it, the median and a best that a few outlandish runs cannot move.
//
//     std::vector<StandingBucket> buckets = ...;   // a label's rows, ascending steps
//     ScoreStats stats = StandingOf(buckets);
#pragma once

#include "StandIns/WebService/ResultPage.h"

#include <vector>

// A label's standing values as kept: per step of the logarithmic scale (StandingStep)
// the number of runs and the lowest and highest value among them.
struct StandingBucket
{
    int step = 0;
    long long runs = 0;
    double low = 0.0;
    double high = 0.0;
};

// Steps of 1/32 octave (2.2 %) from 2^-20 to MaxScoreValue; lower values, zero
// among them, share the step below. At most some 1,600 steps a label.
int StandingStep(double value);

// The standing of a label from its buckets in ascending steps. Values within a
// bucket are taken as spread evenly between its lowest and highest: exact while
// each bucket holds one value, within the bucket's 2.2 % otherwise.
//
// The median is of all runs. The best is the highest value below a fence on the
// logarithmic scale, drawn from the runs with values above zero (runs that measured
// nothing say nothing of the spread): three times the spread of the upper half
// (from the median M to the upper quartile Q3) above Q3, at least 4 x Q3, and never
// beyond 256 x M. Honest values of a label spread evenly on that scale; a value far
// beyond the fence comes from no machine. Runs with outlandish values move the fence
// only once they are a quarter of the label's runs, and even then not beyond
// 256 x M until they are half.
ScoreStats StandingOf(const std::vector<StandingBucket>& buckets);
