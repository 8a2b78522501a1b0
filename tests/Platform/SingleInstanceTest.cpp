#include "Platform/SingleInstance.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qrx-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_folder = m_root / "QRX";
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    // Polls until a message arrives or half a second has passed.
    static std::vector<std::string> WaitForMessages(SingleInstance& owner)
    {
        for (int i = 0; i < 100; ++i)
        {
            auto messages = owner.PollMessages();
            if (!messages.empty()) return messages;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }

    std::filesystem::path m_root;
    std::filesystem::path m_folder;
};
} // namespace

TEST_F(SingleInstanceTest, SecondStartHandsOverToTheFirst)
{
    SingleInstance first("TarvosetInstMutex", m_folder);
    ASSERT_TRUE(first.Acquire("TarvosetInstLaunchedMsg"));
    EXPECT_TRUE(first.Held());
    EXPECT_TRUE(first.LastError().empty());

    struct stat st
    {
    };
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SingleInstance second("TarvosetInstMutex", m_folder);
    EXPECT_FALSE(second.Acquire("TarvosetInstLaunchedMsg"));
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(WaitForMessages(first), std::vector<std::string>{"TarvosetInstLaunchedMsg"});

    // Once released, the next start owns the instance.
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(first.SocketPath()));
    EXPECT_TRUE(second.Acquire("TarvosetInstLaunchedMsg"));

    // The owner that exits leaves nothing behind: neither the socket nor the lock file,
    // nor the folder they were in; a folder that holds something else stays.
    second.Release();
    EXPECT_FALSE(std::filesystem::exists(m_folder));
    SingleInstance third("TarvosetInstMutex", m_folder);
    ASSERT_TRUE(third.Acquire("TarvosetInstLaunchedMsg"));
    EXPECT_TRUE(third.Held());
    std::ofstream(m_folder / "other") << "not ours";
    third.Release();
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(m_folder), {}),
              std::vector<std::filesystem::path>{m_folder / "other"});
}

TEST_F(SingleInstanceTest, SocketLeftByADeadOwnerIsTakenOver)
{
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0700), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (m_folder / "TarvosetInstMutex").string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd); // the file stays, nobody listens

    SingleInstance next("TarvosetInstMutex", m_folder);
    EXPECT_TRUE(next.Acquire("TarvosetInstLaunchedMsg"));
    EXPECT_TRUE(next.Held());
}

TEST_F(SingleInstanceTest, MessagesFromAnotherUserAreDropped)
{
    SingleInstance first("TarvosetInstMutex", m_folder, ::geteuid() + 1);
    ASSERT_TRUE(first.Acquire("x"));
    SingleInstance second("TarvosetInstMutex", m_folder);
    EXPECT_FALSE(second.Acquire("TarvosetInstLaunchedMsg"));
    EXPECT_TRUE(WaitForMessages(first).empty());
}

TEST_F(SingleInstanceTest, FolderOthersCouldWriteIsNotUsed)
{
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    SingleInstance instance("TarvosetInstMutex", m_folder);
    EXPECT_TRUE(instance.Acquire("x")); // runs as if it owned the instance
    EXPECT_FALSE(instance.Held());
    EXPECT_FALSE(instance.LastError().empty());
    EXPECT_FALSE(std::filesystem::exists(instance.SocketPath()));

    // A link in place of the folder is refused the same way.
    const auto link = m_root / "link";
    std::filesystem::create_directory_symlink(m_root, link);
    SingleInstance linked("TarvosetInstMutex", link);
    EXPECT_TRUE(linked.Acquire("x"));
    EXPECT_FALSE(linked.Held());
}

