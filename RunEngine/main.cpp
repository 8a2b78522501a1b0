// TarvosetRunEngine: describes the machine, runs the component benchmarks as child
// programs from its own folder and leaves the results in "rawresults.dat" there.
// Usage: TarvosetRunEngine start<CGDR> | rfd<CGDR> | jsondebug

#include "RunEngine/RunEngine.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    // A child that ends before reading its request must not end the engine.
    std::signal(SIGPIPE, SIG_IGN);
    EngineEnvironment environment;
    // "pause": one byte of standard input, or its end.
    environment.pause = [] { std::cin.get(); };
    return RunEngineMain(std::vector<std::string>(argv + 1, argv + argc), environment);
}
