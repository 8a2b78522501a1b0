/*
 * Launches a program with posix_spawn, cut loose from this process by the file actions and
 * attributes prepared for it. The preparation steps form a chain in which a failure skips the
 * rest, including the start itself. The first error number decides both the result and the text
 * put into `error`.
 */
#include "Platform/DetachedProcess.h"

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace Platform
{
bool StartDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& workingFolder, std::string* error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
    {
        if (error) *error = "posix_spawn_file_actions_init failed";
        return false;
    }
    if (posix_spawnattr_init(&attributes) != 0)
    {
        posix_spawn_file_actions_destroy(&actions);
        if (error) *error = "posix_spawnattr_init failed";
        return false;
    }
    // Holds the first error. Each later step tests it, so no program starts half prepared.
    int result = 0;
    // Nothing ties the new program to us: not our terminal, pipes or session.
    for (int fd = 0; fd < 3 && result == 0; ++fd)
        result = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (result == 0) result = posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    if (result == 0) result = posix_spawnattr_setsigdefault(&attributes, &all);
    if (result == 0) result = posix_spawnattr_setsigmask(&attributes, &none);
    // The signal sets stored above take effect only through these flags; SETSID gives the child
    // its own session.
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (result == 0) result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The error number is in `result`, because posix_spawn and its helpers return it and do not
    // promise to set errno.
    if (result != 0 && error) *error = std::strerror(result);
    return result == 0;
}
} // namespace Platform
