// The shell session against a real /bin/sh: the marker protocol (split markers, late
// output, overflow), the failures (time-out, a shell that ends), the queue's
// duplicates, and the real script table on this machine.
#include "Core/EventTrail.h"
#include "Flow/PowerShellSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// Collects results until there are enough or the limit is over, and returns what it has. Fewer
// results than asked for therefore mean a time-out, which the caller must check before using an
// index. The steady clock keeps the limit free of changes to the system time.
std::vector<PsResult> WaitForResults(PowerShellSession& session, std::size_t count,
                                     std::chrono::milliseconds limit = 20000ms)
{
    std::vector<PsResult> all;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (all.size() < count && std::chrono::steady_clock::now() < end)
    {
        for (PsResult& r : session.TakeResults())
            all.push_back(std::move(r));
        std::this_thread::sleep_for(5ms);
    }
    return all;
}

PsSessionOptions WithScripts(std::vector<PsScript> scripts)
{
    PsSessionOptions options;
    options.scripts = std::move(scripts);
    return options;
}
} // namespace

TEST(MarkerReaderTest, FindsTheMarkerAcrossReadsAndDropsWhatFollows)
{
    const std::string marker(PsEndMarker);
    struct Case
    {
        std::vector<std::string> chunks;
        std::optional<std::string> text; // nothing: still waiting
    };
    // The text is trimmed at its end only, so leading spaces and line breaks stay. A marker with
    // nothing before it is a complete, empty result, while a marker that has only begun gives no
    // result yet.
    const std::vector<Case> cases = {
        {{"  [1,2]\n" + marker + "\n"}, "  [1,2]"},
        {{"abc", marker.substr(0, 5), marker.substr(5) + "tail"}, "abc"},
        {{marker.substr(0, 27), marker.substr(27)}, ""},
        {{"x", marker.substr(0, 10)}, std::nullopt},
        {{"\r\n{\"a\":1} \t\r\n" + marker}, "\r\n{\"a\":1}"},
    };
    for (const Case& c : cases)
    {
        MarkerReader reader;
        std::optional<PsResult> result;
        // Feeding stops at the first result, as the reader has then done its work for this script.
        for (const std::string& chunk : c.chunks)
            if (!result) result = reader.Feed(chunk);
        ASSERT_EQ(result.has_value(), c.text.has_value()) << c.chunks[0];
        if (c.text)
        {
            EXPECT_FALSE(result->isError);
            EXPECT_EQ(result->text, *c.text);
        }
    }
}

TEST(MarkerReaderTest, OutputBeyondTheLimitIsAnOverflow)
{
    MarkerReader reader(100);
    EXPECT_FALSE(reader.Feed(std::string(60, 'a')));
    // 60 + 41 = 101 characters pass the limit of 100 with no marker among them, so the reader
    // gives up with an error instead of waiting on.
    const std::optional<PsResult> result = reader.Feed(std::string(41, 'b'));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isError);
    EXPECT_EQ(result->text, "ovr");
}

TEST(PowerShellSessionTest, RunsScriptsInOrderAndMarkerSplitByThePipe)
{
    // The second script prints half of a marker, waits, and lets the session's own
    // marker complete a later read.
    PowerShellSession session(WithScripts({{"A", "printf ' one \\n'"},
                                           {"B", "printf 'two<YXH_QJDPII'; sleep 0.2; printf '_x\\n'"}}));
    EXPECT_TRUE(session.Submit(0));
    EXPECT_TRUE(session.Submit(1));
    const std::vector<PsResult> results = WaitForResults(session, 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].id, 0);
    EXPECT_EQ(results[0].text, " one");
    EXPECT_EQ(results[1].id, 1);
    // The half marker belongs to the script's own output, so it must come back whole. A reader
    // that took the beginning for the marker would return just "two".
    EXPECT_EQ(results[1].text, "two<YXH_QJDPII_x");
    EXPECT_FALSE(results[1].isError);
}

TEST(PowerShellSessionTest, AQueuedOrRunningScriptIsQueuedOnce)
{
    PowerShellSession session(WithScripts({{"S", "sleep 0.3; echo s"}, {"T", "echo t"}}));
    EXPECT_TRUE(session.Submit(0));
    // A script counts as pending from the moment it is submitted, whether it runs or waits. That
    // is why the second submission is refused even though its turn may have come already.
    EXPECT_TRUE(session.IsPending(0));
    EXPECT_FALSE(session.Submit(0));
    EXPECT_TRUE(session.Submit(1));
    EXPECT_FALSE(session.Submit(1));
    const std::vector<PsResult> results = WaitForResults(session, 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(session.IsPending(0));
    // After its result it may run again.
    EXPECT_TRUE(session.Submit(0));
    EXPECT_EQ(WaitForResults(session, 1).size(), 1u);
}

TEST(PowerShellSessionTest, ATimeOutEndsTheWorkerSoLateOutputIsNeverAResult)
{
    PowerShellSession session(WithScripts({{"SLOW", "sleep 0.5; echo late"}, {"NEXT", "echo next"}}));
    // The script needs 500 ms and is given 100, so it fails with "tim" while the shell is still
    // asleep.
    session.Submit(0, 100);
    session.Submit(1);
    // Two results are asked for although one is expected, so the wait uses its full 2 seconds.
    // That is long enough for a late "late", or a result of the second script, to show up if the
    // worker were still running.
    const std::vector<PsResult> results = WaitForResults(session, 2, 2000ms);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].isError);
    EXPECT_EQ(results[0].text, "tim");
    // The owner ends the session on the error: the late "late" is never read.
    ShellSession = std::make_unique<PowerShellSession>(WithScripts({{"SLOW", "sleep 5"}}));
    ReportPsFatal("SLOW_Collect_tim");
    EXPECT_EQ(ShellSession, nullptr);
    EXPECT_NE(EventTrail::Take().find("EPS_F_SLOW_Collect_tim"), std::string::npos);
}

