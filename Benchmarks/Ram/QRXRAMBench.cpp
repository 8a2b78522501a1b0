// QRXRAMBench: the RAM benchmark program the run engine starts for its RAM phase.
#include "Benchmarks/Ram/RamBenchmark.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    // The run engine may close its end of the pipe early; a write must then fail,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchMain(QRXRAMBenchProgram(), BenchArguments(argc, argv), std::cin, StandardConsole());
}
