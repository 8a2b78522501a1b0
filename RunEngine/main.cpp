// TarvosetRunEngine: describes the machine, runs the component benchmarks as child
// programs from its own folder and leaves the results in "rawresults.dat": beside
// itself, or, where its folder cannot be written (an installed copy), in the user's
// "~/.local/state/QRX/RunEngine" (Platform/UserFolders.h), where Tarvoset starts it.
// Usage: TarvosetRunEngine start<CGDR> | rfd<CGDR> | jsondebug

#include "Core/ResultFile.h"
#include "Platform/CommandLine.h"
#include "Platform/Display.h"
#include "Platform/Process.h"
#include "Platform/UserFolders.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/RunEngine.h"
#include "RunEngine/SecondaryJobs.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace
{
constexpr std::string_view Usage =
    "TarvosetRunEngine start<C><G><D><R> | rfd<C><G><D><R> | jsondebug  (C G D R: 1 runs, 0 skips the CPU, GPU, "
    "drive and RAM tests; rfd: briefly)";
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (AsksForHelp(arguments)) return PrintUsage(Usage);
    if (!ParseCommandWord(arguments))
    {
        // The launcher reads standard output and knows this line; the usage is for a
        // person, on standard error.
        std::cout << "Error: Invalid Configuration\r\n" << std::flush;
        if (arguments.size() > 1)
            return RefuseCommandLine("TarvosetRunEngine", "one command word is wanted", Usage, 1);
        return RefuseCommandLine("TarvosetRunEngine", arguments, Usage, 1);
    }

    // A child that ends before reading its request must not end the engine.
    std::signal(SIGPIPE, SIG_IGN);

    // Naming the software renderer takes a GL start-up (about 0.1 s): it runs
    // beside the rest of the description rather than in the middle of it.
    const std::future<void> rendererProbe = Display::PrefetchSoftwareRenderer();

    EngineEnvironment environment;
    environment.resultFolder = EngineResultFolder(Platform::ExecutableFolder());
    std::error_code ignored;
    if (environment.resultFolder != Platform::ExecutableFolder() &&
        !std::filesystem::equivalent(environment.resultFolder, std::filesystem::current_path(ignored), ignored))
        std::cerr << "TarvosetRunEngine: the program folder cannot be written; the result file goes to "
                  << (environment.resultFolder / ResultFileName).string() << std::endl;
    // The video-controller rows of the run's WMI provider name the software renderer
    // as the display list does, so the GPU phase finds the adapter behind each row.
    environment.roots.softwareRenderer = [] { return Display::SoftwareAdapterName(); };
    // "pause": one byte of standard input, or its end.
    environment.pause = [] { std::cin.get(); };
    const int exitCode = RunEngineMain(arguments, environment);
    if (SecondaryJobsRunning())
    {
        // A sustained-write job that the wait gave up on still runs and still logs;
        // the process ends with it rather than destroy the log under its thread.
        ExitHoldingEngineLog(exitCode);
    }
    return exitCode;
}
