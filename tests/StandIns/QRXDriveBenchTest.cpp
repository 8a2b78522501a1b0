// QRXDriveBench run as the engine runs it: request on standard input, lines on
// standard output.
#include "tests/TempFolder.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

// POSIX leaves this declaration to the program; posix_spawn is given it so that the child inherits
// the test's environment.
extern char** environ;

namespace
{
const std::string Program = std::string(QRX_TEST_BIN_DIR) + "/App/RunEngine/QRXDriveBench";

// One run of the program. The constructor sends the whole request and closes the input, ReadUntil
// gathers output into m_text, and Finish reads the rest and collects the exit status. Lines and
// Reply only look at what has been gathered, so call them after Finish.
class Child
{
public:
    explicit Child(const std::string& request)
    {
        int in[2];
        int out[2];
        // O_CLOEXEC closes the original pipe ends in the child when the program starts; otherwise
        // it would hold the write end of its own input and never see that input end. The copies
        // dup2 makes at 0 and 1 don't carry the flag, so they stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(Program.c_str()), nullptr};
        if (posix_spawn(&m_pid, Program.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The test has closed its copies of the child's ends by now. If it still held the output's
        // write end, read would never return 0 once the child is gone.
        m_out = out[0];
        // Nothing reads the output yet, so the request has to fit in the pipe's buffer, as these
        // short ones do. For an empty request the close alone gives the child an immediate end of
        // input.
        if (!request.empty()) (void)!::write(in[1], request.data(), request.size());
        ::close(in[1]);
    }
    ~Child()
    {
        // Closed before the wait: a child still writing then gets an error or SIGPIPE, where a
        // full pipe that nobody reads would block it and the wait with it.
        if (m_out >= 0) ::close(m_out);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }

    // Reads until a line starting with `prefix` has arrived (or the output ends).
    void ReadUntil(const std::string& prefix)
    {
        char buffer[4096];
        // The search covers everything gathered so far, so a prefix that came with an earlier read
        // returns without reading again.
        while (m_text.find(prefix) == std::string::npos)
        {
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            // 0 is the end of the output and a negative count an error; either way the caller goes
            // on with the text it has.
            if (n <= 0) return;
            m_text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int Finish()
    {
        // A single NUL byte, which the program's text isn't expected to hold, so this reads to the
        // end of the output. The length is given because "\0" as a plain literal would make an
        // empty string, found at once.
        ReadUntil(std::string(1, '\0'));
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Tells the destructor that the child has been collected; waiting for it twice would be
        // wrong.
        m_pid = -1;
        // A death by signal is told as a shell tells it: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Only sends the signal; Finish still has to collect the child.
    void Kill() const { ::kill(m_pid, SIGKILL); }
    const std::string& Text() const { return m_text; }

    // Lines without their CR LF; a line without both is kept as "<bad line end>".
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t lf = m_text.find('\n'); lf != std::string::npos; lf = m_text.find('\n', from))
        {
            // lf > from keeps the look back inside this line. "a\r\nb\n" gives "a" and then the
            // marker, "\r\n" alone gives an empty line, and a bare "\n" gives the marker.
            lines.push_back(lf > from && m_text[lf - 1] == '\r' ? m_text.substr(from, lf - from - 1)
                                                                : "<bad line end>");
            from = lf + 1;
        }
        // Text after the last line feed is a line that was never ended.
        if (from != m_text.size()) lines.push_back("<bad line end>");
        return lines;
    }
    nlohmann::json Reply() const
    {
        std::string reply;
        // The last reply line wins. Without one the result is a null value, on which contains is
        // false and at throws; a reply that isn't JSON throws in parse, which fails the test.
        for (const std::string& line : Lines())
            if (line.starts_with("R: ")) reply = line.substr(3);
        return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};


std::string Request(const std::string& target, const std::string& suite, const std::string& extra = "")
{
    nlohmann::json request = {
        {"DRIVE_RUNFAST_DEV", true}, {"DRIVE_TARGETDRIVE", target}, {"DRIVE_TESTSUITE", suite}};
    // update replaces members of the same name, so an extra DRIVE_RUNFAST_DEV of "yes" takes the
    // place of the true above.
    if (!extra.empty()) request.update(nlohmann::json::parse(extra));
    return request.dump();
}

// The members of an array of one-member objects, in order.
std::vector<std::pair<std::string, nlohmann::json>> Members(const nlohmann::json& array)
{
    std::vector<std::pair<std::string, nlohmann::json>> members;
    for (const auto& element : array)
    {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one
        // to return.
        EXPECT_TRUE(element.is_object() && element.size() == 1) << element;
        for (const auto& [key, value] : element.items())
            members.emplace_back(key, value);
    }
    return members;
}
} // namespace

TEST(QRXDriveBenchTest, RefusesRequestsItCannotRead)
{
    const TempFolder folder;
    const std::string target = folder.Path().string();
    for (const std::string& request : std::vector<std::string>{
             "", "not json", "[]", "{}", R"({"DRIVE_TESTSUITE":"Core"})",
             R"({"DRIVE_TARGETDRIVE":5,"DRIVE_TESTSUITE":"Core"})", Request(target, "Bogus"),
             Request(target, "Core", R"({"DRIVE_RUNFAST_DEV":"yes"})"),
             Request(target, "SustainedWrite", R"({"DRIVE_MEASURED_SW_MBPS":"fast"})"),
             // The target is echoed: a line break in it would plant a reply.
             Request(target + "\r\nR: {\"benchmarks\":[]}", "Core")})
    {
        Child child(request);
        EXPECT_EQ(child.Finish(), 1) << request;
        const auto lines = child.Lines();
        // Exactly one line, so a refused request gets no reply line at all, not even for the
        // target that tries to plant one.
        ASSERT_EQ(lines.size(), 1u) << request << "\n" << child.Text();
        EXPECT_THAT(lines[0], StartsWith("B: ERROR: Invalid drive benchmark request: ")) << request;
    }
    EXPECT_TRUE(folder.Empty());
}

TEST(QRXDriveBenchTest, RefusesTargetsThatAreNoFolderOfTheirOwn)
{
    const TempFolder folder;
    const fs::path file = folder.Path() / "file";
    {
        std::ofstream(file) << "x";
    }
    fs::create_directory(folder.Path() / "real");
    fs::create_directory_symlink(folder.Path() / "real", folder.Path() / "link");
    // The link alone is refused as a link. With "/." after it the path would lead through the link
    // to the real folder, and it is refused for its spelling instead, like the trailing slash and
    // the "..".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"relative/path", "not an absolute path"},
        {"", "not an absolute path"},
        {(folder.Path() / "missing").string(), "not found"},
        {file.string(), "not a folder"},
        {(folder.Path() / "link").string(), "symbolic link"},
        {(folder.Path() / "link" / ".").string(), "not a canonical path"},
        {folder.Path().string() + "/", "not a canonical path"},
        {(folder.Path() / "real" / ".." / "real").string(), "not a canonical path"},
    };
    for (const auto& [target, reason] : cases)
    {
        Child child(Request(target, "Core"));
        EXPECT_EQ(child.Finish(), 1) << target;
        // Unlike a request that can't be read, a refused target does get a reply: one
        // driveBenchError in componentInfo and no benchmarks.
        const nlohmann::json reply = child.Reply();
        EXPECT_FALSE(reply.contains("benchmarks")) << target;
        const auto info = Members(reply.at("componentInfo"));
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].first, "driveBenchError");
        EXPECT_THAT(info[0].second.get<std::string>(), HasSubstr(reason)) << target;
        EXPECT_THAT(child.Lines(), Contains("B: INFO: Exiting drive benchmarks with errors"));
    }
    EXPECT_TRUE(fs::is_empty(folder.Path() / "real"));
    // The three entries are the file, the real folder and the link made above, so no refused run
    // added anything.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 3);
}

TEST(QRXDriveBenchTest, FastCoreRunMeasuresAndLeavesNothingBehind)
{
    const TempFolder folder;
    Child child(Request(folder.Path().string(), "Core"));
    EXPECT_EQ(child.Finish(), 0) << child.Text();
    const auto lines = child.Lines();
    EXPECT_THAT(lines, Contains("B: INFO: Launching drive benchmarks on " + folder.Path().string()));
    EXPECT_THAT(lines, Contains("B: INFO: Exiting drive benchmarks"));
    EXPECT_THAT(lines, testing::Not(Contains("<bad line end>")));
    ASSERT_THAT(lines.back(), StartsWith("R: "));

    const nlohmann::json reply = child.Reply();
    std::vector<std::string> keys;
    for (const auto& [key, value] : Members(reply.at("benchmarks")))
    {
        keys.push_back(key);
        EXPECT_TRUE(value.is_number()) << key;
        EXPECT_GT(value.get<double>(), 0.0) << key;
    }
    // ElementsAre checks the order too. It can, because the reply is an array; the members of a
    // plain nlohmann object come out sorted by name.
    EXPECT_THAT(keys,
                testing::ElementsAre("sequentialWrite", "sequentialRead", "random4KRead", "random4KWrite"));
    const auto info = Members(reply.at("componentInfo"));
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].first, "ioMode");
    // Either mode passes, so the test doesn't depend on what the file system under the temporary
    // folder supports.
    EXPECT_THAT(info[0].second.get<std::string>(), testing::AnyOf("direct", "buffered"));
    // The size is the string "16"; a JSON number 16 would not compare equal.
    EXPECT_EQ(info[1], (std::pair<std::string, nlohmann::json>("testFileMB", "16")));
    EXPECT_TRUE(folder.Empty());
}