// The shared folder of this user in /tmp can be made first by anyone: the instance
// then goes to the user's own fallback folder, and the check still holds.
TEST_F(SingleInstanceTest, FolderTakenByOthersSendsTheInstanceToTheFallback)
{
    const auto fallback = m_root / "cache" / "QRX" / "instance";
    struct Case
    {
        const char* name;
        std::function<void()> take; // makes m_folder unusable
    };
    std::vector<Case> cases = {
        {"a folder others can write",
         [&]
         {
             ASSERT_EQ(::mkdir(m_folder.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
         }},
        {"a link to a folder", [&] { std::filesystem::create_directory_symlink(m_root, m_folder); }},
        {"a file", [&] { std::ofstream(m_folder) << "x"; }},
    };
    // Another user's private folder can only be made as root.
    if (::geteuid() == 0)
        cases.push_back({"another user's folder", [&]
                         {
                             ASSERT_EQ(::mkdir(m_folder.c_str(), 0700), 0);
                             ASSERT_EQ(::chown(m_folder.c_str(), 65534, 65534), 0);
                         }});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.take();
        SingleInstance first("TarvosetInstMutex", m_folder, ::geteuid(), fallback);
        ASSERT_TRUE(first.Acquire("x"));
        EXPECT_TRUE(first.Held());
        EXPECT_EQ(first.LastError(), "");
        EXPECT_NE(first.FallbackReason().find("not a private folder of this user"), std::string::npos)
            << first.FallbackReason();
        EXPECT_EQ(first.SocketPath(), fallback / "TarvosetInstMutex");
        struct stat st
        {
        };
        ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        SingleInstance second("TarvosetInstMutex", m_folder, ::geteuid(), fallback);
        EXPECT_FALSE(second.Acquire("TarvosetInstLaunchedMsg"));
        EXPECT_EQ(WaitForMessages(first), std::vector<std::string>{"TarvosetInstLaunchedMsg"});

        // The other user removes theirs: a start that could now make the shared
        // folder still finds the owner in the fallback.
        std::filesystem::remove(m_folder);
        SingleInstance third("TarvosetInstMutex", m_folder, ::geteuid(), fallback);
        EXPECT_FALSE(third.Acquire("TarvosetInstLaunchedMsg"));
        EXPECT_FALSE(std::filesystem::exists(m_folder));
        EXPECT_EQ(WaitForMessages(first), std::vector<std::string>{"TarvosetInstLaunchedMsg"});

        // Given up, the fallback folder goes too and the shared folder is used again.
        first.Release();
        EXPECT_FALSE(std::filesystem::exists(fallback));
        SingleInstance fourth("TarvosetInstMutex", m_folder, ::geteuid(), fallback);
        ASSERT_TRUE(fourth.Acquire("x"));
        EXPECT_EQ(fourth.SocketPath(), m_folder / "TarvosetInstMutex");
        EXPECT_EQ(fourth.FallbackReason(), "");
        fourth.Release();
        std::filesystem::remove_all(m_folder);
    }

    // A fallback that is unusable too leaves the check off, and says why for both.
    ASSERT_EQ(::mkdir(m_folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    std::filesystem::create_directories(fallback);
    std::filesystem::permissions(fallback, std::filesystem::perms::all);
    SingleInstance alone("TarvosetInstMutex", m_folder, ::geteuid(), fallback);
    EXPECT_TRUE(alone.Acquire("x"));
    EXPECT_FALSE(alone.Held());
    EXPECT_NE(alone.LastError().find(m_folder.string()), std::string::npos) << alone.LastError();
    EXPECT_NE(alone.LastError().find(fallback.string()), std::string::npos) << alone.LastError();
}

// A home deep enough that the socket path does not fit a Unix socket address.
TEST_F(SingleInstanceTest, SocketPathLongerThanAnAddressHolds)
{
    const auto deep = m_root / std::string(60, 'd') / std::string(60, 'e') / "QRX";
    ASSERT_GT(deep.string().size() + sizeof("/TarvosetInstMutex"), sizeof(sockaddr_un::sun_path));
    std::filesystem::create_directories(deep.parent_path());
    SingleInstance first("TarvosetInstMutex", deep);
    ASSERT_TRUE(first.Acquire("x"));
    EXPECT_TRUE(first.Held()) << first.LastError();
    EXPECT_TRUE(std::filesystem::is_socket(first.SocketPath()));
    SingleInstance second("TarvosetInstMutex", deep);
    EXPECT_FALSE(second.Acquire("TarvosetInstLaunchedMsg"));
    EXPECT_EQ(WaitForMessages(first), std::vector<std::string>{"TarvosetInstLaunchedMsg"});
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(deep));
}

TEST(DefaultInstanceFolder, RuntimeFolderOrPerUserTmpFolder)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(DefaultInstanceFolder(), "/run/user/1234/QRX");
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(DefaultInstanceFolder(), "/tmp/QRX-" + std::to_string(::geteuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string shared = "/tmp/QRX-" + std::to_string(::geteuid());
    EXPECT_EQ(DefaultInstanceFolder(), shared);
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);

    // Only the shared folder has a fallback: the user's cache folder.
    const char* savedCache = std::getenv("XDG_CACHE_HOME");
    const std::string keepCache = savedCache ? savedCache : "";
    ::setenv("XDG_CACHE_HOME", "/home/tester/.cache", 1);
    EXPECT_EQ(FallbackInstanceFolder(shared), "/home/tester/.cache/QRX/instance");
    EXPECT_EQ(FallbackInstanceFolder("/run/user/1234/QRX"), "");
    EXPECT_EQ(FallbackInstanceFolder("/tmp/QRX-" + std::to_string(::geteuid() + 1)), "");
    if (savedCache)
        ::setenv("XDG_CACHE_HOME", keepCache.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}
