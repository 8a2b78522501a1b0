// How every program answers "--help" and a command line it does not take: one line
// that names what it accepts.
//
//     if (AsksForHelp(arguments)) return PrintUsage(Usage);             // stdout, exit 0
//     if (bad) return RefuseCommandLine("QRXCPUBench", arguments, Usage, 1);
//     // stderr: "QRXCPUBench: unknown word "x"; usage: QRXCPUBench [jsondebug] [runfast] ..."
//
// `usage` starts with the program's name. Words are shown escaped (LineSafe), so a
// control character in one cannot start a line of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True when the first argument is "--help", "-help", "-h" or "-?".
bool AsksForHelp(const std::vector<std::string>& arguments);

// "usage: <usage>" and a line break on standard output; returns 0.
int PrintUsage(std::string_view usage);

// "<program>: <problem>; usage: <usage>" on standard error; returns `code`. The
// problem names the arguments: "unknown word "x"" for one, "unknown words "x" "y""
// for more.
int RefuseCommandLine(std::string_view program, const std::vector<std::string>& unknown, std::string_view usage,
                      int code);
// The same with the problem given.
int RefuseCommandLine(std::string_view program, std::string_view problem, std::string_view usage, int code);

// The whole command line of a program that reads one request on standard input and
// takes only `words` (the console benchmarks, the drive and GPU statistics programs):
// "--help", a word it does not take (`refusedCode`), or, going on, a line on standard
// error that it reads the request when that input is a terminal, so that a program
// started by hand does not sit silent. Returns the exit code when the command line
// was answered, nothing when the program goes on.
//
//     if (auto code = AnswerRequestProgram("QRXCPUBench", {"jsondebug", "runfast"},
//                                          R"({"CPU_RUNFAST_DEV":false})", arguments, 1))
//         return *code;
std::optional<int> AnswerRequestProgram(std::string_view program, const std::vector<std::string>& words,
                                        std::string_view exampleRequest, const std::vector<std::string>& arguments,
                                        int refusedCode);
