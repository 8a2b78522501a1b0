// Tarvoset as a program, not headless, drawing through SDL's off-screen driver (as
// on a machine without a display that asks for it): it starts with its OpenGL
// device and interface, draws frames, and ends cleanly on SIGTERM.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX puts environ in no header, so a program that reads it has to declare it itself.
extern char** environ;

namespace
{
using namespace std::chrono_literals;

// Builds a private install folder, spawns the program there with an adjusted environment, follows
// it through its log file, then sends SIGTERM and polls for the exit. While the process runs, the
// log is the test's only view into it, so each stage is recognised by a line it writes.
TEST(TarvosetScreenProgramTest, StartsDrawsAndEndsCleanlyOffScreen)
{
    const auto root = std::filesystem::temp_directory_path() / ("qrx-screen-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "install");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    std::filesystem::copy_file(std::filesystem::path(QRX_TEST_BIN_DIR) / "Tarvoset", root / "install" / "Tarvoset");
    std::filesystem::create_directory_symlink(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media",
                                              root / "install" / "Media");

    // Inherited entries that the test sets itself are dropped first: with two entries of one name,
    // the old value could stay in force.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("SDL_VIDEODRIVER=", 0) == 0)
            continue;
        environment.push_back(entry);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    environment.push_back("SDL_VIDEODRIVER=offscreen");
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, so nothing may be added to it between
    // here and the spawn.
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string path = (root / "install" / "Tarvoset").string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // Reads the whole file afresh at each call; as long as the program has not created it, the
    // result is empty text.
    const auto log = [&]
    {
        std::ifstream in(root / "install" / "User" / "Tarvoset.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const auto waitFor = [&](const std::string& text)
    {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (log().find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(waitFor("D: OnDeviceRestored")) << log();
    EXPECT_TRUE(waitFor("D: Queue CheckVersion")) << "frames run";
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    int code = -1;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Marks the process as reaped. Its number may be reused from now on, so the kill below
            // must not run for it.
            pid = 0;
            break;
        }
    if (pid != 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(code, 0);
    // Read only after the process is gone, so that its last line is in the text.
    const std::string text = log();
    EXPECT_TRUE(text.ends_with("D: Tarvoset clean exit!\r\n")) << text;
    EXPECT_EQ(text.find(".spritefont"), std::string::npos) << "every font found";
    EXPECT_TRUE(std::filesystem::exists(root / "install" / "User" / "guipos.ini")) << "window positions kept";
    std::filesystem::remove_all(root);
}
} // namespace
