// Runs a built program for a test: argument vector, working folder, optional
// standard input; returns its exit code and everything it wrote (standard output
// and standard error together).
#pragma once

#include "Platform/Process.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

struct ProgramRun
{
    int exitCode = -1;
    std::string output;
};

inline ProgramRun RunProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                             const std::filesystem::path& folder, const std::string& input = {})
{
    ProgramRun run;
    Platform::ChildProcess child;
    arguments.insert(arguments.begin(), program.filename().string());
    if (child.Start(program, arguments, folder) != Platform::StartResult::Started) return run;
    if (!input.empty()) child.WriteInput(input);
    child.CloseInput();
    char buffer[4096];
    for (long n; (n = child.ReadOutput(buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(n));
    for (int i = 0; i < 600; ++i)
        if (auto code = child.WaitForExit(std::chrono::milliseconds(100)))
        {
            run.exitCode = *code;
            break;
        }
    return run;
}

// A fresh empty folder under the system's temporary folder.
inline std::filesystem::path MakeTestFolder(const std::string& name)
{
    const auto folder = std::filesystem::temp_directory_path() /
                        (name + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    return folder;
}
