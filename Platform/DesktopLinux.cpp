/*
 * Starts desktop programs with posix_spawn, so that they run beside this process without holding
 * it up. OpenWithDesktop hands its target to the opener through StartDesktopProgram, while
 * FindDiskTool just looks for an installed tool and leaves starting it to the caller. A failed
 * start comes back as false with the cause in errno.
 */
#include "Platform/Desktop.h"

#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform
{
namespace
{
constexpr const char* Opener = "/usr/bin/xdg-open";
// Without a leading slash, because joining an absolute path to `root` would discard `root`. The
// order is the order of preference.
constexpr const char* DiskTools[] = {"usr/bin/gnome-disks", "usr/bin/partitionmanager", "usr/bin/gparted"};
} // namespace

bool StartDesktopProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
    if (access(program.c_str(), X_OK) != 0) return false;
    // The pointers lead into the strings of `arguments`, which stay alive until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the standard streams go along; nothing else of ours stays open in the child.
    int result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The program must not inherit our blocked or ignored signals.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    if (result == 0) result = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
    {
        // posix_spawn returns its error instead of setting errno. It is stored after the two
        // destroy calls so that they cannot overwrite it.
        errno = result;
        return false;
    }
    // Without this wait an ended child would stay a zombie for as long as we run.
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
    return true;
}

bool OpenWithDesktop(const std::string& target)
{
    return StartDesktopProgram(Opener, {Opener, target});
}

std::filesystem::path FindDiskTool(const std::filesystem::path& root)
{
    for (const char* tool : DiskTools)
    {
        const std::filesystem::path path = root / tool;
        std::error_code error;
        // The file check comes first because a folder can pass X_OK too. With `error` given, a
        // missing path yields false instead of an exception.
        if (std::filesystem::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}
} // namespace Platform