TEST(PowerShellSessionTest, AShellThatEndsGivesExiThenNru)
{
    PowerShellSession exits(WithScripts({{"EXIT", "exit 3"}, {"AFTER", "echo after"}}));
    // `exit` outside a subshell ends the shell itself.
    exits.Submit(0);
    std::vector<PsResult> results = WaitForResults(exits, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "exi");
    EXPECT_TRUE(results[0].isError);

    PowerShellSession killed(WithScripts({{"WAIT", "echo w"}}));
    ::kill(killed.ShellId(), SIGKILL);
    // The pause lets the killed shell end before the script is submitted. The session then finds
    // no running shell and reports "nru", not the "exi" of a shell that ends during a script.
    std::this_thread::sleep_for(100ms);
    killed.Submit(0);
    results = WaitForResults(killed, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "nru");
}

TEST(PowerShellSessionTest, OverflowingOutputIsReported)
{
    // The command turns 5000 zero bytes into letters, which passes the limit of 4096 set below.
    // The doubled backslashes leave \0 for tr to read.
    PsSessionOptions options = WithScripts({{"BIG", "head -c 5000 /dev/zero | tr '\\0' a"}});
    options.outputLimit = 4096;
    PowerShellSession session(options);
    session.Submit(0);
    const std::vector<PsResult> results = WaitForResults(session, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, "ovr");
}

TEST(PowerShellSessionTest, DestroyingWhileAScriptRunsEndsTheShellQuickly)
{
    const auto start = std::chrono::steady_clock::now();
    {
        PowerShellSession session(WithScripts({{"LONG", "sleep 10"}}));
        session.Submit(0);
        // The pause gives the script time to start, so the end of the block destroys a session
        // that is busy. The bound of 3 seconds is far below the 10 of the sleep, so waiting for
        // the script would fail the test.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PowerShellSessionTest, TheRealTableReadsThisMachine)
{
    // With no options given the session uses its own script table, so the results depend on the
    // machine and only their shape is checked.
    PowerShellSession session;
    session.Submit(ScriptDrives);
    session.Submit(ScriptSystem);
    session.Submit(ScriptMemoryModules);
    const std::vector<PsResult> results = WaitForResults(session, 3);
    ASSERT_EQ(results.size(), 3u);
    for (const PsResult& r : results)
    {
        ASSERT_FALSE(r.isError) << ScriptName(r.id) << " " << r.text;
        const auto document = nlohmann::ordered_json::parse(r.text);
        if (r.id == ScriptDrives)
        {
            ASSERT_TRUE(document.is_array());
            for (const auto& disk : document)
            {
                EXPECT_TRUE(disk["Model"].is_string());
                EXPECT_TRUE(disk["Volumes"].is_array());
            }
        }
        if (r.id == ScriptSystem)
        {
            EXPECT_TRUE(document["Kernel"].is_string());
        }
        // Memory modules: an array, or the script's error object where the firmware
        // table is not readable (a virtual machine, no root).
        if (r.id == ScriptMemoryModules)
        {
            EXPECT_TRUE(document.is_array() || document.contains("ps_script_err_alpha")) << r.text;
        }
    }
    EXPECT_EQ(ScriptName(ScriptSpin), "SPIN");
    // An id that names no script gives an empty name.
    EXPECT_EQ(ScriptName(7), "");
}

TEST(PowerShellSessionTest, ScriptErrorsEmptyTheDocument)
{
    auto error = nlohmann::ordered_json::parse(R"({"ps_script_err_alpha":"Cim_x"})");
    // The check answers true and also empties the document, so its data cannot be used by mistake
    // afterwards. A document without the error key is left as it was.
    EXPECT_TRUE(CheckScriptError(error, "MM"));
    EXPECT_TRUE(error.empty());
    auto fine = nlohmann::ordered_json::parse(R"([{"Model":"X"}])");
    EXPECT_FALSE(CheckScriptError(fine, "DD"));
    EXPECT_EQ(fine.size(), 1u);
    EXPECT_NE(EventTrail::Take().find("EPS_S_MM_Cim_x"), std::string::npos);
    EXPECT_EQ(TrimRight(" a \t\r\n"), " a");
    EXPECT_EQ(TrimRight(" \n"), "");
}
