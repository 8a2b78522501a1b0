/*
 * Exercises ReadBenchOutput on byte streams held in memory and RunBenchProcess on child processes,
 * and compares the returned reply, the console text and the engine log. The stream tests pass a
 * source that serves chosen pieces, which puts the read boundaries under their control; the
 * process tests install a small child in the fixture's temporary folder and look at what it
 * received or left behind. Log and console keep growing within a test, so the tables clear what
 * they compare before each case.
 */
#include "EngineTestSupport.h"

#include "Core/BenchProtocol.h"
#include "Platform/Process.h"
#include "RunEngine/BenchRunner.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <thread>

using namespace EngineTest;

namespace
{
// Two fallbacks take the place of a child's reply: the first when the output ends or quits before
// an "R: " line, the second when the program does not start or its request cannot be written.
const std::string NoResults(BenchProtocol::NoResultsReply);
const std::string LaunchFailed(BenchProtocol::LaunchFailedReply);

// Hands out the given pieces one per read, then the end of the output (or an error).
BenchOutputSource Pieces(std::vector<std::string> pieces, int endError = 0)
{
    // The lambda's call operator is const, so the read position has to live behind a pointer;
    // copies of the source then share one position instead of each starting over.
    auto remaining = std::make_shared<std::vector<std::string>>(std::move(pieces));
    auto next = std::make_shared<std::size_t>(0);
    return [remaining, next, endError](char* buffer, std::size_t size) -> long
    {
        if (*next == remaining->size())
        {
            if (endError == 0) return 0;
            errno = endError;
            return -1;
        }
        const std::string& piece = (*remaining)[(*next)++];
        EXPECT_LE(piece.size(), size);
        std::copy(piece.begin(), piece.end(), buffer);
        return static_cast<long>(piece.size());
    };
}

class BenchRunnerTest : public EngineLogFixture
{
protected:
    TempFolder folder;
};

TEST_F(BenchRunnerTest, LineProtocol)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> pieces;
        std::string reply;
        std::string console;
        std::vector<std::string> log;
    };
    // A line ends at "\n", the character before it is dropped as the "\r", and the first three
    // characters choose the channel. "B: " reaches console and log, "C: " the console, "S: " the
    // log. The split case joins to "B: INFO: joined\r\nR: {}\r\n". In the LF-only case the dropped
    // character is the "c" of "abc". "\r\n\n" makes two empty lines, hence two unknown messages.
    // Control characters inside a line come out as octal text, so byte 0x1b shows as "\033".
    const Case cases[] = {
        {"both channel and reply", {"B: INFO: x\r\nR: {}\r\n"}, "{}", "INFO: x\r\n", {"B INFO: x"}},
        {"console and log channels", {"C: shown\r\nS: logged\r\nR: {}\r\n"}, "{}", "shown\r\n", {"S logged"}},
        {"the last reply counts", {"R: {\"a\":1}\r\nR: {\"a\":2}\r\n"}, "{\"a\":2}", "", {}},
        {"quit stops at once", {"R: {\"a\":1}\r\nQ: \r\nR: {\"a\":2}\r\nB: late\r\n"}, "{\"a\":1}", "", {}},
        {"quit before any reply", {"Q: \r\nR: {}\r\n"}, NoResults, "", {}},
        {"no reply line", {"B: only progress\r\n"}, NoResults, "only progress\r\n", {"B only progress"}},
        {"line split across reads",
         {"B: INF", "O: joined\r", "\nR: {}\r\n"},
         "{}",
         "INFO: joined\r\n",
         {"B INFO: joined"}},
        {"unterminated last piece is dropped", {"R: {}\r\nR: {\"late\":1}"}, "{}", "", {}},
        {"empty console line", {"C: \r\n"}, NoResults, "\r\n", {}},
        {"prefix without its blank is unknown",
         {"C:\r\n"},
         NoResults,
         "",
         {"S ERROR UNKNOWN CLIENT MESSAGE TYPE: C:"}},
        {"LF-only line loses its last character",
         {"B: INFO: abc\n"},
         NoResults,
         "INFO: ab\r\n",
         {"B INFO: ab"}},
        {"empty lines are unknown",
         {"\r\n\n"},
         NoResults,
         "",
         {"S ERROR UNKNOWN CLIENT MESSAGE TYPE: ", "S ERROR UNKNOWN CLIENT MESSAGE TYPE: "}},
        {"a carriage return inside a line starts no line of its own",
         {"B: a\rR: {}\r\nC: \x1b[2J\r\n"},
         NoResults,
         "a\\015R: {}\r\n\\033[2J\r\n",
         {"B a\\015R: {}"}},
        {"lower-case prefix is unknown",
         {"r: {}\r\n"},
         NoResults,
         "",
         {"S ERROR UNKNOWN CLIENT MESSAGE TYPE: r: {}"}},
    };
    for (const Case& c : cases)
    {
        ResetEngineLog();
        console.str("");
        EXPECT_EQ(ReadBenchOutput(Pieces(c.pieces)), c.reply) << c.name;
        EXPECT_EQ(console.str(), c.console) << c.name;
        EXPECT_EQ(LoggedMessages(), c.log) << c.name;
    }
}