TEST(QRXDriveBenchTest, EscapedTargetNamesItsFolderAndStaysOneLine)
{
    // A volume label with a line break reaches the program as mountinfo's escapes.
    const TempFolder folder;
    const fs::path odd = folder.Path() / "label\nR: {}\\x";
    fs::create_directory(odd);
    // Octal escapes: \012 is 10, the line feed, and \134 is 92, the backslash. No folder has this
    // literal name, so the run can succeed only if the program decodes it.
    const std::string name = folder.Path().string() + "/label\\012R: {}\\134x";
    Child child(Request(name, "Core"));
    EXPECT_EQ(child.Finish(), 0) << child.Text();
    const auto lines = child.Lines();
    EXPECT_THAT(lines, Contains("B: INFO: Launching drive benchmarks on " + name));
    // A decoded name in the log would break its line at a bare line feed, which Lines marks as a
    // bad end.
    EXPECT_THAT(lines, testing::Not(Contains("<bad line end>")));
    EXPECT_THAT(lines, testing::Not(Contains("R: {}")));
    ASSERT_THAT(lines.back(), StartsWith("R: "));
    EXPECT_TRUE(child.Reply().contains("benchmarks"));
    EXPECT_TRUE(fs::is_empty(odd));
}

TEST(QRXDriveBenchTest, FastSustainedWriteRun)
{
    const TempFolder folder;
    Child child(Request(folder.Path().string(), "SustainedWrite", R"({"DRIVE_MEASURED_SW_MBPS":1234.5})"));
    EXPECT_EQ(child.Finish(), 0) << child.Text();
    // The figure from the request comes back in the log as it was given.
    EXPECT_THAT(child.Lines(), Contains("S: INFO: Measured sequential write 1234.5 MB/s"));
    const nlohmann::json reply = child.Reply();
    const auto benchmarks = Members(reply.at("benchmarks"));
    ASSERT_EQ(benchmarks.size(), 2u);
    EXPECT_EQ(benchmarks[0].first, "sustainedWrite");
    EXPECT_EQ(benchmarks[1].first, "sustainedWriteMin");
    for (const auto& [key, value] : benchmarks)
        EXPECT_GT(value.get<double>(), 0.0) << key;
    // A loose bound: beside a sustained 1000 MB/s, a minimum of up to 1500 passes.
    EXPECT_LE(benchmarks[1].second.get<double>(), benchmarks[0].second.get<double>() * 1.5);
    for (const auto& [key, value] : Members(reply.at("componentInfo")))
        EXPECT_TRUE(value.is_string()) << key;
    EXPECT_TRUE(folder.Empty());
}

TEST(QRXDriveBenchTest, KilledInTheMiddleLeavesNoFile)
{
    const TempFolder folder;
    // Not the fast run, so that the program is still at work when the signal comes.
    nlohmann::json request = {{"DRIVE_RUNFAST_DEV", false},
                              {"DRIVE_TARGETDRIVE", folder.Path().string()},
                              {"DRIVE_TESTSUITE", "SustainedWrite"}};
    Child child(request.dump());
    // Waits until the program speaks of its test file, and the pause after it lets the run get
    // further; a kill before that would find the folder empty for no good reason.
    child.ReadUntil("S: INFO: Test file of ");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.Kill();
    // 137 shows that the signal ended the run; one that had finished by itself would give its own
    // exit code.
    EXPECT_EQ(child.Finish(), 128 + SIGKILL);
    // SIGKILL can't be caught, so no cleanup code runs in the program. The folder is empty only if
    // the test file has no name in it at that moment.
    EXPECT_TRUE(folder.Empty());
}
