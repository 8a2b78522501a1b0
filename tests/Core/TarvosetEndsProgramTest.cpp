// How Tarvoset ends, as a program: without a display it says how to get one and leaves
// the previous log alone; a display that goes away, and a stop signal during start-up,
// end it in order (last log line, instance socket and lock removed); a stop during the
// version check goes through the quit sequence; an installed copy that its user cannot
// write keeps its files in the user's own folders and finds the web service installed
// beside it.
#include "tests/XvfbServer.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a process ended: its exit code, or the signal that ended it.
struct Ending
{
    std::optional<int> code;
    std::optional<int> signal;
};

class TarvosetEndsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("qrx-ends-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(Install() / "User");
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all);
        fs::copy_file(fs::path(QRX_TEST_BIN_DIR) / "Tarvoset", Install() / "Tarvoset");
        for (const char* data : {"App", "Media"})
            fs::create_directory_symlink(fs::path(QRX_TEST_BIN_DIR) / data, Install() / data);
        std::ofstream(Log(), std::ios::binary) << "previous run\r\n";
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry = *e;
            if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
                entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("SDL_VIDEODRIVER="))
                continue;
            m_environment.push_back(entry);
        }
        m_environment.push_back("XDG_RUNTIME_DIR=" + (m_root / "run").string());
    }

    void TearDown() override
    {
        for (const pid_t pid : {m_pid, m_service})
            if (pid > 0)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        fs::remove_all(m_root);
    }

    fs::path Install() const { return m_root / "install"; }
    fs::path Log() const { return Install() / "User" / "Tarvoset.log"; }
    fs::path InstanceFolder() const { return m_root / "run" / "QRX"; }
    std::string Errors() const { return ReadAll(m_root / "stderr.txt"); }

    // Starts `program` with `words`, standard output and error into files of its own;
    // as `uid` when given.
    static pid_t Spawn(const std::string& program, const std::vector<std::string>& words, std::optional<uid_t> uid,
                       const std::vector<std::string>& environment, const fs::path& output, const fs::path& errors)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(99);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& word : words)
                argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const std::string& e : environment)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(98);
        }
        return pid;
    }

    // Starts the copy with `words`; as `uid` when given.
    void Start(const std::vector<std::string>& words, std::optional<uid_t> uid = std::nullopt)
    {
        m_pid = Spawn((Install() / "Tarvoset").string(), words, uid, m_environment, m_root / "stdout.txt",
                      m_root / "stderr.txt");
    }

    // How the program (or `pid`) ended; nothing when it runs on after `limit`, a bound
    // for a hang only: a stop is taken in about a second.
    Ending WaitForEnd(std::chrono::seconds limit = 30s) { return WaitForEnd(m_pid, limit); }
    static Ending WaitForEnd(pid_t& pid, std::chrono::seconds limit)
    {
        Ending ending;
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) continue;
            pid = 0;
            if (WIFEXITED(status)) ending.code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
            break;
        }
        return ending;
    }

    bool WaitFor(const fs::path& file, const std::string& text, std::chrono::seconds limit = 60s) const
    {
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (ReadAll(file).find(text) != std::string::npos) return true;
        return false;
    }

    // Starts the program headless and sends SIGTERM once its log holds `text`.
    Ending StopOnceLogged(const std::string& text)
    {
        Start({"headless"});
        EXPECT_TRUE(WaitFor(Log(), text)) << Errors();
        EXPECT_EQ(::kill(m_pid, SIGTERM), 0);
        return WaitForEnd();
    }

    void ExpectInstanceGiven()
    {
        EXPECT_FALSE(fs::exists(InstanceFolder() / "TarvosetInstMutex")) << "socket removed";
        EXPECT_FALSE(fs::exists(InstanceFolder() / "TarvosetInstMutex.lock")) << "lock removed";
        EXPECT_FALSE(fs::exists(InstanceFolder())) << "its folder removed";
    }

    fs::path m_root;
    std::vector<std::string> m_environment;
    pid_t m_pid = 0;
    pid_t m_service = 0;
};
} // namespace