TEST_F(BenchRunnerTest, OverlongLineIsAMalformedReply)
{
    struct Case
    {
        const char* name;
        std::string head; // before the endless line
        char fill;        // what the endless line is made of
    };
    const Case cases[] = {
        {"no line end at all", "", 'x'},
        {"after a reply", "R: {\"a\":1}\r\nB: INFO: x\r\n", 'x'},
        {"an endless reply line", "R: {\"a\":\"", 'y'},
    };
    for (const Case& c : cases)
    {
        ResetEngineLog();
        console.str("");
        // A child that never ends its line: the reader must give up near 1 MiB.
        std::size_t served = 0;
        const BenchOutputSource endless = [&](char* buffer, std::size_t size) -> long
        {
            // Ends the stream after about 4 MiB, so a reader without a limit would fail the checks
            // below instead of looping for good.
            if (served > 4 * BenchProtocol::MaxLineBytes) return 0;
            std::string block = served == 0 ? c.head : std::string();
            // Resizing pads the head with the fill character up to the full read size; on later
            // calls the block is fill alone, so no line end ever follows the head.
            block.resize(size, c.fill);
            std::copy(block.begin(), block.end(), buffer);
            served += size;
            return static_cast<long>(size);
        };
        EXPECT_EQ(ReadBenchOutput(endless), BenchProtocol::MalformedReply) << c.name;
        EXPECT_LE(served, BenchProtocol::MaxLineBytes + 2 * 4096) << c.name;
        std::vector<std::string> log = LoggedMessages();
        ASSERT_FALSE(log.empty()) << c.name;
        EXPECT_EQ(log.back(), "B ERROR: malformed reply: a line longer than 1048576 bytes") << c.name;
    }
    // A line of exactly the limit still counts.
    ResetEngineLog();
    std::vector<std::string> pieces;
    // The opening takes 4 bytes, the z's MaxLineBytes - 6 and the end 3, which gives MaxLineBytes
    // + 1 with the "\n" and exactly MaxLineBytes without it. Taking off "R: " and "\r\n" leaves a
    // reply of MaxLineBytes - 4.
    std::string line = "R: \"" + std::string(BenchProtocol::MaxLineBytes - 6, 'z') + "\"\r\n";
    ASSERT_EQ(line.size(), BenchProtocol::MaxLineBytes + 1);
    for (std::size_t at = 0; at < line.size(); at += 4096)
        pieces.push_back(line.substr(at, 4096));
    EXPECT_EQ(ReadBenchOutput(Pieces(pieces)).size(), BenchProtocol::MaxLineBytes - 4);
}

