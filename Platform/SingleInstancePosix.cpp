#include "Platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// A launched message is a short name; anything longer is not one of ours.
constexpr std::size_t MaxMessageBytes = 256;
// Connections that never finish their message are dropped beyond this many.
constexpr std::size_t MaxPending = 8;

std::string ErrnoText(const char* operation)
{
    return std::string(operation) + ": " + std::strerror(errno);
}

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Holds an exclusive lock on the folder's lock file while the socket is checked and
// bound, so two starts cannot both take over a stale socket.
class FolderLock
{
public:
    // The owner removes the lock file when it gives the instance up; a lock taken
    // on a file that was removed meanwhile guards nothing, so it is taken again on
    // the file now at the path.
    explicit FolderLock(const std::filesystem::path& file)
    {
        for (int attempt = 0; attempt < 8; ++attempt)
        {
            m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd < 0) return;
            struct stat held
            {
            };
            struct stat current
            {
            };
            if (::flock(m_fd, LOCK_EX) == 0 && ::fstat(m_fd, &held) == 0 &&
                ::stat(file.c_str(), &current) == 0 && held.st_ino == current.st_ino &&
                held.st_dev == current.st_dev)
                return;
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
} // namespace

std::filesystem::path DefaultInstanceFolder()
{
    // The session's runtime folder is the platform's place for per-user sockets.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "QRX";
    return std::filesystem::path("/tmp") / ("QRX-" + std::to_string(::geteuid()));
}

SingleInstance::SingleInstance(std::string name, std::filesystem::path folder)
    : SingleInstance(std::move(name), std::move(folder), ::geteuid())
{
}

SingleInstance::SingleInstance(std::string name, std::filesystem::path folder, uid_t peerUid)
    : m_name(std::move(name)), m_folder(std::move(folder)), m_peerUid(peerUid)
{
}

SingleInstance::~SingleInstance()
{
    Release();
}

bool SingleInstance::PrepareFolder()
{
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        m_error = ErrnoText("mkdir");
        return false;
    }
    struct stat st
    {
    };
    if (::lstat(m_folder.c_str(), &st) != 0)
    {
        m_error = ErrnoText("lstat");
        return false;
    }
    // Anyone else who could write here could stand in for the first instance.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    {
        m_error = "instance folder " + m_folder.string() + " is not a private folder of this user";
        return false;
    }
    return true;
}

int SingleInstance::BindListener()
{
    sockaddr_un address{};
    if (!MakeAddress(SocketPath(), address))
    {
        m_error = "socket path too long";
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        m_error = ErrnoText("socket");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (::listen(fd, 8) != 0)
    {
        m_error = ErrnoText("listen");
        ::close(fd);
        ::unlink(SocketPath().c_str());
        return -1;
    }
    return fd;
}

bool SingleInstance::Acquire(std::string_view launchedMessage)
{
    if (m_listenFd >= 0) return true;
    m_error.clear();
    // An owner that ends removes the folder once it is empty: a start that finds it
    // gone between making it and locking makes it again.
    std::optional<FolderLock> lock;
    for (int attempt = 0; attempt < 8 && !(lock && lock->Locked()); ++attempt)
    {
        if (!PrepareFolder()) return true;
        lock.emplace(LockPath());
        if (!lock->Locked() && errno != ENOENT) break;
    }
    if (!lock->Locked())
    {
        m_error = ErrnoText("lock");
        return true;
    }

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        m_listenFd = BindListener();
        if (m_listenFd >= 0) return true;
        if (errno != EADDRINUSE)
        {
            if (m_error.empty()) m_error = ErrnoText("bind");
            return true;
        }

        sockaddr_un address{};
        MakeAddress(SocketPath(), address);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            m_error = ErrnoText("socket");
            return true;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        {
            std::size_t done = 0;
            while (done < launchedMessage.size())
            {
                const ssize_t n =
                    ::send(fd, launchedMessage.data() + done, launchedMessage.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
            return false;
        }
        ::close(fd);
        // Nobody listens: the socket was left by an owner that died. Take it over.
        ::unlink(SocketPath().c_str());
    }
    m_error = "instance socket could not be bound";
    return true;
}

void SingleInstance::Release()
{
    for (auto& p : m_pending)
        ::close(p.fd);
    m_pending.clear();
    if (m_listenFd < 0) return;
    // Under the lock, so that a start racing this exit finds either both files or
    // neither.
    const std::filesystem::path lockPath = LockPath();
    {
        FolderLock lock(lockPath);
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(SocketPath().c_str());
        if (lock.Locked()) ::unlink(lockPath.c_str());
    }
    // Nothing of ours stays behind: the folder goes too when nothing else is in it.
    ::rmdir(m_folder.c_str());
}

void SingleInstance::AcceptPending()
{
    for (;;)
    {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != m_peerUid)
        {
            ::close(fd);
            continue;
        }
        if (m_pending.size() >= MaxPending)
        {
            ::close(m_pending.front().fd);
            m_pending.erase(m_pending.begin());
        }
        m_pending.push_back({fd, {}});
    }
}

std::vector<std::string> SingleInstance::PollMessages()
{
    std::vector<std::string> messages;
    if (m_listenFd < 0) return messages;
    AcceptPending();

    for (auto it = m_pending.begin(); it != m_pending.end();)
    {
        bool done = false;
        char buffer[128];
        for (;;)
        {
            const ssize_t n = ::recv(it->fd, buffer, sizeof buffer, 0);
            if (n > 0)
            {
                it->data.append(buffer, static_cast<std::size_t>(n));
                if (it->data.size() > MaxMessageBytes)
                {
                    it->data.clear();
                    done = true;
                    break;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // End of the message (the sender closed) or a broken connection.
            if (n == 0 && !it->data.empty()) messages.push_back(std::move(it->data));
            done = true;
            break;
        }
        if (done)
        {
            ::close(it->fd);
            it = m_pending.erase(it);
        }
        else
            ++it;
    }
    return messages;
}
