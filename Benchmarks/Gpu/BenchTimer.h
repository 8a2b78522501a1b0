// The bench timer of the GPU tests (MOXEN and the stand-in tests): decides each
// frame whether the run is over, samples the frame rate three times a second and
// writes the four-line result file "<name>.dat" that the run engine reads.
//
//     BenchTimer timer("MOXEN", hooks);
//     while (!timer.Tick()) RenderFrame();
//     int exitCode = timer.WriteResult(fps, frameStats, deviceStats);
//
// The clock, the frame-rate source and the debugger-output sink are hooks, so tests
// run it on a made-up clock. Progress texts go to `debugOutput` only (the programs
// have no console); by default they are dropped, as debugger output is without a
// debugger. Single-threaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct BenchTimerHooks
{
    std::function<std::uint32_t()> milliseconds;         // a millisecond counter that may wrap
    std::function<float()> framesPerSecond;              // the kit's current frame rate
    std::function<void(const std::string&)> debugOutput; // null = dropped
    std::string commandLine;                             // the whole command line as one text
    std::filesystem::path folder;                        // where the result file goes
};

class BenchTimer
{
public:
    BenchTimer(std::string name, BenchTimerHooks hooks, float durationSeconds = 4.0f);

    // Called first in every frame; true means the run is over (time up, or the
    // command line lacks "forcehal", which aborts the run).
    bool Tick();

    // 0 when "<name>.dat" was written, 1 when the run was aborted or the file
    // cannot be written (nothing is left behind then).
    int WriteResult(float framesPerSecond, const std::string& frameStats, const std::string& deviceStats);

    const std::string& SampleLog() const { return m_sampleLog; }
    bool Aborted() const { return m_aborted; }

private:
    void Debug(const std::string& text) const;

    std::string m_name;
    std::string m_sampleLog;
    bool m_aborted = false;
    float m_duration;
    BenchTimerHooks m_hooks;
    bool m_checkCommandLine = true;
    bool m_started = false;
    std::uint32_t m_start = 0, m_lastSample = 0;
};

// Line 1 of the result file: the value as a stream writes a float (6 significant
// digits, no trailing zeros).
std::string FormatStreamFloat(float value);