TEST_F(BenchRunnerTest, ChildrenLeftRunningAreReaped)
{
    // After "Q: ", and after its output ended, a child still runs; once it ends it
    // must not stay a zombie of the engine.
    const std::vector<std::vector<std::string>> scenarios = {{"pid", "out Q: ", "sleep 300"},
                                                             {"pid", "closeout", "sleep 1500"}};
    for (const auto& scenario : scenarios)
    {
        const auto program = InstallChild(folder.Path(), "QRXRAMBench", scenario);
        const std::string pid = RunBenchProcess(program, "{}");
        ASSERT_FALSE(pid.empty());
        // Linux keeps the /proc entry of an ended process until its parent has waited for it, so
        // the entry's disappearance proves the reaping. The loop polls at most 200 times at 50 ms,
        // 10 seconds in all.
        const std::filesystem::path entry = "/proc/" + pid;
        // Waits for the child's end, not for a speed: it ends after its sleep.
        for (int i = 0; i < 200 && std::filesystem::exists(entry); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(std::filesystem::exists(entry)) << "child " << pid << " left unreaped";
    }
}

TEST_F(BenchRunnerTest, AChildThatStopsReadingItsRequestIsStoppedAndReaped)
{
    // The child closes its input and keeps running; the request does not fit into the
    // pipe, so its writing fails.
    const std::filesystem::path program = folder.Path() / "QRXCPUBench";
    // The last exec replaces the shell with sleep under the same process id, so the id written at
    // the start still names the running child.
    WriteText(program, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec 0<&-\nexec sleep 30\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    EXPECT_EQ(RunBenchProcess(program, std::string(1 << 20, ' ')), LaunchFailed);
    EXPECT_THAT(LoggedMessages(),
                ::testing::ElementsAre(::testing::StartsWith("B ERROR: Dispatch command failed: ")));
    const std::string pid = ReadText(program.string() + ".pid");
    ASSERT_FALSE(pid.empty());
    // No waiting here: the child would sleep for 30 seconds, so its entry can be gone by now only
    // if the child was stopped and reaped before the call returned. The id is cut at the newline
    // that echo added.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n'))))
        << "child " << pid << " left running or unreaped";
}

TEST_F(BenchRunnerTest, ReadErrorIsReportedAndKeepsTheReplySoFar)
{
    EXPECT_EQ(ReadBenchOutput(Pieces({"R: {\"a\":1}\r\n"}, EIO)), "{\"a\":1}");
    EXPECT_EQ(LoggedMessages(),
              (std::vector<std::string>{"B ERROR: failed to read results: windows error code(5)"}));
}

TEST_F(BenchRunnerTest, ChildGetsItsRequestAndItsLinesAreRelayed)
{
    // "out" sends a whole line and "raw" only the bytes given, with pauses that push the parts
    // into separate reads. Joined they give "B: INFO: split" and "R: {"v":1}", so a progress line
    // and a reply are both cut in the middle.
    const auto program =
        InstallChild(folder.Path(), "QRXCPUBench",
                     {"out C: Starting", "raw B: INFO: spl", "sleep 50", "raw it\\r\\nR: {\"v\"", "sleep 50",
                      "raw :1}\\r\\n", "fill 5000", "out tail"});
    EXPECT_EQ(RunBenchProcess(program, "{\"CPU_RUNFAST_DEV\":true}"), "{\"v\":1}");
    EXPECT_EQ(RequestSeenBy(program), "{\"CPU_RUNFAST_DEV\":true}");
    EXPECT_EQ(console.str(), "Starting\r\nINFO: split\r\n");
    // The 5000 letters span two reads and still make one unknown line.
    EXPECT_EQ(LoggedMessages(),
              (std::vector<std::string>{"B INFO: split", "S ERROR UNKNOWN CLIENT MESSAGE TYPE: " +
                                                             std::string(5000, 'x') + "tail"}));
}

TEST_F(BenchRunnerTest, ExitOfTheChildIsOnlyLogged)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> scenario;
        std::string reply;
        std::string logged; // prefix of the one expected log line, "" for none
    };
    // The exit status changes the log but not the reply. 134 is 128 + 6, the shell-style number
    // for a child ended by SIGABRT. The expected texts stop short of the last error code, since
    // only the beginning of the line is compared.
    const Case cases[] = {
        {"clean exit", {"out R: {}"}, "{}", ""},
        {"exit code after the reply",
         {"out R: {}", "exit 66"},
         "{}",
         "S ERROR: QRXRAMBench Abnormal child exit code: (66) Last error: windows error code("},
        {"crash without a reply",
         {"out S: working", "abort"},
         NoResults,
         "S ERROR: QRXRAMBench Abnormal child exit code: (134) Last error: "},
        {"output closed while still running",
         {"out R: {}", "closeout", "sleep 3000"},
         "{}",
         "S INFO: QRXRAMBench Still running"},
    };
    for (const Case& c : cases)
    {
        ResetEngineLog();
        const auto program = InstallChild(folder.Path(), "QRXRAMBench", c.scenario);
        EXPECT_EQ(RunBenchProcess(program, "{}"), c.reply) << c.name;
        std::vector<std::string> log = LoggedMessages();
        // The crash case's child logs this line itself; if it stayed, the count of one below would
        // not hold.
        std::erase(log, "S working");
        if (c.logged.empty())
        {
            // GoogleTest evaluates the streamed message only when the check fails, so log.front()
            // is not reached with an empty log.
            EXPECT_TRUE(log.empty()) << c.name << ": " << log.front();
        }
        else
        {
            ASSERT_EQ(log.size(), 1u) << c.name;
            EXPECT_EQ(log[0].substr(0, c.logged.size()), c.logged) << c.name;
        }
    }
}

