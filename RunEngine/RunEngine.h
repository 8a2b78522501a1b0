// The run engine's entry: checks the command word, describes the machine, runs the
// component phases one after another and writes the run document.
//
//     EngineEnvironment environment;          // the engine's own folder, std::cout, std::cerr
//     return RunEngineMain({"start1111"}, environment);
//
// Exit codes: 0 the run reached its end (failed phases show in the log and in
// clientCrashed); 1 an invalid word ("Error: Invalid Configuration" on the console),
// or a standard exception ("error: " + its text on the error stream, no result file),
// which includes a result file that cannot be written (its folder is checked before
// the first phase); 2 any other exception.
//
// The phases run in this order on the calling thread: CPU, RAM, drives, GPU; then
// the wait for the drives' background jobs and the document. Each phase is one
// function taking the RunState (RunEngine/ComponentPhases.h, RunEngine/DrivePhase.h,
// RunEngine/GpuPhase.h, RunEngine/SecondaryJobs.h). The run installs its own WMI provider over
// environment.roots, whose diagnostics go to the console under the log's lock, and
// puts the previous one back at its end. Sustained-write jobs may outlive the call
// (SecondaryJobsRunning).
#pragma once

#include "Platform/SystemRoots.h"
#include "RunEngine/RunState.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

struct EngineEnvironment
{
    // Where the children are found; empty: the folder of the engine's own program file.
    std::filesystem::path folder;
    // Where "rawresults.dat" is written; empty: `folder`. Checked (made when missing)
    // before anything is measured.
    std::filesystem::path resultFolder;
    std::ostream* console = nullptr; // progress lines; null: std::cout
    std::ostream* errors = nullptr;  // the outer handler's error line; null: std::cerr
    std::function<void()> pause;     // "jsondebug" waits on it for a key; empty: no wait
    // Where the machine is read from (the WMI provider, machine facts, device tree):
    // the running machine unless a run is made over a fixture tree (tests). The
    // program sets its softwareRenderer to the display list's name for it.
    SystemRoots roots;
    // The GPU phase's adapters and displays; empty: the machine's.
    std::function<Display::DisplaySet()> listDisplays;
};

int RunEngineMain(const std::vector<std::string>& arguments, const EngineEnvironment& environment);
