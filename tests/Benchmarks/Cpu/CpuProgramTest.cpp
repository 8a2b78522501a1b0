/*
 * Starts the built QRXCPUBench program, writes a request to its standard input, and checks its
 * exit code and output lines. One test follows a fast run through to the final JSON reply, the
 * other checks that unusable requests end at once with an error.
 */
#include "tests/Benchmarks/BenchTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::Contains;
using ::testing::StartsWith;

// The built program, started as the run engine starts it: a request without a
// line end on standard input, lines ending in CR LF back, the reply last.
TEST(QRXCPUBench, FastRunOverPipes)
{
    const ProgramRun run = RunBenchProgram("QRXCPUBench", {}, R"({"CPU_RUNFAST_DEV":true})");
    EXPECT_EQ(run.exitCode, 0);
    const auto lines = CrLfLines(run.output);
    for (const auto& line : lines)
    {
        // Each line must carry one of the four one-letter prefixes, so stray output from the
        // program fails here.
        EXPECT_THAT(line, ::testing::MatchesRegex("(B|C|S|R): .*")) << line;
        EXPECT_THAT(line, ::testing::Not(::testing::EndsWith(">"))) << "a line without CR LF";
    }
    EXPECT_THAT(lines, Contains("S: WARN: CPU_RUNFAST_DEV mode"));
    EXPECT_THAT(lines, Contains(StartsWith("C: INFO: CPU latency: ")));
    ASSERT_FALSE(lines.empty());
    // The order at the end matters: the exit message comes second to last, and the reply is the
    // very last line.
    EXPECT_EQ(lines[lines.size() - 2], "B: INFO: Exiting CPU benchmarks");
    ASSERT_THAT(lines.back(), StartsWith("R: {"));

    const nlohmann::json reply = LastReply(lines);
    EXPECT_EQ(EntryKeys(reply["benchmarks"]),
              (std::vector<std::string>{"1CoreIntCPUBench", "1CoreFloatCPUBench", "1CoreMixedCPUBench",
                                        "2CoreIntCPUBench", "2CoreFloatCPUBench", "2CoreMixedCPUBench",
                                        "Latency128MB"}));
    for (const auto& entry : reply["benchmarks"])
        EXPECT_TRUE(entry.begin().value().is_number()) << entry;
    // Doubling from 1KB to 256MB takes 18 steps, which makes 19 entries. Their values are strings,
    // unlike the numbers in "benchmarks".
    ASSERT_EQ(reply["stateData"].size(), 19u);
    EXPECT_EQ(EntryKeys(reply["stateData"]).front(), "1KB");
    EXPECT_EQ(EntryKeys(reply["stateData"]).back(), "256MB");
    for (const auto& entry : reply["stateData"])
        EXPECT_TRUE(entry.begin().value().is_string()) << entry;
    // Present only where the processor performance can be read.
    if (reply.contains("componentInfo"))
        EXPECT_TRUE(reply["componentInfo"][0]["maxCPUFreqPerc"].is_number());
    else
        EXPECT_THAT(lines, Contains("B: INFO: Unable to detect maximum CPU Frequency"));
}

TEST(QRXCPUBench, RefusedRequests)
{
    struct Case
    {
        std::string input;
        std::string firstLine;
    };
    // Empty input fails as a request; the other two are valid JSON but don't ask for a CPU run.
    const Case cases[] = {
        {"", "B: ERROR Unexpected "},
        {"{}", "S: ERROR: Invalid CPU benchmark requested"},
        {R"({"RAM_RUNFAST_DEV":true})", "S: ERROR: Invalid CPU benchmark requested"},
    };
    for (const auto& c : cases)
    {
        const ProgramRun run = RunBenchProgram("QRXCPUBench", {}, c.input);
        EXPECT_EQ(run.exitCode, 1) << c.input;
        const auto lines = CrLfLines(run.output);
        // A refusal prints its error and nothing else, so there is no "R: " line to wait for.
        ASSERT_EQ(lines.size(), 1u) << run.output;
        EXPECT_THAT(lines[0], StartsWith(c.firstLine));
    }
}
