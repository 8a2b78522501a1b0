/*
 * Picks the folders for a user's settings, state, cache and data, and decides whether output can
 * stay beside the program or must go to the user's folder. Choosing a folder only inspects the
 * system and creates nothing, so PrepareUserFolder has to run before files are written to a folder
 * that may not exist.
 */
#include "Platform/UserFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
fs::path HomeFolder()
{
    // A relative HOME is ignored, since the result would depend on the current directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    // The password database names the home of the user the program runs as.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives a return of 0 with `found` null, so both are tested. pw_dir
    // points into `buffer`; returning a path copies it in time.
    if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/tmp";
}

fs::path BaseFolder(const char* variable, const char* fallback)
{
    // Unset, empty and relative values all use the fallback: with HOME=/home/u, the cache base is
    // /home/u/.cache.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    return HomeFolder() / fallback;
}
} // namespace

fs::path UserFolder(UserFolderKind kind)
{
    switch (kind)
    {
    case UserFolderKind::Config:
        return BaseFolder("XDG_CONFIG_HOME", ".config") / "QRX";
    case UserFolderKind::State:
        return BaseFolder("XDG_STATE_HOME", ".local/state") / "QRX";
    case UserFolderKind::Cache:
        return BaseFolder("XDG_CACHE_HOME", ".cache") / "QRX";
    case UserFolderKind::Data:
        break;
    }
    return BaseFolder("XDG_DATA_HOME", ".local/share") / "QRX";
}

// For a folder that does not exist yet, the nearest existing ancestor decides, as that is where
// creation would start.
bool CanWriteFolder(const fs::path& folder)
{
    std::error_code error;
    fs::path at = fs::absolute(folder, error);
    if (error) return false;
    for (;;)
    {
        struct stat info
        {
        };
        // Creating entries needs both write and search permission, tested for the effective user.
        if (::stat(at.c_str(), &info) == 0)
            return S_ISDIR(info.st_mode) && ::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        // Only a missing entry leads upwards. The root is its own parent, so without the second
        // test the loop could go on forever.
        if (errno != ENOENT || !at.has_relative_path()) return false;
        at = at.parent_path();
    }
}

fs::path EngineResultFolder(const fs::path& engineFolder)
{
    if (CanWriteFolder(engineFolder)) return engineFolder;
    return UserFolder(UserFolderKind::State) / "RunEngine";
}

fs::path WebServiceDataFolder(const fs::path& serviceFolder)
{
    const fs::path beside = serviceFolder / "Data";
    if (CanWriteFolder(beside)) return beside;
    return UserFolder(UserFolderKind::Data) / "WebService";
}

bool PrepareUserFolder(const fs::path& folder, std::string& error)
{
    std::vector<fs::path> missing;
    fs::path at = folder.lexically_normal();
    // A trailing slash leaves an empty file name; dropping it keeps the folder from being listed
    // twice.
    if (!at.has_filename()) at = at.parent_path();
    while (!at.empty() && ::access(at.c_str(), F_OK) != 0 && at.has_relative_path())
    {
        missing.push_back(at);
        at = at.parent_path();
    }
    // The list runs deepest first, so it is walked backwards to create parents before children.
    // EEXIST is accepted because another process may have made the folder meanwhile.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
        {
            error = std::strerror(errno);
            return false;
        }
    // Also catches a plain file of that name, which EEXIST lets through.
    if (!CanWriteFolder(folder))
    {
        error = std::strerror(EACCES);
        return false;
    }
    return true;
}
