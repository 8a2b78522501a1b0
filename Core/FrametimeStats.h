// Frame-time statistics of the program's own GPU scenes: frames per second over a
// sliding one-second window, the worst frame of that window, the lowest and highest
// rate seen, and the 1% and 0.1% lows since the last Reset.
//
//     CFrametimeStats stats;          // window 1000 ms, already reset
//     stats.AddFrame(16667);          // frame time in microseconds
//     float fps = stats.fps;          // readers read the fields directly
//
// The lows are measured by time, not by frame count: the 1% low is the rate of the
// frame at which the slowest frames, longest first, add up to more than 1% of all
// time since the reset; the "average" lows are the mean rate of those slowest
// frames. Only the 4096 longest frames are kept for this. The ring holds the last
// 4096 frame times; a zero entry ends the window walk as an unwritten slot does.
//
// Not thread-safe; one owner feeds and reads it.
#pragma once

#include <cstdint>
#include <vector>

class CFrametimeStats
{
public:
    static constexpr std::uint32_t BufferSize = 4096;

    explicit CFrametimeStats(std::uint32_t windowMilliseconds = 1000);
    virtual ~CFrametimeStats() = default;

    // Frees the buffers, then makes both of BufferSize zeroed entries.
    void Reset();
    // Frees both buffers and clears every figure except the two average lows,
    // which keep their values. Until the next Reset, AddFrame only counts.
    void FreeBuffers();
    void AddFrame(std::uint32_t frameMicros);

    std::uint32_t windowMs;
    std::vector<std::uint32_t> ring; // last ringSize frame times, microseconds
    std::uint32_t ringSize = 0;
    std::uint32_t writeIndex = 0;
    std::vector<std::uint32_t> sorted; // longest frames since reset, longest first
    std::int32_t sortedCount = 0;
    std::uint64_t totalMicros = 0;
    std::uint32_t frameCount = 0;
    float fps = 0.0f;
    float windowWorstFps = 0.0f;
    float lowestFps = 0.0f;
    float highestFps = 0.0f;
    float onePercentLowFps = 0.0f;
    float pointOnePercentLowFps = 0.0f;
    float onePercentLowAverageFps = 0.0f;
    float pointOnePercentLowAverageFps = 0.0f;

private:
    void UpdateWindow();
    void InsertSorted(std::uint32_t frameMicros);
    void UpdateLows();
};
