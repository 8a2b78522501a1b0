// The single-instance rule of Tarvoset: one running copy per user.
//
// The first process binds a Unix-domain socket in a private per-user folder and so
// owns the instance; a second start finds the socket taken, connects, sends the
// launched message and ends. The owner polls its socket once per frame and hands each
// message to its window, after checking that the sender runs as the same user.
//
//     SingleInstance instance("TarvosetInstMutex");
//     if (!instance.Acquire("TarvosetInstLaunchedMsg")) return 0;   // handed over
//     ...
//     for (auto& m : instance.PollMessages()) ...                    // once a frame
//
// The folder is "$XDG_RUNTIME_DIR/QRX", or "/tmp/QRX-<uid>" where the session has no
// runtime folder; it must be a real folder of this user with mode 0700. Anyone may
// make "/tmp/QRX-<uid>" first, so where that one is not such a folder the instance
// goes to a private folder of the user's own, "$XDG_CACHE_HOME/QRX/instance"
// (~/.cache/QRX/instance), made with mode 0700; and since the other user can remove
// theirs at any time, every start asks for an owner there before it takes
// "/tmp/QRX-<uid>". Where no usable folder is left the check is skipped (the process
// runs as if it owned the instance, as a failing mutex call did) and LastError says
// why. A socket path longer than a Unix socket address holds is reached through the
// folder's descriptor (/proc/self/fd). A socket left by a crashed owner is taken
// over. The owner that gives the instance up removes the folder too when it is then
// empty.
//
// Main thread only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// "$XDG_RUNTIME_DIR/QRX" when that variable names an absolute folder, else
// "/tmp/QRX-<uid>".
std::filesystem::path DefaultInstanceFolder();

// The private folder of the user's own taken in place of `folder` when another user
// holds it: "<cache>/QRX/instance" for the shared "/tmp/QRX-<uid>" of this user; empty
// for any other folder, whose place no other user can take first.
std::filesystem::path FallbackInstanceFolder(const std::filesystem::path& folder);

class SingleInstance
{
public:
    // `peerUid` is the user whose messages are accepted (the effective uid by default);
    // `fallback` is the folder used where `folder` is not a private folder of this user
    // (FallbackInstanceFolder(folder) by default; empty: none).
    explicit SingleInstance(std::string name, std::filesystem::path folder = DefaultInstanceFolder());
    SingleInstance(std::string name, std::filesystem::path folder, uid_t peerUid);
    SingleInstance(std::string name, std::filesystem::path folder, uid_t peerUid, std::filesystem::path fallback);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process now owns the instance (or the check is unavailable).
    // False when another process owns it; `launchedMessage` has then been sent to it.
    bool Acquire(std::string_view launchedMessage);

    // Gives the instance up: closes and removes the socket and the lock file, and the
    // folder when nothing else is in it. Safe to call twice.
    void Release();
    bool Held() const { return m_listenFd >= 0; }

    // Complete messages received since the last call from processes of the same user.
    // Never blocks; a message still arriving is picked up by a later call.
    std::vector<std::string> PollMessages();

    // Why the check is unavailable; empty when it works.
    const std::string& LastError() const { return m_error; }
    // Why the fallback folder is used; empty when it is not.
    const std::string& FallbackReason() const { return m_fallbackReason; }
    // In the folder in use: the fallback once Acquire has moved there.
    std::filesystem::path SocketPath() const { return m_folder / m_name; }
    // The lock file that guards taking the socket over; removed with it.
    std::filesystem::path LockPath() const { return m_folder / (m_name + ".lock"); }

private:
    struct Pending
    {
        int fd;
        std::string data;
    };

    enum class Outcome
    {
        Owned,
        HandedOver,
        Unavailable,
    };

    bool PrepareFolder(bool makeParents);
    // Owns or hands over in m_folder; `folderReady` false when the folder itself was
    // refused or could not be made.
    Outcome AcquireIn(std::string_view launchedMessage, bool makeParents, bool& folderReady);
    int BindListener();
    void AcceptPending();

    std::string m_name;
    std::filesystem::path m_primary;
    std::filesystem::path m_folder; // in use: m_primary or m_fallback
    std::filesystem::path m_fallback;
    uid_t m_peerUid;
    int m_listenFd = -1;
    std::vector<Pending> m_pending;
    std::string m_error;
    std::string m_fallbackReason;
};
