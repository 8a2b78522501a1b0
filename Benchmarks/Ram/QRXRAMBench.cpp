// QRXRAMBench: the RAM benchmark program the run engine starts for its RAM phase.
#include "Benchmarks/Ram/RamBenchmark.h"

#include "Platform/CommandLine.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments = BenchArguments(argc, argv);
    if (const std::optional<int> answered =
            AnswerRequestProgram("QRXRAMBench", {"jsondebug", "runfast"}, R"({"RAM_RUNFAST_DEV":false})", arguments, 66))
        return *answered;
    // The run engine may close its end of the pipe early; a write must then fail,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchMain(QRXRAMBenchProgram(), arguments, std::cin, StandardConsole());
}
