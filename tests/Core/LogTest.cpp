/*
 * Writes real log files in a temporary folder and reads them back. OpenLogFile creates the missing
 * folders and opens the shared LogFile, LogLine formats and stamps each message, and messages
 * starting with E: also go to LogErrorCallback. File and callback are global, so the fixture sets
 * the callback before each test and undoes both afterwards.
 */
#include "Core/Log.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace
{
std::vector<std::string> Forwarded;
void RecordError(const std::string& text)
{
    Forwarded.push_back(text);
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_dir = std::filesystem::temp_directory_path() / ("qrx-log-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        Forwarded.clear();
        LogErrorCallback = RecordError;
    }
    void TearDown() override
    {
        LogFile.close();
        LogErrorCallback = nullptr;
        std::filesystem::remove_all(m_dir);
    }
    std::filesystem::path m_dir;
};
} // namespace

TEST(LogFormat, StampField)
{
    // Three decimals, padded to seven columns after rounding: 9.9996 becomes 10.000 with one
    // blank. 1234.568 is eight wide and is not cut.
    EXPECT_EQ(FormatLogLine(0.0004f, "x"), "  0.000 x");
    EXPECT_EQ(FormatLogLine(9.9996f, "x"), " 10.000 x");
    EXPECT_EQ(FormatLogLine(12.5f, "D: Quit post 120ms"), " 12.500 D: Quit post 120ms");
    EXPECT_EQ(FormatLogLine(1234.5678f, "x"), "1234.568 x");
}

TEST_F(LogTest, ClosedLogDropsEverything)
{
    LogLine("E: nothing {}", 1);
    EXPECT_TRUE(Forwarded.empty());
}

TEST_F(LogTest, CreatesFolderAndWritesCrLfLines)
{
    const auto path = m_dir / "User" / "Tarvoset.log";
    ASSERT_TRUE(OpenLogFile(path));
    LogLine("D: Quit post {}ms", 120);
    // The line break inside the message becomes CR LF, and only the first part gets a stamp.
    LogLine("I: two\nparts {{literal}}");
    LogLine("I: {} request patch files:{}", 2, fmt::join(std::vector<std::string>{"a", "b"}, ", "));
    // Closing flushes the text, so it must come before the read.
    LogFile.close();

    const std::string text = ReadAll(path);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
        lines.push_back(text.substr(from, at - from));
    EXPECT_EQ(from, text.size()) << "every line ends in CR LF";
    ASSERT_EQ(lines.size(), 4u);
    // Skips the seven-column stamp, whose value depends on the time.
    EXPECT_EQ(lines[0].substr(7), " D: Quit post 120ms");
    EXPECT_EQ(lines[1].substr(7), " I: two");
    EXPECT_EQ(lines[2], "parts {literal}");
    EXPECT_EQ(lines[3].substr(7), " I: 2 request patch files:a, b");
}

TEST_F(LogTest, ForwardsOnlyErrorPrefix)
{
    ASSERT_TRUE(OpenLogFile(m_dir / "t.log"));
    for (const char* message : {"E:", "E: Open browser", "E", "e: lower", "Error: already", " E: blank", "W: warn"})
        LogLine("{}", message);
    // Only an exact E: at the very start counts, and it is forwarded as Error: with the rest
    // unchanged.
    EXPECT_EQ(Forwarded, (std::vector<std::string>{"Error:", "Error: Open browser"}));
}

TEST_F(LogTest, UnwritableFolderLeavesLogOff)
{
    // A regular file in place of a folder makes creating the path fail whatever the user's rights.
    const auto blocker = m_dir / "file";
    std::filesystem::create_directories(m_dir);
    std::ofstream(blocker) << "x";
    EXPECT_FALSE(OpenLogFile(blocker / "User" / "Tarvoset.log"));
    EXPECT_FALSE(LogFile.is_open());
    LogLine("E: dropped");
    EXPECT_TRUE(Forwarded.empty());
}
