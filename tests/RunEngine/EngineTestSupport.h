// Shared pieces of the run engine's tests: a temporary engine folder with scripted
// benchmark children, and a fixture that gives the engine log a fixed clock and a
// captured console.
#pragma once

#include "RunEngine/EngineLog.h"
#include "RunEngine/RunState.h"
#include "tests/TempFolder.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace EngineTest
{
using ::TempFolder;
inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}


// Puts a copy of the program `source` into `folder` as `name`, with its scenario (one
// command per line) in "<name>.scenario".
inline std::filesystem::path InstallScripted(const std::filesystem::path& source,
                                             const std::filesystem::path& folder, const std::string& name,
                                             const std::vector<std::string>& scenario)
{
    const std::filesystem::path program = folder / name;
    std::filesystem::copy_file(source, program, std::filesystem::copy_options::overwrite_existing);
    std::string text;
    for (const std::string& line : scenario)
        text += line + "\n";
    WriteText(program.string() + ".scenario", text);
    return program;
}

// The scripted benchmark child (ScriptedBenchChild.cpp) as `name`.
inline std::filesystem::path InstallChild(const std::filesystem::path& folder, const std::string& name,
                                          const std::vector<std::string>& scenario)
{
    return InstallScripted(SCRIPTED_CHILD, folder, name, scenario);
}

// The fake GPU test (FakeGpuTest.cpp) as `name`.
inline std::filesystem::path InstallGpuTest(const std::filesystem::path& folder, const std::string& name,
                                            const std::vector<std::string>& scenario)
{
    return InstallScripted(FAKE_GPU_TEST, folder, name, scenario);
}

inline std::string RequestSeenBy(const std::filesystem::path& program)
{
    return ReadText(program.string() + ".request");
}

// The engine log as "<kind> <message>" per line, call-site number and time dropped.
inline std::vector<std::string> LoggedMessages()
{
    static const std::regex line(R"(^([BS]) \d+ +[0-9.]+ +(.*)$)");
    std::vector<std::string> messages;
    std::istringstream text(CopyEngineLog());
    for (std::string entry; std::getline(text, entry);)
    {
        std::smatch match;
        if (std::regex_match(entry, match, line))
            messages.push_back(match[1].str() + " " + match[2].str());
        else
            messages.push_back("malformed: " + entry);
    }
    return messages;
}

using Leaves = std::vector<std::string>;

// "path=data" for every leaf, in tree order.
inline void Flatten(const PropertyTree& tree, const std::string& path, Leaves& out)
{
    if (tree.empty())
    {
        out.push_back(path + "=" + tree.data());
        return;
    }
    for (const auto& [key, child] : tree)
        Flatten(child, path.empty() ? key : path + "." + key, out);
}

inline std::vector<Leaves> FlattenList(const PropertyTree& list)
{
    std::vector<Leaves> items;
    for (const auto& [key, item] : list)
    {
        EXPECT_EQ(key, "");
        items.emplace_back();
        Flatten(item, "", items.back());
    }
    return items;
}

// Each expected line equals the logged one, or is its start when it ends in "*".
inline void ExpectLog(const std::vector<std::string>& expected, const std::string& name)
{
    const std::vector<std::string> logged = LoggedMessages();
    ASSERT_EQ(logged.size(), expected.size()) << name << ": " << CopyEngineLog();
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        if (!expected[i].empty() && expected[i].back() == '*')
            EXPECT_EQ(logged[i].substr(0, expected[i].size() - 1),
                      expected[i].substr(0, expected[i].size() - 1))
                << name;
        else
            EXPECT_EQ(logged[i], expected[i]) << name;
    }
}

inline std::atomic<std::uint32_t> FakeNow{100000};

// Engine log on a fixed clock, console captured in `console`.
class EngineLogFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        FakeNow = 100000;
        SetEngineClock([] { return FakeNow.load(); });
        SetEngineConsole(console);
        ResetEngineLog();
    }
    void TearDown() override
    {
        SetEngineConsole(std::cout);
        SetEngineClock(TimeGetTime);
        ResetEngineLog();
    }

    std::ostringstream console;
};
} // namespace EngineTest
