// Tarvoset as a program: started headless on a machine without a display, running
// its session's first frames, handed over to by a second start, and ended by SIGTERM
// through its quit sequence.

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
using namespace std::chrono_literals;

class TarvosetProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = std::filesystem::temp_directory_path() / ("qrx-program-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root / "install" / "User");
        std::filesystem::create_directories(m_root / "run");
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);
        // A copy of the program in a folder of its own: its log and user files land there.
        std::filesystem::copy_file(std::filesystem::path(QRX_TEST_BIN_DIR) / "Tarvoset", Program());
        std::ofstream(m_root / "install" / "User" / "Tarvoset.log", std::ios::binary) << "previous run\r\n";

        // No display, and a runtime folder of the test's own for the instance socket.
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                continue;
            m_environment.push_back(entry);
        }
        m_environment.push_back("XDG_RUNTIME_DIR=" + (m_root / "run").string());
    }

    void TearDown() override
    {
        for (pid_t pid : m_started)
        {
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(m_root);
    }

    std::filesystem::path Program() const { return m_root / "install" / "Tarvoset"; }
    std::string Log() const
    {
        std::ifstream in(m_root / "install" / "User" / "Tarvoset.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    pid_t Start()
    {
        const std::string path = Program().string();
        std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("headless"), nullptr};
        std::vector<char*> envp;
        for (auto& e : m_environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        m_started.push_back(pid);
        return pid;
    }

    bool WaitForLog(const std::string& text, std::chrono::seconds limit = 20s) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
        {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // The exit code, or -1 when the process did not end in time or ended by a signal.
    int WaitForExit(pid_t pid, std::chrono::seconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
        {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
            {
                std::erase(m_started, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    std::filesystem::path m_root;
    std::vector<std::string> m_environment;
    std::vector<pid_t> m_started;
};
} // namespace

TEST_F(TarvosetProgramTest, HeadlessRunHandOverAndTermination)
{
    const pid_t first = Start();
    ASSERT_TRUE(WaitForLog("D: Created p0 ")) << Log();
    // The session's first frame leaves Start for the version check and queues it.
    ASSERT_TRUE(WaitForLog("D: Queue CheckVersion\r\n")) << Log();
    {
        const std::string log = Log();
        const std::size_t moved = log.find("D: SessionState Start -> CheckVersion\r\n");
        ASSERT_NE(moved, std::string::npos) << log;
        EXPECT_LT(log.find("D: Created p0 "), moved);
        EXPECT_LT(moved, log.find("D: Queue CheckVersion"));
    }
    std::ifstream old(m_root / "install" / "User" / "Tarvoset.log_old", std::ios::binary);
    std::stringstream previous;
    previous << old.rdbuf();
    EXPECT_EQ(previous.str(), "previous run\r\n");

    const pid_t second = Start();
    EXPECT_EQ(WaitForExit(second), 0);
    ASSERT_TRUE(WaitForLog("D: OnInstLaunched")) << Log();

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(first), 0);
    const std::string log = Log();
    // The second start never opened the log: one start line only.
    EXPECT_EQ(log.find("I: Running on primary monitor"), log.rfind("I: Running on primary monitor"));
    const char* closing[] = {"D: OnClose\r\n",
                             "D: Quit ec:", "D: Application exit s:", "D: Released core resources ok\r\n"};
    std::size_t at = 0;
    for (const char* line : closing)
    {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    EXPECT_TRUE(log.ends_with("D: Tarvoset clean exit!\r\n")) << log;
}
