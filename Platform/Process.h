// Child processes that talk to their parent over pipes: the run engine starts every
// benchmark program through this layer.
//
//     ChildProcess child;
//     if (child.Start(folder / "QRXCPUBench", {"QRXCPUBench"}, folder) != StartResult::Started)
//         ... errno holds the cause
//     child.WriteInput(request);
//     child.CloseInput();                       // the child now sees the end of its input
//     while ((n = child.ReadOutput(buffer, sizeof buffer)) > 0) ...
//     // n == 0: the child closed its output (it ended)
//     std::optional<int> code = child.WaitForExit(std::chrono::milliseconds(1000));
//
// A program is started from an explicit path with an argument vector, never through a
// shell and never by a search of PATH. Its standard input reads from one pipe, its
// standard output and standard error share a second one; or, for a program that
// talks to nobody (the GPU tests), it keeps the parent's standard handles:
//
//     child.Start(folder / "KALVOR", {"KALVOR", "-adapter:0"}, folder, ChildStreams::Inherited);
//     std::optional<int> code = child.WaitForExit();   // no time limit Every pipe end the parent
// keeps is close-on-exec and the child inherits nothing but fds 0-2, so a child
// started meanwhile on another thread never holds another child's pipe open. Signal
// dispositions and the signal mask are reset to their defaults in the child.
//
// Failures return false (or -1) and leave errno set, as the callers' error lines
// report errno. One ChildProcess is used by one thread at a time; several threads may
// start children at the same time. Not copyable; the destructor closes what is still
// open and reaps the child if it has ended, but never stops a running child.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Platform
{
enum class StartResult
{
    Started,
    PipeFailed,  // the pipes could not be made
    SpawnFailed, // the program could not be started (errno ENOENT: no such file)
};

enum class ChildStreams
{
    Pipes,     // standard input and output on pipes to the parent
    Inherited, // the parent's fds 0-2; the parent reads and writes nothing
};

class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `arguments` as its argument vector (arguments[0] is the
    // name the child sees) in `workingFolder` (empty: the parent's current folder),
    // with the parent's environment. May be called once per object.
    StartResult Start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& workingFolder, ChildStreams streams = ChildStreams::Pipes);

    // Writes all of `data` to the child's standard input; blocks while the pipe is full.
    // False when the write failed (EPIPE: the child no longer reads its input).
    bool WriteInput(std::string_view data);
    // Closes the parent's end of the child's standard input.
    bool CloseInput();

    // Reads up to `size` bytes of the child's output. Returns the number of bytes,
    // 0 when every writer of the pipe has closed it, -1 on an error.
    long ReadOutput(char* buffer, std::size_t size);

    // Waits at most `wait` for output to read: 1 when a read will not block (data or
    // the end of the output), 0 when nothing came, -1 on an error.
    int WaitForOutput(std::chrono::milliseconds wait);

    // Ends a child that still runs (SIGKILL); false when there is none to end.
    bool Kill();

    // The child's exit code once it has ended, waiting at most `grace` for it; nullopt
    // while it still runs. A child ended by a signal gives 128 + the signal number.
    // The output pipe reports its end a moment before the child can be reaped, so a
    // short grace turns an ending child into its exit code.
    std::optional<int> WaitForExit(std::chrono::milliseconds grace);
    // The same without a time limit: blocks until the child ends. nullopt (errno set)
    // when there is no child to wait for.
    std::optional<int> WaitForExit();

    // Hands a child that may still run to a background thread that waits for its end,
    // so that it never stays a zombie; the object no longer tracks it (WaitForExit
    // then gives nullopt). Nothing happens for a child already reaped.
    void ReapInBackground();

    // Closes the parent's pipe ends still open. False when a close failed.
    bool Close();

    pid_t Id() const { return m_pid; }
    // The parent's pipe ends (-1 when closed); exposed for checks of their flags.
    int InputHandle() const { return m_input; }
    int OutputHandle() const { return m_output; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_input = -1;
    int m_output = -1;
};

// The folder that holds the running program's own file.
std::filesystem::path ExecutableFolder();
} // namespace Platform