TEST_F(TarvosetEndsTest, NoDisplaySaysHowToGetOneAndKeepsTheLog)
{
    Start({});
    const Ending ending = WaitForEnd();
    EXPECT_EQ(ending.code, 1);
    EXPECT_NE(Errors().find("Tarvoset: no display found (DISPLAY is not set). Start Tarvoset in a desktop "
                            "session, or on a virtual display: xvfb-run"),
              std::string::npos)
        << Errors();
    EXPECT_EQ(Errors().find("crashed"), std::string::npos) << Errors();
    EXPECT_EQ(ReadAll(Log()), "previous run\r\n");
    EXPECT_FALSE(fs::exists(Install() / "User" / "Tarvoset.log_old"));
    ExpectInstanceGiven();
}

TEST_F(TarvosetEndsTest, ALostDisplayEndsTheProgramInOrder)
{
    XvfbServer display(1280, 720);
    if (!display.Ready()) GTEST_SKIP() << display.Failure();
    m_environment.push_back("DISPLAY=" + display.Display());
    Start({});
    ASSERT_TRUE(WaitFor(Log(), "D: Queue CheckVersion")) << ReadAll(Log()) << Errors();
    ASSERT_TRUE(fs::exists(InstanceFolder() / "TarvosetInstMutex"));
    display.Stop();
    const Ending ending = WaitForEnd();
    EXPECT_EQ(ending.code, 1) << "signal " << ending.signal.value_or(0) << "\n" << Errors();
    const std::string log = ReadAll(Log());
    const std::size_t lost = log.find(" E: The display connection was lost: ending now\r\n");
    ASSERT_NE(lost, std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" D: Tarvoset exit with error:1\r\n")) << log;
    EXPECT_EQ(Errors().find("X connection"), std::string::npos) << Errors();
    ExpectInstanceGiven();
}

TEST_F(TarvosetEndsTest, AStopDuringStartUpEndsTheProgramInOrder)
{
    // The signal arrives while the program starts; it ends, through its quit sequence
    // when the start is over soon enough, else at once, and either way in order.
    const Ending ending = StopOnceLogged("I: Running on primary monitor");
    const std::string log = ReadAll(Log());
    if (ending.code)
    {
        EXPECT_EQ(ending.code, 0) << log;
        EXPECT_TRUE(log.ends_with("D: Tarvoset clean exit!\r\n")) << log;
    }
    else
    {
        ASSERT_EQ(ending.signal, SIGTERM) << "the program did not end\n" << log;
        EXPECT_NE(log.find(" E: SIGTERM not taken within 1000 ms"), std::string::npos) << log;
        EXPECT_TRUE(log.ends_with(" D: Tarvoset ended by SIGTERM\r\n")) << log;
    }
    ExpectInstanceGiven();
}

TEST_F(TarvosetEndsTest, AStopDuringTheVersionCheckEndsThroughTheQuitSequence)
{
    // The first frame reads every installed file (here the build's App/ and Media/, a
    // hundred MB and more) for the version check: a stop asked for meanwhile is taken
    // in time, however busy the machine, and the program ends as it should.
    const Ending ending = StopOnceLogged("D: Queue CheckVersion");
    const std::string log = ReadAll(Log());
    EXPECT_EQ(ending.code, 0) << "signal " << ending.signal.value_or(0) << "\n" << log;
    EXPECT_TRUE(log.ends_with("D: Tarvoset clean exit!\r\n")) << log;
    ExpectInstanceGiven();
}

