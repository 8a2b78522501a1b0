// QRXCPUBench: the CPU benchmark program the run engine starts for its CPU phase.
#include "Benchmarks/Cpu/CpuBenchmark.h"

#include "Platform/CommandLine.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments = BenchArguments(argc, argv);
    if (const std::optional<int> answered =
            AnswerRequestProgram("QRXCPUBench", {"jsondebug", "runfast"}, R"({"CPU_RUNFAST_DEV":false})", arguments, 1))
        return *answered;
    // The run engine may close its end of the pipe early; a write must then fail,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchMain(QRXCPUBenchProgram(), arguments, std::cin, StandardConsole());
}
