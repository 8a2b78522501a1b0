#include "Platform/Desktop.h"

#include <cerrno>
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
} // namespace

bool OpenWithDesktop(const std::string& target)
{
    if (access(Opener, X_OK) != 0) return false;
    std::string program = Opener;
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The opener must not inherit the program's blocked or ignored signals.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int result = posix_spawn(&child, Opener, nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
    {
        errno = result;
        return false;
    }
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
    return true;
}
} // namespace Platform
