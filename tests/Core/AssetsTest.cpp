#include "Core/Assets.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
class AssetsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_old = std::filesystem::current_path();
        m_dir = std::filesystem::temp_directory_path() / ("qrx-assets-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "install" / "App");
        std::filesystem::create_directories(m_dir / "program");
        std::filesystem::current_path(m_dir / "install");
    }
    void TearDown() override
    {
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    static void Write(const std::filesystem::path& p, const std::string& text)
    {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::filesystem::path m_old;
    std::filesystem::path m_dir;
};
} // namespace

TEST(MediaPath, PrefixesTheMediaFolder)
{
    EXPECT_EQ(MediaPath(u"wbank.xwb"), u"Media/QRX/wbank.xwb");
    EXPECT_EQ(MediaPath(std::string_view("laser.png")), "Media/QRX/laser.png");
}

TEST_F(AssetsTest, BinaryPathPrefersTheAppFolderThenTheProgramFolder)
{
    Write("App/both.cso", "a");
    Write(m_dir / "program" / "both.cso", "b");
    Write("App/app.cso", "a");
    Write(m_dir / "program" / "beside.cso", "b");
    const auto program = m_dir / "program";

    EXPECT_EQ(FindBinaryPath("both.cso", program), "App/both.cso");
    EXPECT_EQ(FindBinaryPath("app.cso", program), "App/app.cso");
    EXPECT_EQ(FindBinaryPath("beside.cso", program), (program / "beside.cso").string());
    try
    {
        FindBinaryPath("missing.cso", program);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "BinaryPath file not found:missing.cso");
    }
}

TEST_F(AssetsTest, ReadFileReadsWholeFilesAndNamesThePathOnFailure)
{
    Write("empty.bin", "");
    const std::string bytes("\x00\x01\xff\r\nend", 7);
    Write("data.bin", bytes);

    EXPECT_TRUE(ReadFile("empty.bin").empty());
    const auto data = ReadFile("data.bin");
    EXPECT_EQ(std::string(data.begin(), data.end()), bytes);

    for (const std::string path : {"missing.bin", "App"})
    {
        try
        {
            ReadFile(path);
            FAIL() << "no exception for " << path;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "ReadFile failed on:" + path);
        }
    }
}
