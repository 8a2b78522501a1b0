// TarvosetRunEngine as the launcher sees it: a copy of the program in a temporary
// folder, started with one command word, its console read to the end.

#include "EngineTestSupport.h"

#include "Core/ResultFile.h"
#include "Platform/Display.h"
#include "Platform/Process.h"
#include "RunEngine/RunEngine.h"
#include "tests/Platform/FixtureRoots.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gmock/gmock.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; the installed-engine test below copies its
// entries.
extern char** environ;

using namespace EngineTest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using PropertyTree = boost::property_tree::ptree;

namespace
{
// What a finished engine left behind. exitCode stays empty when the engine did not exit within the
// time limit or was ended by a signal, so comparing it with a number then fails.
struct Outcome
{
    std::optional<int> exitCode;
    std::string output; // standard output and standard error
};

// Collects output until ReadOutput returns zero or less. Bytes are appended by count, so a zero
// byte in the output would not cut the text.
std::string ReadToEnd(Platform::ChildProcess& child)
{
    std::string output;
    char buffer[4096];
    for (long got; (got = child.ReadOutput(buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    return output;
}

// Keys in document order, duplicates kept; tests use it to check which sections exist and how they
// are ordered. Array elements would show up as empty keys.
std::vector<std::string> Keys(const PropertyTree& tree)
{
    std::vector<std::string> keys;
    for (const auto& [key, child] : tree)
        keys.push_back(key);
    return keys;
}

// Starts the real program as a child process. The copy lives in its own folder because the engine
// looks for its benchmark programs and leaves its result there, which lets a test decide what it
// finds.
class RunEngineProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without this, writing to an engine that has already exited would kill the test process;
        // ignored, the write fails with an error instead.
        std::signal(SIGPIPE, SIG_IGN);
        std::filesystem::copy_file(RUN_ENGINE_PROGRAM, folder.Path() / "TarvosetRunEngine");
    }

    // Runs the engine to its end with the given words after the program name; an empty list starts
    // it with no command word.
    Outcome Run(const std::vector<std::string>& words)
    {
        std::vector<std::string> arguments = {"TarvosetRunEngine"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        Platform::ChildProcess engine;
        EXPECT_EQ(engine.Start(folder.Path() / "TarvosetRunEngine", arguments, {}),
                  Platform::StartResult::Started);
        engine.CloseInput(); // the end of the input also ends "pause"
        Outcome outcome;
        // Read before waiting: an engine blocked on a full output pipe would never exit. The 30 s
        // limit starts once the output has ended.
        outcome.output = ReadToEnd(engine);
        outcome.exitCode = engine.WaitForExit(std::chrono::seconds(30));
        return outcome;
    }

    std::filesystem::path ResultFile() const { return folder.Path() / "rawresults.dat"; }

    // The document text of the result file, also checked for its layout.
    std::string DocumentText() const
    {
        // EXPECT and an early return are used because ASSERT cannot leave a function that returns
        // a value.
        const std::optional<std::string> text = DecodeResultFile(ReadText(ResultFile()));
        EXPECT_TRUE(text.has_value());
        if (!text) return {};
        EXPECT_THAT(*text, ::testing::EndsWith("}\n"));
        // Together with the check above: exactly one line end after the closing brace.
        EXPECT_THAT(*text, ::testing::Not(::testing::EndsWith("\n\n")));
        return *text;
    }

    // Parses the result file. If it could not be decoded the text is empty, read_json throws on
    // that, and the test fails. The parser keeps values as strings, so tests compare with "false"
    // or "2500", not with typed values.
    PropertyTree Document() const
    {
        PropertyTree document;
        std::istringstream text(DocumentText());
        boost::property_tree::read_json(text, document);
        return document;
    }

    TempFolder folder;
};

TEST_F(RunEngineProgramTest, InvalidWordsAreRefused)
{
    WriteText(ResultFile(), "rawBenchData=stale");
    // The two prefixes take exactly four flag characters: "start11111" has five and "start111"
    // three. Upper case and a trailing space are refused too. {} passes no word, while {""} passes
    // one empty word.
    const std::vector<std::vector<std::string>> words = {{},
                                                         {"start1111", "start1111"},
                                                         {"RFD1111"},
                                                         {"Start1111"},
                                                         {"start11111"},
                                                         {"start111"},
                                                         {"rfd11111"},
                                                         {"rfd111"},
                                                         {"jsondebug "},
                                                         {"JSONDEBUG"},
                                                         {""}};
    for (const auto& word : words)
    {
        const Outcome outcome = Run(word);
        // An empty list has no word[0] to show.
        const std::string shown = word.empty() ? "(none)" : word[0];
        EXPECT_EQ(outcome.exitCode, 1) << shown;
        // The launcher's line on standard output, then one line for the user on
        // standard error naming the words taken.
        EXPECT_THAT(outcome.output, MatchesRegex("Error: Invalid Configuration\r\n"
                                                 "TarvosetRunEngine: [^\n]+; usage: TarvosetRunEngine "
                                                 "start<C><G><D><R> \\| rfd<C><G><D><R> \\| jsondebug [^\n]+\n"))
            << shown;
    }
    // Nothing else is done: not even the old result file is touched.
    EXPECT_EQ(ReadText(ResultFile()), "rawBenchData=stale");
}

TEST_F(RunEngineProgramTest, RunWithoutPhasesWritesTheDocument)
{
    // "0000" switches the four phases off; the engine still describes the machine, waits and
    // writes a document.
    for (const std::string word : {"start0000", "rfd0000"})
    {
        const Outcome outcome = Run({word});
        EXPECT_EQ(outcome.exitCode, 0) << word;
        // The middle group lets through however many lines the machine's description prints; the
        // lines around it are fixed in text and order.
        EXPECT_THAT(outcome.output, MatchesRegex("INFO: Checking OS support\r\n"
                                                 "([^\r\n]*\r\n)*"
                                                 "INFO: Gathering Device Info\r\n"
                                                 "INFO: Waiting for secondary benchmarks\r\n"
                                                 "INFO: Completed all benchmarks in [0-9]+s\r\n"))
            << word;

        const PropertyTree document = Document();
        // No systemStates key, since no benchmark supplied a state.
        EXPECT_EQ(Keys(document), (std::vector<std::string>{"systemInfo", "components", "logs"})) << word;
        const std::vector<std::string> info = Keys(document.get_child("systemInfo"));
        // Guards the iterator and index arithmetic below, which steps back two from the end.
        ASSERT_GE(info.size(), 3u);
        // The description's keys are sorted; the last two are left out because completing the
        // document appends them after the sorted ones.
        EXPECT_TRUE(std::is_sorted(info.begin(), info.end() - 2)) << word;
        EXPECT_EQ(info[info.size() - 2], "userRunDurationSecs");
        EXPECT_EQ(info.back(), "clientCrashed");
        EXPECT_EQ(document.get<std::string>("systemInfo.qrxVersion"), "3.04");
        EXPECT_EQ(document.get<std::string>("systemInfo.clientCrashed"), "false");
        EXPECT_EQ(document.get<std::string>("components"), "");
        // The machine's description, then the wait.
        const PropertyTree& logs = document.get_child("logs");
        ASSERT_GE(logs.size(), 2u);
        // Just the last two log lines are fixed; how many come before them depends on the machine.
        EXPECT_THAT(std::prev(logs.end(), 2)->second.data(),
                    MatchesRegex("B 1180 +[0-9.]+ +INFO: Gathering Device Info"));
        EXPECT_THAT(logs.back().second.data(),
                    MatchesRegex("B 797 +[0-9.]+ +INFO: Waiting for secondary benchmarks"));
    }
}

TEST_F(RunEngineProgramTest, CpuAndRamPhasesFollowTheFlags)
{
    // One command word and what it should switch on. The first flag is the CPU, the third the
    // drives and the fourth the RAM; fast is the value the children should be sent, "true" for rfd
    // and "false" for start.
    struct Case
    {
        const char* word;
        bool cpu;
        bool ram;
        const char* fast;
        bool drives = false; // the machine's own volumes, whose benchmark program is missing here
    };
    // A flag is off when it is '0' and on for the other characters tried. In "startx0zw", x starts
    // the CPU phase, 0 leaves the GPU out, z starts the drives and w the RAM.
    const Case cases[] = {
        {"start1001", true, true, "false"}, {"startx0zw", true, true, "false", true},
        {"rfd1001", true, true, "true"},    {"start0001", false, true, "false"},
        {"rfd1000", true, false, "true"},
    };
    for (const Case& c : cases)
    {
        // The folder is shared by the rounds, so a request file from an earlier one would look
        // like a child started now. Removing a file that does not exist is no error.
        std::filesystem::remove(folder.Path() / "QRXCPUBench.request");
        std::filesystem::remove(folder.Path() / "QRXRAMBench.request");
        // The child's script: its "C:" text is expected on the engine's console as "CPU step", and
        // its "R:" text is the JSON result that becomes a component.
        const auto cpu =
            InstallChild(folder.Path(), "QRXCPUBench",
                         {"out C: CPU step", R"(out R: {"benchmarks":[{"1CoreIntCPUBench":1234.5}]})"});
        // This child prints no "C:" line, so nothing is expected between the start and completion
        // messages of the RAM phase. Its stateData is what brings systemStates into the document.
        const auto ram = InstallChild(
            folder.Path(), "QRXRAMBench",
            {R"(out R: {"componentInfo":[{"familyGroup":"Memory Kit"}],"benchmarks":[{"1CoreRAMBench":2500.0}],)"
             R"("stateData":[{"128MB":"80"}]})"});

        const Outcome outcome = Run({c.word});
        EXPECT_EQ(outcome.exitCode, 0) << c.word;
        // Built in the order the phases run: CPU, RAM, drives, then the wait.
        std::string expected = "INFO: Checking OS support\r\n([^\r\n]*\r\n)*INFO: Gathering Device Info\r\n";
        if (c.cpu) expected += "INFO: Starting CPU tests\r\nCPU step\r\nINFO: Completed CPU benchmarks\r\n";
        if (c.ram) expected += "INFO: Starting RAM tests\r\nINFO: Completed RAM benchmarks\r\n";
        if (c.drives) expected += "INFO: Starting drive tests\r\n([^\r\n]*\r\n)*";
        expected += "INFO: Waiting for secondary benchmarks\r\nINFO: Completed all benchmarks in [0-9]+s\r\n";
        EXPECT_THAT(outcome.output, MatchesRegex(expected)) << c.word;

        // The request file exists only if the child was started, so this also shows that a phase
        // switched off starts nothing.
        EXPECT_EQ(std::filesystem::exists(cpu.string() + ".request"), c.cpu) << c.word;
        EXPECT_EQ(std::filesystem::exists(ram.string() + ".request"), c.ram) << c.word;
        if (c.cpu)
        {
            EXPECT_EQ(RequestSeenBy(cpu), std::string("{\"CPU_RUNFAST_DEV\":") + c.fast + "}") << c.word;
        }
        if (c.ram)
        {
            EXPECT_EQ(RequestSeenBy(ram), std::string("{\"RAM_RUNFAST_DEV\":") + c.fast + "}") << c.word;
        }

        const PropertyTree document = Document();
        std::vector<std::string> keys = {"systemInfo", "components", "logs"};
        // Position 1 puts systemStates between systemInfo and components, the order the document
        // must have.
        if (c.ram) keys.insert(keys.begin() + 1, "systemStates");
        EXPECT_EQ(Keys(document), keys) << c.word;
        const PropertyTree& components = document.get_child("components");
        // A drive whose benchmark cannot start still leaves its component.
        if (c.drives)
            ASSERT_GE(components.size(), 2u) << c.word;
        else
            ASSERT_EQ(components.size(), (c.cpu ? 1u : 0u) + (c.ram ? 1u : 0u)) << c.word;
        // Components follow the phase order, so the CPU's comes first if it ran. The size check
        // above keeps the iterator valid for the reads below.
        auto component = components.begin();
        if (c.cpu)
        {
            // The CPU child sent no componentInfo, so the engine supplies this group itself; the
            // RAM child's group comes from its own result.
            EXPECT_EQ(component->second.get<std::string>("componentInfo.familyGroup"), "Processor");
            EXPECT_EQ(component->second.get<std::string>("benchmarks.1CoreIntCPUBench"), "1234.5");
            ++component;
        }
        if (c.ram)
        {
            EXPECT_EQ(component->second.get<std::string>("componentInfo.familyGroup"), "Memory Kit");
            // Sent as 2500.0 and stored as "2500": numbers are written again without a needless
            // fraction, while 1234.5 above is unchanged.
            EXPECT_EQ(component->second.get<std::string>("benchmarks.1CoreRAMBench"), "2500");
            EXPECT_EQ(document.get_child("systemStates").front().second.get<std::string>("stateData.128MB"),
                      "80");
        }
        // Holds for the drives case as well: a benchmark program that is not there does not count
        // as a crash.
        EXPECT_EQ(document.get<std::string>("systemInfo.clientCrashed"), "false") << c.word;
    }
}

TEST_F(RunEngineProgramTest, FailingChildMarksTheRunCrashedAndTheRunGoesOn)
{
    // Two failures in one child: its JSON stops after the opening bracket, and it exits with 1.
    // The first is looked for on the console, the second in the document's log.
    InstallChild(folder.Path(), "QRXCPUBench", {R"(out R: {"benchmarks":[)", "exit 1"});
    InstallChild(folder.Path(), "QRXRAMBench", {R"(out R: {"benchmarks":[{"1CoreRAMBench":5}]})"});
    const Outcome outcome = Run({"start1001"});
    // A failed benchmark is recorded in the document and does not change the engine's own exit
    // code.
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_THAT(outcome.output, HasSubstr("\r\nERROR: CPUBench failed with error: parse error"));
    EXPECT_THAT(outcome.output, HasSubstr("\r\nINFO: Completed RAM benchmarks\r\n"));

    const PropertyTree document = Document();
    EXPECT_EQ(document.get<std::string>("systemInfo.clientCrashed"), "true");
    // The failed CPU benchmark keeps its component beside the RAM one.
    EXPECT_EQ(document.get_child("components").size(), 2u);
    bool exitLogged = false;
    for (const auto& [key, line] : document.get_child("logs"))
        exitLogged |=
            line.data().find("ERROR: QRXCPUBench Abnormal child exit code: (1)") != std::string::npos;
    EXPECT_TRUE(exitLogged);
}

TEST_F(RunEngineProgramTest, JsonDebugPrintsTheDocumentAndWaitsForAKey)
{
    const auto cpu = InstallChild(folder.Path(), "QRXCPUBench", {"out R: {}"});
    const auto ram = InstallChild(folder.Path(), "QRXRAMBench", {"out R: {}"});

    // Started by hand because Run closes the input at once, and that would end the key wait this
    // test is about.
    Platform::ChildProcess engine;
    ASSERT_EQ(engine.Start(folder.Path() / "TarvosetRunEngine", {"TarvosetRunEngine", "jsondebug"}, {}),
              Platform::StartResult::Started);
    std::string output;
    char buffer[4096];
    // Searches the collected output, not just the latest piece, as the prompt may be split over
    // two reads.
    while (output.find("Press any key to continue") == std::string::npos)
    {
        const long got = engine.ReadOutput(buffer, sizeof buffer);
        // Fails the test if the engine's output ends before the prompt appears, instead of looping
        // on.
        ASSERT_GT(got, 0) << output;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    // nullopt means still running: after 200 ms without a key the engine must not have gone on.
    EXPECT_EQ(engine.WaitForExit(std::chrono::milliseconds(200)), std::nullopt) << "did not wait for a key";
    // One character without a line end is enough to continue.
    ASSERT_TRUE(engine.WriteInput("x"));
    output += ReadToEnd(engine);
    EXPECT_EQ(engine.WaitForExit(std::chrono::seconds(30)), 0);

    // Every phase runs in normal mode.
    EXPECT_EQ(RequestSeenBy(cpu), "{\"CPU_RUNFAST_DEV\":false}");
    EXPECT_EQ(RequestSeenBy(ram), "{\"RAM_RUNFAST_DEV\":false}");

    // The console shows the stored document with \r\n line ends, so the text from the file is
    // converted before comparing.
    std::string printed = DocumentText();
    // Stepping by 2 passes the inserted \r and the \n. For "}\n" the line end at 1 becomes \r\n
    // and the search resumes at 3; a step of 1 would find the same \n again without end.
    for (std::size_t at = 0; (at = printed.find('\n', at)) != std::string::npos; at += 2)
        printed.replace(at, 1, "\r\n");
    // Forty dashes stand before both titles and after the closing one, but the opening title is
    // followed by 44.
    const std::string banner(40, '-');
    EXPECT_THAT(output, ::testing::StartsWith("Running in jsondebug mode\r\n"));
    // The printed text already ends in \r\n, so the extra one makes an empty line before the
    // closing banner.
    EXPECT_THAT(output, ::testing::EndsWith(banner + "DEBUG ADMIN JSON" + std::string(44, '-') + "\r\n" +
                                            printed + "\r\n" + banner + "END DEBUG ADMIN JSON" + banner +
                                            "\r\nCOMPLETED OK\r\nPress any key to continue . . . \r\n"));
}

// When the result cannot be written, an earlier run's file must not stay behind, where it could be
// taken for this run's.
TEST_F(RunEngineProgramTest, FailedResultWriteIsAnErrorAndLeavesNoOldRun)
{
    struct Case
    {
        const char* name;
        bool staleFile;
        std::string blockedDirectory; // a non-empty directory where the write needs a file
    };
    // The first case blocks the temporary name while an old result exists; the second blocks the
    // final name itself. In both the error names rawresults.dat, not the temporary file.
    const Case cases[] = {
        {"stale result, temporary file cannot be made", true, "rawresults.dat.tmp"},
        {"result name taken by a directory", false, "rawresults.dat"},
    };
    for (const Case& c : cases)
    {
        if (c.staleFile) WriteText(ResultFile(), "rawBenchData=stale");
        std::filesystem::create_directories(folder.Path() / c.blockedDirectory / "inside");

        const Outcome outcome = Run({"start0000"});
        EXPECT_EQ(outcome.exitCode, 1) << c.name;
        EXPECT_THAT(outcome.output,
                    MatchesRegex("(.*\r\n)?error: cannot write [^\r\n]*rawresults.dat: [^\r\n]+\r\n"))
            << c.name;
        // Not exists(), because in the second case a directory of that name is still there.
        EXPECT_FALSE(std::filesystem::is_regular_file(ResultFile())) << c.name;
        // Frees the name again, so the next case meets only its own obstacle.
        std::filesystem::remove_all(folder.Path() / c.blockedDirectory);
    }
}
// An installed engine: its folder is root's, its user another. The result goes to the
// user's state folder, said once; a result that cannot be written anywhere is said
// before anything is measured.
TEST_F(RunEngineProgramTest, AnInstalledEngineWritesItsResultWhereItsUserMay)
{
    // Changing to another user and giving a folder away both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t nobody = 65534;
    namespace fs = std::filesystem;
    // Others may read and enter but not write: the other user can start the program but cannot
    // leave a result beside it.
    const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder.Path(), readable);
    TempFolder home("qrx-engine-home-");
    fs::permissions(home.Path(), readable);
    // Only the user's folder is made and given away. The state folder below it does not exist yet,
    // so the engine has to create the whole path.
    fs::create_directories(home.Path() / "user");
    ASSERT_EQ(::chown((home.Path() / "user").c_str(), nobody, nobody), 0);
    // Stays root's, so the engine cannot make its folders in it.
    fs::create_directories(home.Path() / "root-only");

    // The engine as that user, standard output and error on one pipe.
    const auto runAs = [&](const fs::path& state) -> Outcome
    {
        int pipeFds[2];
        EXPECT_EQ(::pipe(pipeFds), 0);
        const std::string program = (folder.Path() / "TarvosetRunEngine").string();
        // The test's environment (the sanitizers' settings among it), with the user's folders.
        std::vector<std::string> environment = {"XDG_STATE_HOME=" + state.string(),
                                                "HOME=" + (home.Path() / "user").string()};
        // Existing HOME and XDG_ entries are dropped: they would duplicate the two set above or
        // point the engine at other folders.
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string_view text = *entry;
            if (!text.starts_with("HOME=") && !text.starts_with("XDG_")) environment.emplace_back(text);
        }
        // These pointers refer into environment's strings, so that vector must be complete before
        // this and stay unchanged until execve.
        std::vector<const char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(entry.c_str());
        // execve finds the end of the list by this null pointer.
        envp.push_back(nullptr);
        // Strings and arrays are prepared before the fork, leaving the child little more than
        // system calls.
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            ::close(pipeFds[0]);
            ::chdir("/");
            // Groups first, user last: once setuid has given up root, the other two calls would be
            // refused. Code 99 means the change of user failed, 98 that the program could not be
            // started; _exit keeps the child from running the test process's exit handlers.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(99);
            const char* argv[] = {"TarvosetRunEngine", "start0000", nullptr};
            ::execve(program.c_str(), const_cast<char**>(argv), const_cast<char**>(envp.data()));
            ::_exit(98);
        }
        ::close(pipeFds[1]);
        // The parent has closed its write end by now; with it open, the read loop would never see
        // the end of the output.
        Outcome outcome;
        char buffer[4096];
        for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            outcome.output.append(buffer, static_cast<std::size_t>(got));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An engine ended by a signal leaves exitCode empty, which matches neither 0 nor 1.
        if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
        return outcome;
    };

    // The engine adds QRX/RunEngine below the folder named by XDG_STATE_HOME.
    const fs::path result = home.Path() / "user" / "state" / "QRX" / "RunEngine" / "rawresults.dat";
    const Outcome written = runAs(home.Path() / "user" / "state");
    EXPECT_EQ(written.exitCode, 0) << written.output;
    EXPECT_THAT(written.output, HasSubstr("TarvosetRunEngine: the program folder cannot be written; the result "
                                          "file goes to " +
                                          result.string() + "\n"));
    EXPECT_TRUE(DecodeResultFile(ReadText(result)).has_value()) << written.output;
    // The result must be in one place only, with nothing left in the program folder.
    EXPECT_FALSE(fs::exists(ResultFile()));

    // Both places are now closed to the user: the program folder and the state folder.
    const Outcome refused = runAs(home.Path() / "root-only");
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("error: cannot write " + (home.Path() / "root-only").string() +
                                          "/QRX/RunEngine/rawresults.dat: Permission denied\r\n"));
    EXPECT_THAT(refused.output, ::testing::Not(HasSubstr("Checking OS support"))) << "nothing was measured";
}

