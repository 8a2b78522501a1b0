// QRXCPUBench: the CPU benchmark program the run engine starts for its CPU phase.
#include "Benchmarks/Cpu/CpuBenchmark.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    // The run engine may close its end of the pipe early; a write must then fail,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchMain(QRXCPUBenchProgram(), BenchArguments(argc, argv), std::cin, StandardConsole());
}
