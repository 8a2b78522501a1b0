// TarvosetRunEngine: describes the machine, runs the component benchmarks as child
// programs from its own folder and leaves the results in "rawresults.dat" there.
// Usage: TarvosetRunEngine start<CGDR> | rfd<CGDR> | jsondebug

#include "Platform/Display.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/RunEngine.h"
#include "RunEngine/SecondaryJobs.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    // A child that ends before reading its request must not end the engine.
    std::signal(SIGPIPE, SIG_IGN);

    // Naming the software renderer takes a GL start-up (about 0.1 s): it runs
    // beside the rest of the description rather than in the middle of it.
    const std::future<void> rendererProbe = Display::PrefetchSoftwareRenderer();

    EngineEnvironment environment;
    // The video-controller rows of the run's WMI provider name the software renderer
    // as the display list does, so the GPU phase finds the adapter behind each row.
    environment.roots.softwareRenderer = [] { return Display::SoftwareAdapterName(); };
    // "pause": one byte of standard input, or its end.
    environment.pause = [] { std::cin.get(); };
    const int exitCode = RunEngineMain(std::vector<std::string>(argv + 1, argv + argc), environment);
    if (SecondaryJobsRunning())
    {
        // A sustained-write job that the wait gave up on still runs and still logs;
        // the process ends with it rather than destroy the log under its thread.
        ExitHoldingEngineLog(exitCode);
    }
    return exitCode;
}
