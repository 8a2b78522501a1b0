// Tarvoset started headless from a copy of the program folder (its App/ shaders and
// Media/QRX/ files as the build makes them): its device set-up builds the eleven
// generated meshes and turns the explosions on, and says so in its log.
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

// Copies the built program with its shaders and media into a folder of its own, starts it there as
// a child process and reads its log file again and again until the expected lines are in or 30
// seconds have passed. The child is then killed and reaped, and only after that are the lines
// checked and the folder removed.
extern char** environ;

namespace
{
using namespace std::chrono_literals;

TEST(EffectsProgram, DeviceSetUpBuildsEveryShipAndIcon)
{
    // The process id in the name keeps test runs going on at the same time apart; a folder left
    // under the same id is cleared first.
    const auto root = std::filesystem::temp_directory_path() / ("qrx-effects-program-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const std::filesystem::path bin = QRX_TEST_BIN_DIR;
    std::filesystem::create_directories(root / "User");
    std::filesystem::create_directories(root / "run");
    // The XDG rules ask for a runtime folder that only its owner can access.
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    std::filesystem::copy_file(bin / "Tarvoset", root / "Tarvoset");
    std::filesystem::copy(bin / "App", root / "App", std::filesystem::copy_options::recursive);
    std::filesystem::copy(bin / "Media", root / "Media", std::filesystem::copy_options::recursive);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        // rfind with position 0 tests for a prefix, so "DISPLAY=" does not match
        // "WAYLAND_DISPLAY=", which needs its own test. Without the two the child finds no desktop
        // through them, and the runtime folder is replaced below.
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
            continue;
        environment.push_back(entry);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    // These pointers lead into the strings of environment, so they are collected after its last
    // push_back; a later one could move the strings.
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = (root / "Tarvoset").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("headless"), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with 0 for success.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    const std::vector<std::string> expected{
        "I: Detected DirectX:b100, explosions enabled:true", "D: Build icon:CPU t:", "D: Build icon:GPU t:",
        "D: Build icon:SSD t:", "D: Build icon:RAM t:", "D: Build icon:QRX t:", "D: Build icon:ARR t:",
        "D: Build ship:Trunkship v:", "D: Build ship:Jetship v:", "D: Build ship:Destroyer v:",
        "D: Build ship:Battleship v:", "D: Build ship:Gunship v:"};
    std::string log;
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto all = [&]
    {
        for (const std::string& line : expected)
            if (log.find(line) == std::string::npos) return false;
        return true;
    };
    while (std::chrono::steady_clock::now() < end)
    {
        // The file is opened anew for each poll, as the child is still writing it. Until it exists
        // the log stays empty and the loop goes on.
        std::ifstream in(root / "User" / "Tarvoset.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        log = s.str();
        if (all()) break;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked line by line after the loop, so a timeout names each line that is missing.
    for (const std::string& line : expected)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
    std::filesystem::remove_all(root);
}
} // namespace
