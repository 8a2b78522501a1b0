#include "Platform/SingleInstance.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

TEST(DefaultInstanceFolder, RuntimeFolderOrPerUserTmpFolder)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(DefaultInstanceFolder(), "/run/user/1234/QRX");
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(DefaultInstanceFolder(), "/tmp/QRX-" + std::to_string(::geteuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(DefaultInstanceFolder(), "/tmp/QRX-" + std::to_string(::geteuid()));
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}
