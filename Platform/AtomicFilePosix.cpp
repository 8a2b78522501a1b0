/*
 * Puts the temporary file beside the target because rename replaces a file in one step only within
 * one file system. The bytes must be written, synced and closed before the rename, and a step that
 * fails after creation removes the temporary file again.
 */
#include "Platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool Fail(std::string* error, const std::string& step, int code)
{
    if (error) *error = step + ": " + std::strerror(code);
    return false;
}
} // namespace

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::string* error)
{
    // A bare "a.ini" has no parent, so its template becomes "./.a.ini.XXXXXX".
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // mkstemp opens with O_EXCL and a fresh name, so a planted link is never followed.
    std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(name.data());
    if (fd < 0) return Fail(error, "create " + name, errno);

    auto abandon = [&](const std::string& step, int code) {
        ::close(fd);
        ::unlink(name.c_str());
        return Fail(error, step, code);
    };
    if (fchmod(fd, mode) != 0) return abandon("chmod " + name, errno);
    for (std::size_t done = 0; done < bytes.size();)
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // write may take fewer bytes than asked, hence the loop; a zero return sets no errno, so
        // EIO stands in.
        if (n <= 0) return abandon("write " + name, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return abandon("sync " + name, errno);
    if (::close(fd) != 0)
    {
        // Kept before unlink, which may overwrite errno.
        const int code = errno;
        ::unlink(name.c_str());
        return Fail(error, "close " + name, code);
    }
    if (::rename(name.c_str(), path.c_str()) != 0)
    {
        const int code = errno;
        ::unlink(name.c_str());
        return Fail(error, "rename to " + path.string(), code);
    }
    return true;
}