TEST_F(BenchRunnerTest, MissingProgramGivesTheLaunchDefault)
{
    EXPECT_EQ(RunBenchProcess(folder.Path() / "QRXNoSuchBench", "{}"), LaunchFailed);
    EXPECT_EQ(LoggedMessages(),
              (std::vector<std::string>{"B ERROR: CreateProcess failed: windows error code(2)"}));
    EXPECT_EQ(console.str(), "ERROR: CreateProcess failed: windows error code(2)\r\n");
}

TEST_F(BenchRunnerTest, ChildRunsInTheEngineFolder)
{
    const auto program = InstallChild(folder.Path(), "QRXCPUBench", {"cwd"});
    // The system reports a working folder with symbolic links resolved, so the expected path has
    // to be canonical as well.
    EXPECT_EQ(RunBenchProcess(program, "{}"), std::filesystem::canonical(folder.Path()).string());
}

std::set<std::string> FdsSeenByAnOrdinaryChild()
{
    // popen starts its child without closing any fd: it shows what a program started
    // by any other code of the process inherits.
    std::set<std::string> fds;
    FILE* listing = ::popen("ls /proc/self/fd", "r");
    if (listing == nullptr) return fds;
    char name[64];
    while (std::fscanf(listing, "%63s", name) == 1)
        fds.insert(name);
    ::pclose(listing);
    return fds;
}

TEST_F(BenchRunnerTest, PipesOfOneChildLeakIntoNoOtherChild)
{
    const auto waiting = InstallChild(folder.Path(), "QRXDriveBench", {"out R: {}"});
    const auto lister = InstallChild(folder.Path(), "QRXCPUBench", {"fds"});

    const std::set<std::string> before = FdsSeenByAnOrdinaryChild();
    // The first child waits for the end of its input while the others start.
    Platform::ChildProcess first;
    ASSERT_EQ(first.Start(waiting, {"QRXDriveBench"}, folder.Path()), Platform::StartResult::Started);
    for (const int fd : {first.InputHandle(), first.OutputHandle()})
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;

    EXPECT_EQ(RunBenchProcess(lister, "{}"), "[]");
    // The first child's pipes are still open in this process, so an inheritable end would add a
    // number to the set.
    EXPECT_EQ(FdsSeenByAnOrdinaryChild(), before);

    // The child sees the end of its input only once every copy of the write end is closed; a copy
    // leaked into another live process would leave the read loop below waiting.
    ASSERT_TRUE(first.CloseInput());
    std::string output;
    char buffer[256];
    for (long got; (got = first.ReadOutput(buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(output, "R: {}\r\n");
    EXPECT_EQ(first.WaitForExit(std::chrono::seconds(10)), 0);
}
} // namespace
