// The small framework shared by the console benchmark programs QRXCPUBench and
// QRXRAMBench: the millisecond timer, the output channel to the run engine, the
// in-memory worker log, rounding, the reply document and the common shape of
// `main` (command words, request line, launch/exit lines, exception texts, exit
// codes).
//
// A program describes its texts and its measurements in a BenchProgram and hands
// it to RunBenchMain:
//
//     int main(int argc, char** argv)
//     {
//         return RunBenchMain(QRXCPUBenchProgram(), BenchArguments(argc, argv), std::cin, StandardConsole());
//     }
//
// Every line goes out with CR LF and a flush, under LogMutex, so lines written by
// workers never interleave with the main thread's. Nothing here prints on its
// own except through a BenchConsole.
#pragma once

#include "Core/Clock.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// TimeGetTime() read when the process started.
extern const double BenchStartTime;

// Guards WorkerLog and every line written to a BenchConsole.
extern std::mutex LogMutex;

// floor(x * 10^decimals + 0.5) / 10^decimals: a half goes upwards.
double RoundTo(int decimals, double x);

// A double as a default-formatted stream writes it: at most 6 significant digits,
// no trailing zeros (31.9990234 gives "31.999", 16.0 gives "16").
std::string StreamNumber(double value);

// Appends one diagnostic line to the in-memory worker log:
// channel letter, call-site number (left-aligned, width 5), seconds since start
// (left-aligned, width 4), message. Workers write here instead of to the output.
void WriteWorkerLogLine(std::string_view channel, int callSite, std::string_view message);
// What the worker log holds so far (nothing in the programs reads it back).
std::string WorkerLogText();

// Lines to the run engine: each written with CR LF and flushed, under LogMutex.
class BenchConsole
{
public:
    explicit BenchConsole(std::ostream& out) : m_out(out) {}
    void Line(std::string_view text);

private:
    std::ostream& m_out;
};

// The console on standard output.
BenchConsole& StandardConsole();

// Appends the single-member object {name: value} to the array `member` of the reply
// ("benchmarks", "componentInfo" or "stateData"), creating it on first use.
void AppendReplyEntry(nlohmann::json& reply, const char* member, const std::string& name,
                      nlohmann::json value);

// The texts, codes and measurements of one console benchmark program.
struct BenchProgram
{
    std::string requestKey;
    std::string jsondebugLine;
    std::string invalidRequestLine;
    std::string launchLine;
    std::string fastModeLine;
    std::string exitLine;
    // Prefix of the line for std::bad_alloc; empty when it is reported like any
    // other standard exception.
    std::string memoryErrorPrefix;
    std::string unexpectedPrefix;
    std::string unknownExceptionLine;
    int failureCode = 1;
    // Runs right after the launch line, before the request value is read.
    std::function<void(nlohmann::json& reply, BenchConsole& console)> afterLaunch;
    // Runs the measurements and returns the exit code; sets withErrors when the
    // exit line must say so.
    std::function<int(nlohmann::json& reply, BenchConsole& console, bool fast, bool debug, bool& withErrors)>
        measure;
};

// The command-line words after the program name.
std::vector<std::string> BenchArguments(int argc, char** argv);

// The whole run of a console benchmark program: command words, request, launch
// line, measurements, exit line and "R: " reply, exceptions, the jsondebug pause
// (which reads one character from `in`). Returns the exit code.
int RunBenchMain(const BenchProgram& program, const std::vector<std::string>& arguments, std::istream& in,
                 BenchConsole& console);
