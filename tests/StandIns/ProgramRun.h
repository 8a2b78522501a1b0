// A program run through the shell, as a user would: what it wrote (as the command
// redirects it) and its exit status as pclose gives it.
#pragma once

#include <cstdio>
#include <string>

struct ProgramRun
{
    int status = -1;
    std::string said;
};

inline ProgramRun RunProgram(const std::string& command)
{
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char chunk[256];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        run.said.append(chunk, n);
    run.status = ::pclose(pipe);
    return run;
}
