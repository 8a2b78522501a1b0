// Every program's answer to "--help" and to a word it does not take: one line naming
// what it accepts, exit code 0 for the help and not 0 for the refusal; nothing else is
// done (no window, no request read, no log).
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

struct Outcome
{
    std::optional<int> code;
    std::string out, err;
};

std::string Drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Runs the program with standard input at its end and no display.
Outcome RunProgram(const fs::path& program, const std::vector<std::string>& words)
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& word : words)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome outcome;
    outcome.err = Drain(err[0]);
    outcome.out = Drain(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    return outcome;
}
} // namespace

TEST(ProgramCommandLines, HelpAndRefusalNameWhatIsAccepted)
{
    struct Case
    {
        const char* path; // below the program folder
        const char* wrong;
        const char* accepted; // a part of the usage line
    };
    const Case cases[] = {
        {"Tarvoset", "--fullscreen", "[headless] [monr | monl] [genManifest]"},
        {"App/RunEngine/TarvosetRunEngine", "start", "start<C><G><D><R> | rfd<C><G><D><R> | jsondebug"},
        {"App/RunEngine/QRXCPUBench", "fast", "[jsondebug] [runfast] < request"},
        {"App/RunEngine/QRXRAMBench", "--fast", "[jsondebug] [runfast] < request"},
        {"App/RunEngine/MOXEN", "-fullscreen", "-adapter:N [-width:N] [-height:N] [-forcehal]"},
        {"QRXRunDocument", "--pretty", "[result file]"},
        {"App/RunEngine/QRXDriveBench", "/", "QRXDriveBench < request"},
        {"App/RunEngine/QRXGPUStats", "card0", "QRXGPUStats < request"},
        {"App/RunEngine/KALVOR", "adapter:0", "-adapter:N [-width:N] [-height:N] [-forcehal]"},
        {"App/RunEngine/DRELIN", "--help-me", "-adapter:N"},
        {"App/RunEngine/SORVA", "x", "-adapter:N"},
        {"App/RunEngine/WENTA", "-adapter", "-adapter:N"},
        {"App/RunEngine/PLUSKA", "-vsync:1", "-adapter:N"},
        {"GameServer/QRXGameServer", "--port", "[--address 127.0.0.1] [--script FILE]"},
    };
    for (const Case& c : cases)
    {
        const fs::path program = fs::path(QRX_TEST_BIN_DIR) / c.path;
        const std::string name = program.filename().string();
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(program));

        const Outcome help = RunProgram(program, {"--help"});
        EXPECT_EQ(help.code, 0);
        EXPECT_TRUE(help.out.starts_with("usage: " + name + " ")) << help.out;
        EXPECT_NE(help.out.find(c.accepted), std::string::npos) << help.out;
        EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 1) << help.out;
        EXPECT_EQ(help.err, "");

        const Outcome refused = RunProgram(program, {c.wrong});
        EXPECT_NE(refused.code, 0);
        EXPECT_NE(refused.code, std::nullopt) << "ended by a signal";
        // One line, naming the word and what is accepted.
        EXPECT_TRUE(refused.err.starts_with(name + ": ")) << refused.err;
        EXPECT_NE(refused.err.find(std::string("\"") + c.wrong + "\""), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("; usage: " + name + " "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.accepted), std::string::npos) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
}

// A result file that cannot be read is named with the reason, on one line.
TEST(ProgramCommandLines, UnreadableResultFileIsNamedWithTheReason)
{
    const fs::path program = fs::path(QRX_TEST_BIN_DIR) / "QRXRunDocument";
    const fs::path missing = fs::temp_directory_path() / "qrx-no-such-result-file";
    const std::pair<fs::path, std::string> cases[] = {
        {missing, "No such file or directory"},
        {fs::temp_directory_path(), "Is a directory"},
    };
    for (const auto& [path, reason] : cases)
    {
        const Outcome outcome = RunProgram(program, {path.string()});
        EXPECT_EQ(outcome.code, 1) << path;
        EXPECT_EQ(outcome.err, "QRXRunDocument: cannot read " + path.string() + ": " + reason + "\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// A Tarvoset in a program folder it can write keeps its manifest there (an installed
// copy's goes to the user's data folder: TarvosetEndsProgramTest).
TEST(ProgramCommandLines, TarvosetHelpNamesItsManifest)
{
    const Outcome help = RunProgram(fs::path(QRX_TEST_BIN_DIR) / "Tarvoset", {"--help"});
    EXPECT_NE(help.out.find("genManifest: write " + (fs::path(QRX_TEST_BIN_DIR) / "User" / "manifest.dat").string()),
              std::string::npos)
        << help.out;
}
