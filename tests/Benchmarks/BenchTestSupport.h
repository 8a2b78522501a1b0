// Helpers of the console benchmark tests: a console that captures its lines, and
// a runner that starts a built program over pipes, as the run engine does.
#pragma once

#include "Benchmarks/Common/BenchFramework.h"

#include "Benchmarks/Common/WorkerThreads.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// Splits output at "\r\n"; a line that ends in LF alone keeps a marker so tests
// notice it.
inline std::vector<std::string> CrLfLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from))
    {
        std::string line = text.substr(from, at - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        else
            line += "<LF only>";
        lines.push_back(line);
        from = at + 1;
    }
    if (from < text.size()) lines.push_back(text.substr(from) + "<no line end>");
    return lines;
}

struct CapturedConsole
{
    std::ostringstream stream;
    BenchConsole console{stream};
    std::vector<std::string> Lines() const { return CrLfLines(stream.str()); }
};

// Starts threads as usual but fails the `failAt`-th start with EAGAIN; `running`
// counts the threads it started that have not ended yet.
inline WorkerThreads::Starter FailingStarter(int failAt, std::atomic<int>& running)
{
    auto starts = std::make_shared<int>(0);
    return [failAt, &running, starts](std::function<void()> procedure)
    {
        if (++*starts == failAt) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(
            [&running, procedure = std::move(procedure)]
            {
                ++running;
                procedure();
                --running;
            });
    };
}

struct ProgramRun
{
    int exitCode = -1;
    std::string output;
};

// Starts `program` from the built program folder with `arguments`, writes `input`
// to its standard input without a line end, closes it and reads all it prints
// on standard output. Standard error stays the test's own (sanitizer reports).
inline ProgramRun RunBenchProgram(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& input)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::string path = std::string(QRX_TEST_BIN_DIR) + "/App/RunEngine/" + program;
    int in[2];
    int out[2];
    ProgramRun run;
    if (pipe2(in, O_CLOEXEC) != 0) return run;
    if (pipe2(out, O_CLOEXEC) != 0)
    {
        close(in[0]);
        close(in[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned == 0)
    {
        for (std::size_t done = 0; done < input.size();)
        {
            const ssize_t n = write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;)
    {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

// The JSON after the last "R: " line; null when there is none.
inline nlohmann::json LastReply(const std::vector<std::string>& lines)
{
    nlohmann::json reply;
    for (const auto& line : lines)
        if (line.rfind("R: ", 0) == 0) reply = nlohmann::json::parse(line.substr(3));
    return reply;
}

// The keys of a reply array of single-member objects, in order.
inline std::vector<std::string> EntryKeys(const nlohmann::json& entries)
{
    std::vector<std::string> keys;
    for (const auto& entry : entries)
        for (auto it = entry.begin(); it != entry.end(); ++it)
            keys.push_back(it.key());
    return keys;
}
