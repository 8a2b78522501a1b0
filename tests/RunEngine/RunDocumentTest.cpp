/*
 * Follows a run's result from memory to disk and back. CompleteRunDocument adds duration, crash
 * flag, states, components and log lines to the run's document, SerialiseRunDocument turns that
 * into JSON text, and WriteResultFile stores the text encoded. DecodeResultFile and
 * ReadableRunDocument go the other way. Log lines reach the document through the shared engine log
 * that WriteEngineLog fills, not through RunState, so tests comparing the whole text depend on
 * starting with an empty log.
 */
#include "EngineTestSupport.h"

#include "Core/ResultFile.h"
#include "RunEngine/RunDocument.h"

#include <thread>

using namespace EngineTest;

namespace
{
class RunDocumentTest : public EngineLogFixture
{
protected:
    TempFolder folder;
};

// Pins the exact text: keys stay in insertion order, and even the duration and the crash flag are
// written as strings. Without components the node has no children, and a property tree writes such
// a node as "" and not as [].
TEST_F(RunDocumentTest, DocumentWithoutComponents)
{
    RunState run;
    run.document.put("systemInfo.osName", std::string("Name \"quoted\" a/b\ttab \x01 \x80\xff"));
    run.document.put("systemInfo.qrxVersion", std::string("3.04"));
    // The number column is padded to six characters: 797 is followed by three spaces and 12 by
    // four, so the texts line up.
    WriteEngineLog("B", 797, "INFO: Waiting for secondary benchmarks");
    WriteEngineLog("S", 12, "path C:/x");

    CompleteRunDocument(run, "59");
    EXPECT_EQ(SerialiseRunDocument(run.document),
              "{\n"
              "    \"systemInfo\": {\n"
              "        \"osName\": \"Name \\\"quoted\\\" a\\/b\\ttab \\u0001 \x80\xff\",\n"
              "        \"qrxVersion\": \"3.04\",\n"
              "        \"userRunDurationSecs\": \"59\",\n"
              "        \"clientCrashed\": \"false\"\n"
              "    },\n"
              "    \"components\": \"\",\n"
              "    \"logs\": [\n"
              "        \"B 797   0    INFO: Waiting for secondary benchmarks\",\n"
              "        \"S 12    0    path C:\\/x\"\n"
              "    ]\n"
              "}\n");
}

TEST_F(RunDocumentTest, StatesComeBeforeComponents)
{
    RunState run;
    // A crash flag set before completion must survive it; the completed document then says "true".
    run.clientCrashed = true;
    run.document.put("systemInfo.qrxVersion", std::string("3.04"));
    PropertyTree state;
    state.put("stateInfo.stateType", std::string("latency"));
    // The empty key makes the entry an array element: the JSON writer prints a node whose children
    // all have empty keys as [...].
    run.systemStates.push_back({"", state});
    PropertyTree component;
    component.put("componentInfo.note", std::string("\"x\""));
    run.components.push_back({"", component});

    // systemStates appears because a state was pushed, and stands before components. In the test
    // above, with no states, the key is absent altogether.
    CompleteRunDocument(run, "0");
    EXPECT_EQ(SerialiseRunDocument(run.document), "{\n"
                                                  "    \"systemInfo\": {\n"
                                                  "        \"qrxVersion\": \"3.04\",\n"
                                                  "        \"userRunDurationSecs\": \"0\",\n"
                                                  "        \"clientCrashed\": \"true\"\n"
                                                  "    },\n"
                                                  "    \"systemStates\": [\n"
                                                  "        {\n"
                                                  "            \"stateInfo\": {\n"
                                                  "                \"stateType\": \"latency\"\n"
                                                  "            }\n"
                                                  "        }\n"
                                                  "    ],\n"
                                                  "    \"components\": [\n"
                                                  "        {\n"
                                                  "            \"componentInfo\": {\n"
                                                  "                \"note\": \"\\\"x\\\"\"\n"
                                                  "            }\n"
                                                  "        }\n"
                                                  "    ],\n"
                                                  "    \"logs\": \"\"\n"
                                                  "}\n");
}

TEST_F(RunDocumentTest, LogIsCopiedWholeWhileJobsStillLog)
{
    // Atomic because the job thread sets it while the loop below reads it.
    std::atomic<bool> done{false};
    std::thread job(
        [&done]
        {
            for (int i = 0; i < 3000; ++i)
                WriteEngineLog("S", 851, "INFO: Collecting sustained write bench results for C:");
            done = true;
        });
    // Copies at least once, even if the job has already finished. The number of lines is not
    // compared, as it depends on timing; an empty log gives a node without children.
    do
    {
        RunState run;
        CompleteRunDocument(run, "0");
        const PropertyTree& logs = run.document.get_child("logs");
        for (const auto& [key, line] : logs)
            ASSERT_EQ(line.data(), "S 851   0    INFO: Collecting sustained write bench results for C:");
    } while (!done);
    job.join();
}

TEST_F(RunDocumentTest, NodeWithDataAndChildrenIsRefused)
{
    PropertyTree document;
    document.put("components.a", std::string("1"));
    // Puts a child under a node that already holds "1". A property tree allows this, but a JSON
    // value is either a string or an object, so serialising must throw.
    document.put("components.a.b", std::string("2"));
    try
    {
        SerialiseRunDocument(document);
        FAIL() << "no error";
    }
    catch (const std::exception& error)
    {
        EXPECT_THAT(error.what(),
                    ::testing::HasSubstr("ptree contains data that cannot be represented in JSON format"));
    }
}

TEST_F(RunDocumentTest, DurationIsWholeSecondsAcrossTheClockWrap)
{
    // 60900 - 1000 = 59900 ms, cut down to 59 s and not rounded to 60.
    EXPECT_EQ(RunDurationSeconds(1000, 60900), 59u);
    // 0xFFFFFC18 is 2^32 - 1000. The unsigned 32-bit difference is 58900 + 1000 = 59900 ms, again
    // 59 s; a wider or signed subtraction would break this.
    EXPECT_EQ(RunDurationSeconds(0xFFFFFC18u, 58900), 59u); // started 1 s before the wrap
    EXPECT_EQ(RunDurationSeconds(5, 5), 0u);
}

TEST_F(RunDocumentTest, ResultFileDecodesToTheDocument)
{
    const std::string document = "{\n    \"logs\": \"\"\n}\n";
    // An older result is already in place, so the write has to replace it, not append or fail.
    WriteText(folder.Path() / "rawresults.dat", "rawBenchData=old");
    WriteResultFile(folder.Path(), document);
    const std::string file = ReadText(folder.Path() / "rawresults.dat");
    EXPECT_EQ(file.substr(0, 13), "rawBenchData=");
    EXPECT_EQ(file.find('\n'), std::string::npos);
    EXPECT_EQ(DecodeResultFile(file), document);
    // Damaged input gives nullopt, not an exception; ReadableRunDocument is the one that throws
    // with a reason.
    EXPECT_EQ(DecodeResultFile(file.substr(13)), std::nullopt);                 // no prefix
    EXPECT_EQ(DecodeResultFile(file.substr(0, file.size() - 6)), std::nullopt); // cut short
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "rawresults.dat.tmp"));
}

