/*
 * Checks that an SMBIOS entry point and table become one block: eight header bytes, then the
 * table. The builders make minimal entry points in memory, which go straight to RawSmbiosHeader
 * or, through the fixture's temporary folder, to ReadRawSmbiosTable. The file paths are passed in,
 * so these cases do not depend on the firmware of the machine they run on.
 */
#include "Platform/Smbios.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace
{
using Bytes = std::vector<std::uint8_t>;

class SmbiosFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so it needs a writable string, and m_dir can take the
        // name only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "smbios-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_paths = {m_dir / "smbios_entry_point", m_dir / "DMI"};
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    static void Write(const std::filesystem::path& path, const Bytes& bytes)
    {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a reader opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    std::filesystem::path m_dir;
    SmbiosPaths m_paths;
};

Bytes EntryPoint64(std::uint8_t major, std::uint8_t minor, std::uint8_t docrev)
{
    Bytes e(0x18, 0);
    const char anchor[] = "_SM3_";
    std::copy(anchor, anchor + 5, e.begin());
    e[6] = 0x18;
    e[7] = major;
    e[8] = minor;
    e[9] = docrev;
    return e;
}

Bytes EntryPoint32(std::uint8_t major, std::uint8_t minor)
{
    Bytes e(0x1F, 0);
    const char anchor[] = "_SM_";
    std::copy(anchor, anchor + 4, e.begin());
    e[5] = 0x1F;
    e[6] = major;
    e[7] = minor;
    e[0x1E] = 0x28;
    return e;
}
} // namespace

TEST(Smbios, HeaderFromEitherEntryPoint)
{
    EXPECT_EQ(RawSmbiosHeader(EntryPoint64(3, 2, 1), 0x01020304),
              (std::array<std::uint8_t, 8>{0, 3, 2, 1, 0x04, 0x03, 0x02, 0x01}));
    // The length is little-endian: 300 = 1 * 256 + 44 gives 44, 1, 0, 0. The 0x28 comes from
    // offset 0x1E.
    EXPECT_EQ(RawSmbiosHeader(EntryPoint32(2, 8), 300),
              (std::array<std::uint8_t, 8>{0, 2, 8, 0x28, 44, 1, 0, 0}));

    // Cut to 16 bytes while its own length byte still states 24.
    Bytes truncated = EntryPoint64(3, 2, 0);
    truncated.resize(0x10);
    EXPECT_FALSE(RawSmbiosHeader(truncated, 10));
    EXPECT_FALSE(RawSmbiosHeader(Bytes{'_', 'S', 'M'}, 10));
    EXPECT_FALSE(RawSmbiosHeader(Bytes(0x20, 0), 10));
}

TEST_F(SmbiosFiles, RawTableIsHeaderAndTable)
{
    const Bytes table{127, 4, 0, 0, 0, 0};
    Write(m_paths.entryPoint, EntryPoint64(3, 4, 0));
    Write(m_paths.table, table);
    EXPECT_EQ(ReadRawSmbiosTable(m_paths), (Bytes{0, 3, 4, 0, 6, 0, 0, 0, 127, 4, 0, 0, 0, 0}));
}

TEST_F(SmbiosFiles, UnavailableGivesNothing)
{
    // Neither file (as in most virtual machines).
    EXPECT_TRUE(ReadRawSmbiosTable(m_paths).empty());
    // An entry point without a table, an empty table, an unknown entry point.
    Write(m_paths.entryPoint, EntryPoint64(3, 4, 0));
    EXPECT_TRUE(ReadRawSmbiosTable(m_paths).empty());
    Write(m_paths.table, {});
    EXPECT_TRUE(ReadRawSmbiosTable(m_paths).empty());
    Write(m_paths.table, {127, 4, 0, 0, 0, 0});
    // Opening for writing truncates, so these five bytes replace the valid entry point; the table
    // stays good.
    Write(m_paths.entryPoint, {'_', 'D', 'M', 'I', '_'});
    EXPECT_TRUE(ReadRawSmbiosTable(m_paths).empty());
}
