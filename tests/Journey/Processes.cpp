/*
 * Launches child programs with posix_spawn, gathers their output and ends them, finding their
 * descendants through /proc. Both launch paths go through SpawnWith, which sets up descriptors,
 * folder, signals and environment; one leaves the child running, the other reads its standard
 * output through a pipe until end of file or a deadline. A started child must be reaped exactly
 * once: RunAndRead and StopProcess do so themselves, and HasEnded does so at the moment it reports
 * true. KillTree only sends signals, so its caller still has to wait for the process.
 */
#include "tests/Journey/Processes.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
pid_t SpawnWith(const SpawnOptions& options, int outputFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
    {
        // The actions run in the child in the order added. The copy on 1 does not inherit
        // close-on-exec, so it survives the exec while the original descriptor is closed.
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, outputFd);
    }
    else if (!options.output.empty())
    {
        posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Copying 1 after it has been opened makes both streams share one open file, so their
        // output is appended in the order written.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    else
    {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Added after the opens, so a relative output path is resolved against our folder, not the
    // child's.
    if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    // Signals as a fresh process has them. It stays in our process group: whoever ends
    // us (a test runner's time limit) ends it too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A blocked or ignored signal would otherwise be passed on through exec, and a child with
    // SIGTERM blocked would never react to StopProcess's polite request.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    // The arrays only borrow the strings in options, which outlive the call. The closing null
    // pointers are how exec finds the ends.
    std::vector<char*> argv;
    for (const auto& a : options.arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int result = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(),
                                      options.environment.empty() ? environ : envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
    {
        // posix_spawnp returns its error instead of setting errno. It is stored after the destroy
        // calls so that they cannot overwrite it.
        errno = result;
        return -1;
    }
    return pid;
}

int CodeOf(int status)
{
    // Exit codes are 0 to 255, so -1 cannot be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

pid_t Spawn(const SpawnOptions& options)
{
    if (options.arguments.empty())
    {
        errno = EINVAL;
        return -1;
    }
    return SpawnWith(options, -1);
}

std::pair<int, std::string> RunAndRead(const SpawnOptions& options, std::chrono::seconds limit)
{
    int pipes[2];
    if (options.arguments.empty() || ::pipe2(pipes, O_CLOEXEC) != 0) return {-1, ""};
    // Our write end is closed right after the spawn, whether or not it worked; while we held it
    // open, read would never report end of file.
    const pid_t pid = SpawnWith(options, pipes[1]);
    ::close(pipes[1]);
    std::string out;
    if (pid > 0)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::array<char, 8192> chunk{};
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
            {
                KillTree(pid);
                break;
            }
            pollfd p{pipes[0], POLLIN, 0};
            // Waits in slices of at most a second: with 2500 ms left, 1000, 1000 and then the
            // rest. A timeout returns to the deadline check above.
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
            const ssize_t n = ::read(pipes[0], chunk.data(), chunk.size());
            // Zero means that every holder of the write end has closed it, including processes the
            // child started itself.
            if (n <= 0) break;
            out.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(pipes[0]);
    if (pid <= 0) return {-1, ""};
    // Reaps the child in both cases, finished or killed. After a kill the code is -1, but the text
    // read so far is still returned.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {CodeOf(status), out};
}

bool HasEnded(pid_t pid, int* code)
{
    int status = 0;
    // WNOHANG gives 0 while the child runs. Success reaps it, so a second call for the same pid
    // returns false; keep the code from the first.
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return false;
    if (code != nullptr) *code = CodeOf(status);
    return true;
}

int StopProcess(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0) return -1;
    int code = -1;
    // A child that has already ended keeps its real exit code and gets no signal.
    if (HasEnded(pid, &code)) return code;
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < end)
    {
        if (HasEnded(pid, &code)) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGTERM went to the process alone; once the grace is over its descendants are ended too.
    KillTree(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return -1;
}

std::vector<pid_t> Descendants(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The line reads "pid (name) state parent ...", and the name may itself hold blanks or
        // brackets. From "42 (a) b) S 7" the last bracket leads to "S 7", hence parent 7. A
        // process that vanished meanwhile gives an empty line and is skipped.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> out;
    // Walks down from root through the parent-to-children map; root itself is not in the result.
    std::vector<pid_t> queue{root};
    while (!queue.empty())
    {
        const pid_t next = queue.back();
        queue.pop_back();
        for (auto [it, end] = children.equal_range(next); it != end; ++it)
        {
            out.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return out;
}

void KillTree(pid_t pid)
{
    // To kill, 0 would mean our own process group and -1 every process we may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGSTOP); // no new children while the tree is read
    // The tree is read while the root still exists, because children of a dead process get a new
    // parent and could no longer be found. SIGKILL works on a stopped process as well.
    for (const pid_t child : Descendants(pid))
        ::kill(child, SIGKILL);
    ::kill(pid, SIGKILL);
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        bool drop = false;
        for (const std::string& name : names)
            drop = drop || entry.rfind(name + "=", 0) == 0;
        if (!drop) out.push_back(entry);
    }
    return out;
}