// The one real GPU run: the statistics program and KALVOR, which renders its scene for
// its 4 s on this machine's renderer (off-screen without a display).
TEST_F(RunEngineProgramTest, FastGpuPhaseRendersThePlaneTest)
{
    if (Display::ListDisplays().displays.empty()) GTEST_SKIP() << "no display to render on";
    // The real programs and their shader files are copied from the build folder, since the engine
    // runs here from its own temporary folder.
    const std::filesystem::path built = std::filesystem::path(RUN_ENGINE_PROGRAM).parent_path();
    for (const char* file : {"QRXGPUStats", "KALVOR", "KALVOR.glsl", "StandInCommon.glsl"})
        std::filesystem::copy_file(built / file, folder.Path() / file);

    // The second flag is the GPU phase, and rfd asks for the fast mode.
    const Outcome outcome = Run({"rfd0100"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_THAT(outcome.output, MatchesRegex("(.*\r\n)?INFO: GPU score on Plane = [0-9.]+ FPS\r\n.*"));
    EXPECT_THAT(outcome.output, HasSubstr("\r\nINFO: Completed GPU benchmarks\r\n"));

    const PropertyTree document = Document();
    EXPECT_EQ(document.get<std::string>("systemInfo.clientCrashed"), "false");
    const PropertyTree& components = document.get_child("components");
    ASSERT_EQ(components.size(), 1u);
    const PropertyTree& gpu = components.front().second;
    EXPECT_EQ(gpu.get<std::string>("componentInfo.familyGroup"), "Graphics Card");
    // The statistics program names the adapter from the display list, the engine from
    // the video-controller row: one name.
    EXPECT_EQ(gpu.get<std::string>("componentInfo.phyModel"),
              gpu.get<std::string>("componentInfo.gpuAdapterName"));
    EXPECT_EQ(gpu.get<std::string>("componentInfo.dispWinOrdinal"), "0");
    // In fast mode the Plane test is the sole benchmark in the component.
    EXPECT_EQ(Keys(gpu.get_child("benchmarks")), std::vector<std::string>{"dx09Plane"});
    // The score depends on the machine, so it only has to be above zero.
    EXPECT_GT(gpu.get<double>("benchmarks.dx09Plane"), 0.0);
    // The renderer's data file must not stay behind in the program folder after the run.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "KALVOR.dat"));
}

// The outer handler, reached in-process through the key wait of "jsondebug", the one
// step after the result file.
class RunEngineMainTest : public EngineLogFixture
{
protected:
    TempFolder folder;
};

// Calls RunEngineMain directly with a replaced key wait, so an exception can be thrown at a chosen
// point and its exit code and error line checked.
TEST_F(RunEngineMainTest, EscapingExceptionsSetTheExitCode)
{
    struct Case
    {
        const char* name;
        // Takes the place of the key wait; whatever it throws has to be caught inside
        // RunEngineMain.
        std::function<void()> pause;
        int exitCode;
        std::string errorLine;
    };
    // A standard exception gives 1 and its own message, another thrown type gives 2 and a fixed
    // line, and a normal return gives 0 with nothing on the error stream.
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("no console"); }, 1, "error: no console\r\n"},
        {"other exception", [] { throw 42; }, 2, "Exception of unknown type!\r\n"},
        {"no exception", [] {}, 0, ""},
    };
    for (const Case& c : cases)
    {
        // A new stream for each case, so the exact comparison sees only that case's error.
        std::ostringstream errors;
        EngineEnvironment environment;
        environment.folder = folder.Path();
        environment.console = &console;
        environment.errors = &errors;
        environment.pause = c.pause;
        // The words are passed without the program name.
        EXPECT_EQ(RunEngineMain({"jsondebug"}, environment), c.exitCode) << c.name;
        EXPECT_EQ(errors.str(), c.errorLine) << c.name;
    }
}
// A benchmark that fails is recorded in the document, but an exception in the engine's own steps
// ends the run with exit code 1 and no document.
TEST_F(RunEngineMainTest, ExceptionInTheDescriptionOrDriveDiscoveryLeavesNoResultFile)
{
    struct Case
    {
        const char* name;
        std::string word;
        // Replaces one source of machine data with a function that throws, which decides the step
        // that fails.
        std::function<void(SystemRoots&)> breakRoots;
        std::string errorLine;
        // A line that must already be on the console, showing that the run got as far as the
        // intended step.
        std::string consoleHolds;
    };
    // The first case fails while the machine is described, with the phases off. The second sets
    // the third flag, so the drive phase asks for a volume's space and fails there.
    const Case cases[] = {
        {"system description", "start0000",
         [](SystemRoots& roots)
         { roots.machine = []() -> std::string { throw std::runtime_error("uname failed"); }; },
         "error: uname failed\r\n", "INFO: Checking OS support\r\n"},
        {"drive discovery", "start0010",
         [](SystemRoots& roots)
         {
             roots.volumeSpace = [](const std::string&) -> std::optional<VolumeSpace>
             { throw std::runtime_error("statvfs failed"); };
         },
         "error: statvfs failed\r\n", "INFO: Starting drive tests\r\n"},
    };
    for (const Case& c : cases)
    {
        // Each round starts with an old result, so the checks at the end also show that an aborted
        // run removes it.
        WriteText(folder.Path() / "rawresults.dat", "rawBenchData=stale");
        // The console stream is shared by the rounds; without clearing it, a line from the first
        // could satisfy the second.
        console.str("");
        std::ostringstream errors;
        EngineEnvironment environment;
        environment.folder = folder.Path();
        environment.console = &console;
        environment.errors = &errors;
        // The fixture's roots must be in place before breakRoots changes one of them; assigned
        // afterwards, they would undo the break.
        environment.roots = FixtureRoots(FixtureFolder("desktop"));
        c.breakRoots(environment.roots);
        EXPECT_EQ(RunEngineMain({c.word}, environment), 1) << c.name;
        EXPECT_EQ(errors.str(), c.errorLine) << c.name;
        EXPECT_THAT(console.str(), HasSubstr(c.consoleHolds)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(folder.Path() / "rawresults.dat")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(folder.Path() / "rawresults.dat.tmp")) << c.name;
    }
}
} // namespace
