#include "Platform/SingleInstance.h"

#include "Platform/UserFolders.h"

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

// The address of the socket `name` in `folder`. A path longer than an address holds
// is reached through a descriptor of the folder, whose /proc/self/fd path is short
// whatever the folder's; the descriptor lives as long as the address.
class SocketAddress
{
public:
    SocketAddress(const std::filesystem::path& folder, const std::string& name)
    {
        m_address.sun_family = AF_UNIX;
        std::string text = (folder / name).string();
        if (text.size() >= sizeof m_address.sun_path)
        {
            m_folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (m_folderFd < 0) return;
            text = "/proc/self/fd/" + std::to_string(m_folderFd) + "/" + name;
            if (text.size() >= sizeof m_address.sun_path) return;
        }
        std::memcpy(m_address.sun_path, text.c_str(), text.size() + 1);
        m_valid = true;
    }
    ~SocketAddress()
    {
        if (m_folderFd >= 0) ::close(m_folderFd);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool Valid() const { return m_valid; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    static socklen_t Size() { return sizeof(sockaddr_un); }

private:
    sockaddr_un m_address{};
    int m_folderFd = -1;
    bool m_valid = false;
};

// A real folder of this user that no one else may enter.
bool IsPrivateFolder(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Connects to the socket `name` in `folder` and sends `message`: true when an owner
// listens there.
bool HandOver(const std::filesystem::path& folder, const std::string& name, std::string_view message)
{
    const SocketAddress address(folder, name);
    if (!address.Valid()) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, address.Get(), SocketAddress::Size()) != 0)
    {
        ::close(fd);
        return false;
    }
    std::size_t done = 0;
    while (done < message.size())
    {
        const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

// Where the instance goes without a runtime folder: in the shared /tmp, where any
// user may make it first.
std::filesystem::path SharedInstanceFolder()
{
    return std::filesystem::path("/tmp") / ("QRX-" + std::to_string(::geteuid()));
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
    return SharedInstanceFolder();
}

std::filesystem::path FallbackInstanceFolder(const std::filesystem::path& folder)
{
    if (folder != SharedInstanceFolder()) return {};
    return UserFolder(UserFolderKind::Cache) / "instance";
}

SingleInstance::SingleInstance(std::string name, std::filesystem::path folder)
    : SingleInstance(std::move(name), std::move(folder), ::geteuid())
{
}

SingleInstance::SingleInstance(std::string name, std::filesystem::path folder, uid_t peerUid)
    : SingleInstance(std::move(name), folder, peerUid, FallbackInstanceFolder(folder))
{
}

SingleInstance::SingleInstance(std::string name, std::filesystem::path folder, uid_t peerUid,
                               std::filesystem::path fallback)
    : m_name(std::move(name)), m_primary(std::move(folder)), m_folder(m_primary), m_fallback(std::move(fallback)),
      m_peerUid(peerUid)
{
}

SingleInstance::~SingleInstance()
{
    Release();
}

bool SingleInstance::PrepareFolder(bool makeParents)
{
    if (makeParents)
    {
        if (std::string reason; !PrepareUserFolder(m_folder.parent_path(), reason))
        {
            m_error = "cannot make " + m_folder.parent_path().string() + ": " + reason;
            return false;
        }
    }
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
    if (!IsPrivateFolder(st))
    {
        m_error = "instance folder " + m_folder.string() + " is not a private folder of this user";
        return false;
    }
    return true;
}

int SingleInstance::BindListener()
{
    const SocketAddress address(m_folder, m_name);
    if (!address.Valid())
    {
        m_error = "socket path too long: " + SocketPath().string();
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        m_error = ErrnoText("socket");
        return -1;
    }
    if (::bind(fd, address.Get(), SocketAddress::Size()) != 0)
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
    m_fallbackReason.clear();
    m_folder = m_primary;
    if (!m_fallback.empty())
    {
        // An owner that went to the fallback while another user held the shared
        // folder stays the owner after that user has removed theirs.
        struct stat st
        {
        };
        if (::lstat(m_fallback.c_str(), &st) == 0 && IsPrivateFolder(st) &&
            HandOver(m_fallback, m_name, launchedMessage))
            return false;
    }
    bool folderReady = false;
    Outcome outcome = AcquireIn(launchedMessage, false, folderReady);
    if (outcome == Outcome::Unavailable && !folderReady && !m_fallback.empty())
    {
        m_fallbackReason = m_error;
        m_error.clear();
        m_folder = m_fallback;
        outcome = AcquireIn(launchedMessage, true, folderReady);
        if (outcome == Outcome::Unavailable) m_error = m_fallbackReason + "; in its place: " + m_error;
    }
    return outcome != Outcome::HandedOver;
}

SingleInstance::Outcome SingleInstance::AcquireIn(std::string_view launchedMessage, bool makeParents,
                                                  bool& folderReady)
{
    folderReady = false;
    // An owner that ends removes the folder once it is empty: a start that finds it
    // gone between making it and locking makes it again.
    std::optional<FolderLock> lock;
    for (int attempt = 0; attempt < 8 && !(lock && lock->Locked()); ++attempt)
    {
        if (!PrepareFolder(makeParents)) return Outcome::Unavailable;
        lock.emplace(LockPath());
        if (!lock->Locked() && errno != ENOENT) break;
    }
    folderReady = true;
    if (!lock->Locked())
    {
        m_error = ErrnoText("lock");
        return Outcome::Unavailable;
    }

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        m_listenFd = BindListener();
        if (m_listenFd >= 0) return Outcome::Owned;
        if (errno != EADDRINUSE)
        {
            if (m_error.empty()) m_error = ErrnoText("bind");
            return Outcome::Unavailable;
        }
        if (HandOver(m_folder, m_name, launchedMessage)) return Outcome::HandedOver;
        // Nobody listens: the socket was left by an owner that died. Take it over.
        ::unlink(SocketPath().c_str());
    }
    m_error = "instance socket could not be bound";
    return Outcome::Unavailable;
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
