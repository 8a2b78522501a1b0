/*
 * Replaces a file by writing a temporary sibling and renaming it over the target. CreateExclusive
 * opens the sibling, WriteAll fills it, and WriteFileReplacing closes it before the rename. Until
 * that rename the target is untouched, and a failure after the temporary file was created removes
 * it again.
 */
#include "Core/ReplaceFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
int CreateExclusive(const std::filesystem::path& path)
{
    constexpr int Flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), Flags, 0644);
    if (fd < 0 && errno == EEXIST)
    {
        // A temporary file left by a run that died, or something planted there: the
        // entry goes (unlink never follows a link and refuses a folder), then one more try.
        if (::unlink(path.c_str()) != 0) return -1;
        fd = ::open(path.c_str(), Flags, 0644);
    }
    return fd;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        // write may take fewer bytes than asked, so the loop drops what was taken and offers the
        // rest.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure; retrying it could loop forever.
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
} // namespace

bool WriteFileReplacing(const std::filesystem::path& target, std::string_view contents, std::string& error)
{
    const std::filesystem::path temporary = target.string() + ".tmp";
    const int fd = CreateExclusive(temporary);
    if (fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    const bool written = WriteAll(fd, contents);
    // Saved before close, which may overwrite errno. A write that returned 0 sets no errno, hence
    // the EIO fallback below.
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
    {
        error = written ? std::strerror(errno) : std::strerror(writeError != 0 ? writeError : EIO);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
    {
        error = std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
