/*
 * Tests a registry kept in files below a root folder: typed values written through a key are read
 * back through a second one, and the text form of a key file is parsed and formatted directly. The
 * root is shared by all keys, so the fixture points it at a folder named after the process and
 * resets it afterwards.
 */
#include "Platform/Registry.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class RegistryTest : public ::testing::Test
{
protected:
    RegistryTest()
        : root(std::filesystem::temp_directory_path() / ("qrx-registry-" + std::to_string(::getpid())))
    {
        // Clears what an earlier run with the same process id may have left.
        std::filesystem::remove_all(root);
        Registry::SetRoot(root);
    }
    ~RegistryTest() override
    {
        Registry::SetRoot({});
        std::filesystem::remove_all(root);
    }
    std::filesystem::path root;
};
} // namespace

TEST_F(RegistryTest, ValuesSurviveReopeningWithTheirTypes)
{
    {
        Registry::RegistryKey key = Registry::RegistryKey::Open("SOFTWARE\\QRX", Registry::KeyReadWrite);
        key.SetStringValue("gct", u"abc");
        key.SetValue("n", {Registry::TypeDword, {4, 0, 0, 0}});
    }
    const Registry::RegistryKey key = Registry::RegistryKey::Open("SOFTWARE\\QRX", Registry::KeyRead);
    EXPECT_EQ(key.GetStringValue("gct"), u"abc");
    EXPECT_FALSE(key.HasValue("missing"));
    EXPECT_THROW(key.GetStringValue("missing"), std::system_error);
    try
    {
        key.GetStringValue("n");
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        // The 4 is the value's type, not its content, which is also 4 here.
        EXPECT_STREQ(e.what(), "Wrong registry value type 4 for string value.");
    }
    struct stat st{};
    ASSERT_EQ(::stat(key.File().c_str(), &st), 0);
    // Only the owner may read the key file or enter the root folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RegistryTest, KeyFileText)
{
    // A text stored without its terminating NUL reads back the same; bad lines are skipped.
    const auto values = Registry::ParseKeyFile("gct\t1\t610062000000\nraw\t1\t61006200\nbad\tx\t00\nodd\t1\t0\n");
    // Each line holds name, type and hex bytes, separated by tabs. 610062000000 is "ab" and a NUL
    // in UTF-16, low byte first, so 6 bytes. A type that is no number and an odd count of digits
    // drop the last two lines.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values.at("gct").bytes.size(), 6u);
    EXPECT_EQ(Registry::ParseKeyFile(Registry::FormatKeyFile(values)).at("raw").bytes, values.at("raw").bytes);
    Registry::RegistryKey key = Registry::RegistryKey::Open("SOFTWARE\\QRX", Registry::KeyReadWrite);
    key.SetValue("raw", values.at("raw"));
    key.SetValue("gct", values.at("gct"));
    EXPECT_EQ(key.GetStringValue("raw"), key.GetStringValue("gct"));
    // A tab in a name would be taken for the separator in the key file.
    EXPECT_THROW(key.SetStringValue("bad\tname", u"x"), std::system_error);
}