TEST_F(RunDocumentTest, ReadableDocumentOrWhatIsWrong)
{
    // Unlike the stored text, the readable form is indented by two spaces and keeps numbers and
    // booleans unquoted.
    EXPECT_EQ(ReadableRunDocument(EncodeResultFile(R"({"b":1,"a":[true]})")),
              "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}\n"); // key order kept
    const std::string good = EncodeResultFile("{}");
    // One input for each stage of reading, in order: prefix, unpacking, JSON parsing. The message
    // must tell which stage failed.
    const std::pair<std::string, const char*> bad[] = {
        {"", "does not start"},
        {good.substr(13), "does not start"},
        {good.substr(0, good.size() - 3), "does not unpack"},
        {EncodeResultFile("{\"a\":"), "not JSON"},
    };
    for (const auto& [content, message] : bad)
    {
        try
        {
            ReadableRunDocument(content);
            // Records the failure without leaving the loop, so the remaining inputs are still
            // tried.
            ADD_FAILURE() << "accepted: " << content;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST_F(RunDocumentTest, FailedWriteLeavesNoFileAndThrows)
{
    const std::filesystem::path target = folder.Path() / "rawresults.dat";
    const std::filesystem::path temporary = folder.Path() / "rawresults.dat.tmp";
    struct Case
    {
        const char* name;
        std::filesystem::path blockedDirectory; // a non-empty directory where a file must go
    };
    for (const Case& c : {Case{"result name taken by a directory", target},
                          Case{"temporary name taken by a directory", temporary}})
    {
        // The inner folder keeps the blocking directory from being removed as an empty one, which
        // would clear the way for the write.
        std::filesystem::create_directories(c.blockedDirectory / "inside");
        EXPECT_THROW(WriteResultFile(folder.Path(), "{}\n"), std::runtime_error) << c.name;
        // Asks for a regular file because the blocking directory itself exists under one of the
        // two names.
        EXPECT_FALSE(std::filesystem::is_regular_file(target)) << c.name;
        EXPECT_FALSE(std::filesystem::is_regular_file(temporary)) << c.name;
        // Clears the way for the next case, so that each one is blocked at a single name.
        std::filesystem::remove_all(c.blockedDirectory);
    }
}
TEST_F(RunDocumentTest, TemporaryFileNeverFollowsALink)
{
    // A link planted under the temporary file's fixed name (or a stale file left by
    // a run that died) must not redirect the write: the link goes, its target stays.
    const std::filesystem::path temporary = folder.Path() / "rawresults.dat.tmp";
    const std::filesystem::path victim = folder.Path() / "victim";
    // With the victim present, following the link would overwrite it; with a dangling link, it
    // would create the victim. The two rounds cover both.
    for (const bool dangling : {false, true})
    {
        std::filesystem::remove(victim);
        if (!dangling) WriteText(victim, "precious");
        std::filesystem::create_symlink(victim, temporary);
        WriteResultFile(folder.Path(), "{}\n");
        EXPECT_EQ(DecodeResultFile(ReadText(folder.Path() / "rawresults.dat")), "{}\n");
        EXPECT_FALSE(std::filesystem::is_symlink(folder.Path() / "rawresults.dat"));
        // symlink_status looks at the link itself. A plain exists() follows it and would report a
        // leftover dangling link as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
        if (dangling)
            EXPECT_FALSE(std::filesystem::exists(victim));
        else
            EXPECT_EQ(ReadText(victim), "precious");
    }
    // The same name taken by an ordinary file, which must not stop the write either.
    WriteText(temporary, "stale");
    WriteResultFile(folder.Path(), "{\"a\":1}\n");
    EXPECT_EQ(DecodeResultFile(ReadText(folder.Path() / "rawresults.dat")), "{\"a\":1}\n");
}

TEST_F(RunDocumentTest, UnwritableComponentCostsOnlyItself)
{
    RunState run;
    PropertyTree good;
    good.put("componentInfo.familyGroup", std::string("Processor"));
    PropertyTree bad; // data and children on one node: no JSON can hold it
    bad.put("componentInfo.phyModel", std::string("1"));
    bad.put("componentInfo.phyModel.x", std::string("2"));
    // The bad component sits between two good ones, so the test also shows that the ones after it
    // are kept.
    run.components.push_back({"", good});
    run.components.push_back({"", bad});
    run.components.push_back({"", good});
    CompleteRunDocument(run, "3");
    const std::string text = SerialiseRunDocument(run.document);
    EXPECT_EQ(run.document.get_child("components").size(), 2u);
    // Dropping a component counts as a crash, although run.clientCrashed was never set here.
    EXPECT_EQ(run.document.get<std::string>("systemInfo.clientCrashed"), "true");
    // The reason ends up in the document's own log, so components must be checked before the log
    // lines are copied.
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "ERROR: a component left out of the results: ptree contains data that cannot be "
                          "represented in JSON format"));
}
} // namespace
