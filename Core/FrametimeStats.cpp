/*
 * Turns a stream of frame times into live rate figures. Each added frame goes into a ring, which
 * is walked backwards for the windowed rate, and into a list sorted longest first, from which the
 * lows are read. Both buffers keep their fixed size, zero marking an unused entry, so the public
 * fields are up to date as soon as AddFrame returns.
 */
#include "Core/FrametimeStats.h"

#include <algorithm>
#include <limits>

CFrametimeStats::CFrametimeStats(std::uint32_t windowMilliseconds) : windowMs(windowMilliseconds)
{
    Reset();
}

void CFrametimeStats::Reset()
{
    // Must come first, since it also zeroes ringSize and sortedCount, which are set again below.
    FreeBuffers();
    ring.assign(BufferSize, 0);
    sorted.assign(BufferSize, 0);
    ringSize = BufferSize;
    sortedCount = static_cast<std::int32_t>(BufferSize);
}

void CFrametimeStats::FreeBuffers()
{
    ring = {};
    sorted = {};
    ringSize = 0;
    sortedCount = 0;
    writeIndex = 0;
    totalMicros = 0;
    frameCount = 0;
    fps = 0.0f;
    windowWorstFps = 0.0f;
    // Starts at the largest float so that the first measured rate replaces it.
    lowestFps = std::numeric_limits<float>::max();
    highestFps = 0.0f;
    onePercentLowFps = 0.0f;
    pointOnePercentLowFps = 0.0f;
}

void CFrametimeStats::AddFrame(std::uint32_t frameMicros)
{
    // With the buffers freed, ringSize is 0 and the modulo below would divide by zero.
    if (ringSize != 0)
    {
        ring[writeIndex] = frameMicros;
        writeIndex = (writeIndex + 1) % ringSize;
    }
    // Runs after the ring write, so the window includes this frame, and before the extremes, which
    // compare the new fps.
    UpdateWindow();
    lowestFps = std::min(lowestFps, fps);
    highestFps = std::max(highestFps, fps);
    totalMicros += frameMicros;
    frameCount += 1;
    InsertSorted(frameMicros);
    UpdateLows();
}

void CFrametimeStats::UpdateWindow()
{
    const std::uint32_t windowMicros = windowMs * 1000;
    std::uint32_t total = 0;
    std::uint32_t longest = 0;
    std::uint32_t count = 0;
    std::uint32_t index = writeIndex;
    while (count < ringSize)
    {
        index = (index + ringSize - 1) % ringSize;
        const std::uint32_t f = ring[index];
        if (f == 0) break;
        total += f;
        longest = std::max(longest, f);
        ++count;
        // The frame that reaches the window's length still counts: at 16667 us, 59 frames give
        // 983353 and the 60th gives 1000020, so fps is 60 / 1.00002 s, just under 60.
        if (total >= windowMicros) break;
    }
    if (total > 0)
    {
        windowWorstFps = 1'000'000.0f / static_cast<float>(longest);
        fps = static_cast<float>(count) * 1'000'000.0f / static_cast<float>(total);
    }
    else
    {
        fps = 0.0f;
    }
}

void CFrametimeStats::InsertSorted(std::uint32_t frameMicros)
{
    // Binary search over a list kept longest first; an equal entry gives its own
    // position, otherwise the frame goes before the first shorter one.
    std::int32_t lo = 0;
    std::int32_t hi = sortedCount - 1;
    std::int32_t position = -1;
    while (lo <= hi)
    {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (sorted[mid] == frameMicros)
        {
            position = mid;
            break;
        }
        if (sorted[mid] >= frameMicros)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    if (position < 0) position = lo;
    // A frame shorter than every entry of the list lands past its end and is dropped.
    if (position >= sortedCount) return;
    // Shifts the tail one place right, working from the back because the ranges overlap; the
    // shortest entry falls off.
    std::copy_backward(sorted.begin() + position, sorted.begin() + sortedCount - 1,
                       sorted.begin() + sortedCount);
    sorted[position] = frameMicros;
}

void CFrametimeStats::UpdateLows()
{
    const std::uint64_t one = totalMicros / 100;
    const std::uint64_t pointOne = totalMicros / 1000;
    bool foundOne = false;
    bool foundPointOne = false;
    std::uint64_t sum = 0;
    for (std::int32_t i = 0; i < sortedCount && !(foundOne && foundPointOne); ++i)
    {
        const std::uint64_t next = sum + sorted[i];
        // The sum must exceed the share, not just equal it: with 1000 frames of 10000 us the 1%
        // share is 100000, so the 11th entry crosses it. A zero entry cannot raise the sum, so the
        // divisions below never see one.
        const bool crossesOne = !foundOne && next > one;
        const bool crossesPointOne = !foundPointOne && next > pointOne;
        if (crossesOne || crossesPointOne)
        {
            const float frameFps = 1'000'000.0f / static_cast<float>(sorted[i]);
            const float averageFps = 1'000'000.0f / (static_cast<float>(next) / static_cast<float>(i + 1));
            if (crossesOne)
            {
                onePercentLowFps = frameFps;
                onePercentLowAverageFps = averageFps;
                foundOne = true;
            }
            if (crossesPointOne)
            {
                pointOnePercentLowFps = frameFps;
                pointOnePercentLowAverageFps = averageFps;
                foundPointOne = true;
            }
        }
        sum = next;
    }
}
