/*
 * Starts a program with posix_spawn, then drives it through plain descriptors and waitpid. Start
 * makes the pipes, gives the child its ends and leaves the parent's in m_input and m_output, which
 * the reading, writing and closing methods use until they become -1. m_pid and m_reaped guard the
 * process id: once the child is collected, or a background thread has taken that over, no method
 * signals or waits for the id again, since the kernel may give it to another process. Reads,
 * writes, polls and waits interrupted by a signal are repeated.
 */
#include "Platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform
{
namespace
{
// Keeps errno across the close, so clean-up after a failure does not hide its cause. Setting fd to
// -1 makes a second call do nothing.
void CloseQuietly(int& fd)
{
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = -1;
}

// A pipe end that landed on 0-2 (the parent runs with a standard handle closed)
// would be the target of its own dup2 in the child and keep its close-on-exec flag;
// moving it above 2 keeps the child's standard handles right.
bool MoveAboveStandardHandles(int& fd)
{
    if (fd > 2) return true;
    // Takes the lowest free descriptor from 3 up and sets close-on-exec on the copy, which a plain
    // dup would leave off.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    ::close(fd);
    fd = moved;
    return true;
}

// On failure no descriptor stays open, and errno still tells why pipe2 or the move failed.
bool MakePipe(int (&ends)[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    if (MoveAboveStandardHandles(ends[0]) && MoveAboveStandardHandles(ends[1])) return true;
    CloseQuietly(ends[0]);
    CloseQuietly(ends[1]);
    return false;
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 128 + 9 = 137; a program that itself exits with 137 looks
    // the same.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// posix_spawn's attributes and file actions as one object, so every exit path frees them.
struct SpawnSetup
{
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    // True only when both objects were initialised; the destructor relies on it, so a half-built
    // setup has to free its first object itself.
    bool ready = false;

    SpawnSetup()
    {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attributes) != 0)
        {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ready = true;
    }
    ~SpawnSetup()
    {
        if (!ready) return;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};
} // namespace

ChildProcess::~ChildProcess()
{
    CloseQuietly(m_input);
    CloseQuietly(m_output);
    if (m_pid > 0 && !m_reaped)
    {
        int status = 0;
        const int saved = errno;
        // WNOHANG collects a child that has already ended without blocking on one that still runs.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_reaped = true;
        errno = saved;
    }
}

// The steps are chained through `error`: the first failure skips the rest and reaches the common
// clean-up at the end. The posix_spawn functions return their error code, so it is copied into
// errno last.
StartResult ChildProcess::Start(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& workingFolder, ChildStreams streams)
{
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    const bool piped = streams == ChildStreams::Pipes;
    if (piped && !MakePipe(input)) return StartResult::PipeFailed;
    if (piped && !MakePipe(output))
    {
        CloseQuietly(input[0]);
        CloseQuietly(input[1]);
        return StartResult::PipeFailed;
    }

    int error = 0;
    {
        SpawnSetup setup;
        if (!setup.ready) error = ENOMEM;
        // The child carries out the file actions in the order they are added. The copies onto 0-2
        // must come before everything from 3 up is closed, because that closes the original pipe
        // ends too. A descriptor made by dup2 has no close-on-exec flag, so 0-2 survive the exec.
        if (piped && error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, input[0], 0);
        if (piped && error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, output[1], 1);
        if (piped && error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, output[1], 2);
        // Only fds 0-2 pass to the child, whatever other code of the process left open.
        if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
        if (error == 0 && !workingFolder.empty())
            error = posix_spawn_file_actions_addchdir_np(&setup.actions, workingFolder.c_str());

        // Ignored signals and the calling thread's mask would otherwise pass through exec to the
        // new program.
        sigset_t defaults;
        sigfillset(&defaults);
        sigset_t empty;
        sigemptyset(&empty);
        if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
        if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &empty);
        // Without these flags posix_spawn disregards the two signal sets stored above.
        if (error == 0)
            error =
                posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        // The pointers refer to the strings in `arguments`, which outlive the call; the closing
        // null marks the end of the vector.
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        // The change of folder comes before the program is looked up: a relative path
        // would be taken from the new folder.
        std::error_code pathError;
        const std::filesystem::path absolute = std::filesystem::absolute(program, pathError);
        if (error == 0 && pathError) error = pathError.value();
        if (error == 0)
            error = ::posix_spawn(&m_pid, absolute.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                  environ);
    }

    // The child holds its own copies now; the parent keeps only its two ends.
    CloseQuietly(input[0]);
    // If the parent kept this writing end, ReadOutput would never see the end of the output. With
    // inherited streams all four ends are -1 and these calls do nothing.
    CloseQuietly(output[1]);
    if (error != 0)
    {
        // After a failed spawn the id has no defined value; -1 makes Kill and WaitForExit see no
        // child.
        m_pid = -1;
        CloseQuietly(input[1]);
        CloseQuietly(output[0]);
        errno = error;
        return StartResult::SpawnFailed;
    }
    m_input = input[1];
    m_output = output[0];
    return StartResult::Started;
}

bool ChildProcess::WriteInput(std::string_view data)
{
    if (m_input < 0)
    {
        errno = EBADF;
        return false;
    }
    while (!data.empty())
    {
        const ssize_t written = ::write(m_input, data.data(), data.size());
        if (written < 0)
        {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data: if 60 of 100 bytes went out, the next round
        // sends the other 40.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool ChildProcess::CloseInput()
{
    if (m_input < 0) return true;
    const int fd = m_input;
    m_input = -1; // closed even when close reports an error (Linux semantics)
    return ::close(fd) == 0;
}

long ChildProcess::ReadOutput(char* buffer, std::size_t size)
{
    if (m_output < 0)
    {
        errno = EBADF;
        return -1;
    }
    for (;;)
    {
        const ssize_t got = ::read(m_output, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

int ChildProcess::WaitForOutput(std::chrono::milliseconds wait)
{
    if (m_output < 0)
    {
        errno = EBADF;
        return -1;
    }
    pollfd entry{m_output, POLLIN, 0};
    for (;;)
    {
        const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        // poll also reports a hang-up, though only POLLIN is asked for, so an output closed by the
        // child counts as ready and the next read returns 0.
        return ready > 0 ? 1 : 0;
    }
}

bool ChildProcess::Kill()
{
    if (m_pid <= 0 || m_reaped) return false;
    // The killed child still has to be collected by one of the waiting methods.
    return ::kill(m_pid, SIGKILL) == 0;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds grace)
{
    if (m_pid <= 0 || m_reaped) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // waitpid has no time limit, so the child is polled with growing pauses: 200, 400, 800
    // microseconds and so on up to 20 ms. A quick exit is noticed soon, and a long wait costs
    // little processor time.
    auto pause = std::chrono::microseconds(200);
    for (;;)
    {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
        {
            m_reaped = true;
            return ExitCodeOf(status);
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        // Checked only after a waitpid, so a grace of 0 still makes one attempt. The last pause
        // may overrun the deadline by about 20 ms.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

std::optional<int> ChildProcess::WaitForExit()
{
    if (m_pid <= 0 || m_reaped)
    {
        errno = ECHILD;
        return std::nullopt;
    }
    for (;;)
    {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, 0);
        if (done == m_pid)
        {
            m_reaped = true;
            return ExitCodeOf(status);
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
    }
}

void ChildProcess::ReapInBackground()
{
    if (m_pid <= 0 || m_reaped) return;
    // The thread gets a copy of the id and not `this`, since the object may be gone before the
    // child ends.
    const pid_t pid = m_pid;
    try
    {
        std::thread(
            [pid]
            {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
                {
                }
            })
            .detach();
        // Set only once the thread exists; if its creation throws, the object goes on tracking the
        // child.
        m_reaped = true;
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the destructor still reaps a child that has ended by then.
    }
}

bool ChildProcess::Close()
{
    bool ok = true;
    // Both ends are closed even when the first close fails; the first error is kept because the
    // second close could overwrite errno.
    int firstError = 0;
    for (int* fd : {&m_input, &m_output})
    {
        if (*fd < 0) continue;
        if (::close(*fd) != 0 && ok)
        {
            ok = false;
            firstError = errno;
        }
        *fd = -1;
    }
    if (!ok) errno = firstError;
    return ok;
}

std::filesystem::path ExecutableFolder()
{
    // Throws std::filesystem::filesystem_error when the link cannot be read.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}
} // namespace Platform
