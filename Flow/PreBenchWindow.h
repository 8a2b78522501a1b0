// The PreBench window: one collapsible section per check with its value, rating and
// fix advice, the load finder's process table, the frequency chart, the memory
// modules and drives the shell read (as JSON trees), the overall rating and the two
// buttons that leave the check.
//
//     switch (DrawPreBenchWindow(PreBenchWindow, poll, maxPoll, frameSeconds, clock))
//     { case 1: /* Retry: queue LaunchPrebench */  case 2: /* Benchmarks */ }
//
// Drawn every frame by the interface while the PreBench is visible; runs the checks'
// per-frame steps first. The load finder's minimise and close go through
// PreBenchDesktop (the window system, or a fake in tests). Main thread only.
#pragma once

#include "Flow/PreBench.h"
#include "Platform/DesktopWindows.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// What the window reads of the machine each frame; the defaults ask the system.
struct PreBenchProbes
{
    std::function<bool()> accelerationOn;
    std::function<PreBenchLive()> power; // hasBattery and onBattery only
    bool elevated = false;
};
extern PreBenchProbes PreBenchMachine;

// Depth above which the JSON trees start open (0: all closed; screenshots open them).
extern int PreBenchTreeOpenDepth;

// The window system of the load finder; opened on first use, null without a display.
extern std::unique_ptr<DesktopWindows> PreBenchDesktop;

int DrawPreBenchWindow(PreBenchWindowState& window, std::uint32_t pollRate, std::uint32_t maxPollRate,
                       double frameSeconds, double time);
bool DrawSectionHeader(PreBenchWindowState& window, int section);
void EndSection();

// How long the copy notification shows after a copy.
inline constexpr std::int64_t CopyNoticeNanoseconds = 750'000'000;
// The notification of a copyable text at its place while it is young; clears its
// shown flag once it is older than CopyNoticeNanoseconds.
void DrawCopyNotice(CopyNotice& notice, std::int64_t nowNanoseconds);

// "Min", "Close" or "" for one window and a process row: the window must belong to
// one of the row's processes, and only a row whose processes all run as this user
// is offered anything; a minimised window is offered "Close".
std::string WindowAction(const TopWindow& window, const ProcessLoadEntry& row);
// A window title as the table shows it: only the characters U+0020-U+00FF are kept.
std::string PrintableTitle(std::string_view title);
// Gives each row without an action the first qualifying window.
void AttachWindows(std::vector<ProcessLoadEntry>& table, const std::vector<TopWindow>& windows);
void DrawLoadFinder(PreBenchWindowState& window, double frameSeconds);
