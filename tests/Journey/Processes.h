// Starting and ending the programs of a journey (the program under test, the web
// service, the browser, the text reader) with an argument vector and an environment
// of the caller's choosing; no shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

struct SpawnOptions
{
    std::vector<std::string> arguments;   // [0] is the program (a path, or a name on PATH)
    std::vector<std::string> environment; // empty: this process's environment
    std::filesystem::path folder;         // working folder; empty: ours
    std::filesystem::path output;         // standard output and error go here (appended); empty: /dev/null
};

// The child's id, or -1 with errno set.
pid_t Spawn(const SpawnOptions& options);

// Runs to the end (at most `limit`; then SIGKILL and -1) and returns the exit code and
// everything written to standard output; standard error is dropped.
std::pair<int, std::string> RunAndRead(const SpawnOptions& options, std::chrono::seconds limit);

// SIGTERM, then SIGKILL after `grace`; the exit code, or -1 when killed by a signal.
int StopProcess(pid_t pid, std::chrono::milliseconds grace);

// Every process below `root` (children, their children, ...), as /proc shows them now.
std::vector<pid_t> Descendants(pid_t root);

// SIGKILL to a process and everything below it.
void KillTree(pid_t pid);

// The exit code once the process has ended, -1 for a signal; nothing while it runs.
bool HasEnded(pid_t pid, int* code = nullptr);

// This process's environment without the entries whose names are listed.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);
