// TarvosetRunEngine: describes the machine, runs the component benchmarks as child
// programs from its own folder and leaves the results in "rawresults.dat" there.
// Usage: TarvosetRunEngine start<CGDR> | rfd<CGDR> | jsondebug

#include "Platform/Display.h"
#include "Platform/WmiProvider.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/RunEngine.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    // A child that ends before reading its request must not end the engine.
    std::signal(SIGPIPE, SIG_IGN);

    // The video-controller rows name the software renderer as the display list does,
    // so the GPU phase finds the adapter behind each row; the provider's own lines
    // go to the console under the engine's log mutex.
    SystemRoots roots;
    roots.softwareRenderer = [] { return Display::SoftwareAdapterName(); };
    ReplaceWmiProvider(std::make_unique<WMIProvider>([roots] { return MakeLinuxWmiRowSource(roots); },
                                                     [](const std::string& line)
                                                     { WriteConsoleLine(line); }));

    EngineEnvironment environment;
    // "pause": one byte of standard input, or its end.
    environment.pause = [] { std::cin.get(); };
    return RunEngineMain(std::vector<std::string>(argv + 1, argv + argc), environment);
}
