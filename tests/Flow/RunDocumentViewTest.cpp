/*
 * Checks how the JSON document of a run becomes a list of components, and how that list opens
 * detail windows. One test reads a stored document of a whole run; the other covers skipped
 * phases, input that throws and values that are left out. The windows land in the global
 * ComponentDetailsWindows, keyed by the component's title, so the test clears it at the end.
 */
#include "Flow/RunDocumentView.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using ::testing::Pair;

namespace
{
// A file that cannot be opened gives an empty text here, not an error.
std::string ReadFixture(const char* name)
{
    std::ifstream in(std::string(QRX_TEST_SOURCE_DIR) + "/tests/Flow/fixtures/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A document of a fast run of the run engine on this kind of machine.
TEST(RunDocumentView, ReadsTheComponentsOfAnEngineRun)
{
    const auto components = ComponentsOfRunDocument(ReadFixture("RunDocumentFast.json"));
    ASSERT_EQ(components.size(), 4u);
    EXPECT_EQ(components[0].type, "CPU");
    EXPECT_EQ(components[0].description, "AMD EPYC");
    ASSERT_EQ(components[0].benchColumns.size(), 7u);
    EXPECT_THAT(components[0].benchColumns[0], Pair("1CoreIntCPUBench", 16.7f));
    EXPECT_EQ(components[1].type, "RAM");
    EXPECT_EQ(components[1].description, "Memory");
    EXPECT_EQ(components[2].type, "GPU");
    EXPECT_EQ(components[3].type, "SSD");
    EXPECT_EQ(components[3].description, "Virtio 1.0 block device");
    EXPECT_THAT(components[3].benchColumns[0], Pair("sequentialWrite", 750.8f));
    // A document read this way carries no rating, so every component has the neutral status and
    // the same note.
    for (const RunComponent& component : components)
    {
        EXPECT_EQ(component.status, 0);
        EXPECT_EQ(component.disqualification, NotRatedNote);
    }
}

TEST(RunDocumentView, EdgesOfTheDocument)
{
    // Every phase skipped: the list is written as the empty string.
    EXPECT_TRUE(ComponentsOfRunDocument(R"({"systemInfo": {}, "components": "", "logs": []})").empty());
    EXPECT_THROW(ComponentsOfRunDocument("rawBenchData=abc"), nlohmann::json::exception);
    EXPECT_THROW(ComponentsOfRunDocument("[1, 2]"), nlohmann::json::exception);

    // Two drives; values that are not plain numbers (a JSON text of a string) are left out.
    const auto components = ComponentsOfRunDocument(R"({"components": [
        {"componentInfo": {"familyGroup": "Drive", "phyModel": "A"}, "benchmarks": {"sequentialRead": "1.5"}},
        {"componentInfo": {"familyGroup": "Drive"}, "benchmarks": {"note": "\"x\"", "sequentialRead": "2"}},
        {"componentInfo": {"familyGroup": "Toaster"}}, 7]})");
    // Three of four entries remain: the bare 7 is no object and is dropped, while the unknown
    // family "Toaster" stays with the type "---".
    ASSERT_EQ(components.size(), 3u);
    EXPECT_EQ(RunComponentTitle("local", components[0]), "Run: local SSD");
    // The second component of a type gets a number, which keeps the window keys apart.
    EXPECT_EQ(RunComponentTitle("local", components[1]), "Run: local SSD.2");
    // Without a phyModel the type serves as the description.
    EXPECT_EQ(components[1].description, "SSD");
    EXPECT_THAT(components[1].benchColumns, ::testing::ElementsAre(Pair("sequentialRead", 2.0f)));
    EXPECT_EQ(components[2].type, "---");

    OpenRunDocumentDetails(components, "local");
    EXPECT_EQ(ComponentDetailsWindows.size(), 3u);
    EXPECT_TRUE(ComponentDetailsWindows.at("Run: local SSD.2").open);
    ComponentDetailsWindows.clear();
}
} // namespace
