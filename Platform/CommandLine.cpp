/*
 * Settles a command line before the real work starts: the caller either gets an exit code to
 * return at once or goes on. Help goes to standard output with code 0, refusals to standard error
 * with the caller's code. AnswerRequestProgram checks in a fixed order: help, then unknown words,
 * then the terminal hint.
 */
#include "Platform/CommandLine.h"

#include "Platform/SafeText.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

bool AsksForHelp(const std::vector<std::string>& arguments)
{
    if (arguments.empty()) return false;
    const std::string& word = arguments.front();
    return word == "--help" || word == "-help" || word == "-h" || word == "-?";
}

int PrintUsage(std::string_view usage)
{
    const std::string line = "usage: " + std::string(usage) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int RefuseCommandLine(std::string_view program, const std::vector<std::string>& unknown, std::string_view usage,
                      int code)
{
    std::string problem = unknown.size() == 1 ? "unknown word" : "unknown words";
    for (const std::string& word : unknown)
        problem += " \"" + LineSafe(word) + "\"";
    // With no words to quote, the whole text is replaced; the overload below then writes the line.
    if (unknown.empty()) problem = "a command word is missing";
    return RefuseCommandLine(program, problem, usage, code);
}

int RefuseCommandLine(std::string_view program, std::string_view problem, std::string_view usage, int code)
{
    const std::string line =
        std::string(program) + ": " + std::string(problem) + "; usage: " + std::string(usage) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return code;
}

std::optional<int> AnswerRequestProgram(std::string_view program, const std::vector<std::string>& words,
                                        std::string_view exampleRequest, const std::vector<std::string>& arguments,
                                        int refusedCode)
{
    std::string usage(program);
    // Words "a" and "b" for program "p" give "p [a] [b] < request ...".
    for (const std::string& word : words)
        usage += " [" + word + "]";
    usage += " < request  (one JSON object on standard input, such as " + std::string(exampleRequest) + ")";
    if (AsksForHelp(arguments)) return PrintUsage(usage);
    // Gathered first so that one message names them all; a "--help" after the first argument also
    // lands here unless `words` lists it.
    std::vector<std::string> unknown;
    for (const std::string& word : arguments)
        if (std::find(words.begin(), words.end(), word) == words.end()) unknown.push_back(word);
    if (!unknown.empty()) return RefuseCommandLine(program, unknown, usage, refusedCode);
    // "jsondebug" makes its own request.
    const bool ownRequest = std::find(arguments.begin(), arguments.end(), "jsondebug") != arguments.end();
    // For a pipe or a file isatty does not return 1, so redirected runs print no hint.
    if (!ownRequest && ::isatty(STDIN_FILENO) == 1)
    {
        const std::string line = std::string(program) + ": reading the request from standard input, such as " +
                                 std::string(exampleRequest) + " (Ctrl+D ends it)\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return std::nullopt;
}