TEST_F(TarvosetEndsTest, AnInstalledCopyKeepsItsFilesInTheUsersFolders)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The program folder is root's, with the web service installed beside the program;
    // their user is another, with folders of his own.
    fs::remove_all(Install() / "User");
    fs::create_directories(Install() / "WebService");
    fs::copy_file(fs::path(QRX_TEST_BIN_DIR) / "WebService" / "QRXWebService",
                  Install() / "WebService" / "QRXWebService");
    const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(m_root, readable);
    fs::create_directories(m_root / "home");
    ASSERT_EQ(::chown((m_root / "home").c_str(), Nobody, Nobody), 0);
    ASSERT_EQ(::chown((m_root / "run").c_str(), Nobody, Nobody), 0);
    m_environment.push_back("HOME=" + (m_root / "home").string());
    m_environment.push_back("XDG_STATE_HOME=" + (m_root / "home" / "state").string());
    m_environment.push_back("XDG_CONFIG_HOME=" + (m_root / "home" / "config").string());
    m_environment.push_back("XDG_DATA_HOME=" + (m_root / "home" / "data").string());
    const fs::path log = m_root / "home" / "state" / "QRX" / "Tarvoset.log";
    const fs::path data = m_root / "home" / "data" / "QRX";

    // The service keeps its data, its CA among them, in the user's data folder, and
    // the program finds the CA there: its version check passes without a CA setting.
    m_service = Spawn((Install() / "WebService" / "QRXWebService").string(), {"--port", "0"}, Nobody, m_environment,
                      m_root / "service.txt", m_root / "service-errors.txt");
    ASSERT_TRUE(WaitFor(m_root / "service.txt", "CA file ")) << ReadAll(m_root / "service-errors.txt");
    std::smatch port;
    const std::string said = ReadAll(m_root / "service.txt");
    ASSERT_TRUE(std::regex_search(said, port, std::regex(R"(listening on https://localhost:(\d+)/)"))) << said;
    EXPECT_NE(said.find("CA file " + (data / "WebService" / "ca.pem").string()), std::string::npos) << said;
    fs::create_directories(m_root / "home" / "config" / "QRX");
    std::ofstream(m_root / "home" / "config" / "QRX" / "settings.ini", std::ios::binary)
        << "[web]\r\nport=" << port[1] << "\r\n";
    for (const fs::path& made : {m_root / "home" / "config", m_root / "home" / "config" / "QRX",
                                 m_root / "home" / "config" / "QRX" / "settings.ini"})
        ASSERT_EQ(::chown(made.c_str(), Nobody, Nobody), 0);

    Start({"headless"}, Nobody);
    ASSERT_TRUE(WaitFor(log, "I: CH:GCPostCheckVersion Result ok")) << ReadAll(log) << Errors();
    // Said once, on standard error and in the log.
    const std::string announced = "Tarvoset: the program folder " + Install().string() +
                                  "/ cannot be written: settings go to " +
                                  (m_root / "home" / "config" / "QRX").string() + ", the log to " + log.string() +
                                  ", the run history to " + (data / "RunHistory").string() + "\n";
    EXPECT_EQ(Errors().find(announced), Errors().rfind(announced)) << Errors();
    EXPECT_NE(Errors().find(announced), std::string::npos) << Errors();
    EXPECT_NE(ReadAll(log).find("I: The program folder cannot be written: settings in "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(data));

    ASSERT_EQ(::kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(WaitForEnd().code, 0);
    EXPECT_TRUE(ReadAll(log).ends_with("D: Tarvoset clean exit!\r\n")) << ReadAll(log);

    // The manifest of "genManifest" goes with the user's other data, as the help says.
    Start({"--help"}, Nobody);
    EXPECT_EQ(WaitForEnd().code, 0) << Errors();
    EXPECT_NE(ReadAll(m_root / "stdout.txt").find("genManifest: write " + (data / "manifest.dat").string() + " and end)"),
              std::string::npos)
        << ReadAll(m_root / "stdout.txt");
    Start({"genManifest"}, Nobody);
    EXPECT_EQ(WaitForEnd().code, 0) << Errors();
    EXPECT_EQ(ReadAll(m_root / "stdout.txt"), "Tarvoset: manifest written to " + (data / "manifest.dat").string() + "\n");
    EXPECT_TRUE(ReadAll(data / "manifest.dat").starts_with("{\n \"manifest\": {\n  \""));
    EXPECT_EQ(Errors().find("crashed"), std::string::npos) << Errors();

    ASSERT_EQ(::kill(m_service, SIGTERM), 0);
    EXPECT_EQ(WaitForEnd(m_service, 30s).code, 0) << ReadAll(m_root / "service-errors.txt");
    EXPECT_FALSE(fs::exists(Install() / "User")) << "nothing written in the program folder";
    EXPECT_FALSE(fs::exists(Install() / "WebService" / "Data"));
}
