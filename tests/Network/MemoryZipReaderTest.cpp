// The in-memory zip reader: listing and extraction, damaged and truncated archives,
// refused names and sizes, and names that would leave the target folder.
#include "Network/MemoryZipReader.h"
#include "StandIns/WebService/ZipWriter.h"
#include "tests/TempFolder.h"

#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace
{
// A file that cannot be opened reads as an empty string, so a compare with non-empty text also
// proves that the file exists.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Names(const std::vector<ZipEntryInfo>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    return names;
}

// Offset of the first central directory header.
std::size_t CentralOffset(const std::vector<std::uint8_t>& zip)
{
    // The end record is 22 bytes when the archive has no comment, and bytes 16 to 19 of it hold
    // the directory's offset, low byte first. The archive must have at least that many bytes.
    const std::size_t eocd = zip.size() - 22;
    // The top byte is widened before its shift, because a value of 0x80 or more would reach the
    // sign bit of an int.
    return zip[eocd + 16] | zip[eocd + 17] << 8 | zip[eocd + 18] << 16 | static_cast<std::size_t>(zip[eocd + 19]) << 24;
}

// The repeated phrase lets deflate shrink the text, which the size checks rely on.
const std::string Text = "The quick brown fox jumps over the lazy dog. The quick brown fox jumps again.";
} // namespace

TEST(MemoryZipReaderTest, ListsAndExtractsStoredDeflatedAndFolderEntries)
{
    ZipWriterEntry program("Tarvoset", "#!program", true);
    program.executable = true;
    std::string big(300000, 'x');
    // Letters at every seventh place, such as 'h' at 7 and 'c' at 28, make a shifted or swapped
    // block visible, which a plain run of x would hide.
    for (std::size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 26);
    const auto zip = WriteZip({{"App/", "", false},
                               {"App/stored.txt", Text, false},
                               {"App/deflated.txt", Text, true},
                               {"Media/QRX/big.bin", big, true},
                               {"empty.txt", "", true},
                               program});
    MemoryZipReader reader(zip);
    const auto entries = reader.Entries();
    EXPECT_EQ(Names(entries),
              (std::vector<std::string>{"App/", "App/stored.txt", "App/deflated.txt", "Media/QRX/big.bin", "empty.txt",
                                        "Tarvoset"}));
    // Entries come in archive order, so 1 is the stored text, 2 the deflated one and 3 the big
    // file.
    EXPECT_EQ(entries[1].compressedSize, Text.size());
    EXPECT_LT(entries[2].compressedSize, Text.size());
    EXPECT_EQ(entries[3].uncompressedSize, big.size());

    TempFolder folder;
    const std::string target = folder.Path().string() + "/";
    ASSERT_TRUE(reader.ExtractAll(target, {}));
    EXPECT_TRUE(std::filesystem::is_directory(folder.Path() / "App"));
    EXPECT_EQ(ReadFile(folder.Path() / "App/stored.txt"), Text);
    EXPECT_EQ(ReadFile(folder.Path() / "App/deflated.txt"), Text);
    // The archive has no entry for Media or Media/QRX, so extraction has to make the parent
    // folders itself.
    EXPECT_EQ(ReadFile(folder.Path() / "Media/QRX/big.bin"), big);
    // Checked by existence, since ReadFile would give the same empty string for a missing file.
    EXPECT_TRUE(std::filesystem::exists(folder.Path() / "empty.txt"));
    // Programs keep their execute bit; nothing else gets one.
    EXPECT_EQ(std::filesystem::status(folder.Path() / "Tarvoset").permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(std::filesystem::status(folder.Path() / "App/stored.txt").permissions(), std::filesystem::perms(0644));

    // The modification time is the entry's DOS time read as local time.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    // Months count from 0 here, so 4 is May.
    local.tm_mon = 4;
    local.tm_mday = 17;
    local.tm_hour = 12;
    local.tm_min = 30;
    // With -1 mktime works out daylight saving itself, which keeps the check right in any time
    // zone.
    local.tm_isdst = -1;
    struct stat st{};
    // stat gives seconds since the epoch, as mktime does; std::filesystem has a file clock of its
    // own.
    ASSERT_EQ(::stat((folder.Path() / "App/deflated.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, std::mktime(&local));

    // A rename map puts an entry elsewhere; the stream form gives the bytes.
    TempFolder other;
    ASSERT_TRUE(reader.ExtractAll(other.Path().string() + "/", {{"App/stored.txt", "renamed.txt"}}));
    EXPECT_EQ(ReadFile(other.Path() / "renamed.txt"), Text);
    // Locate makes an entry the current one. It comes before each single-entry extraction in these
    // tests, and the info passed along describes the same entry.
    ASSERT_TRUE(reader.Locate("App/deflated.txt"));
    std::ostringstream out;
    EXPECT_EQ(reader.ExtractToStream(out, entries[2]), 0);
    EXPECT_EQ(out.str(), Text);
    // Names are matched with their case.
    EXPECT_FALSE(reader.Locate("app/deflated.txt"));
}

// The nameless entry sits in the middle, so the third one, though intact, is not listed.
TEST(MemoryZipReaderTest, AnEmptyNameEndsTheList)
{
    MemoryZipReader reader(WriteZip({{"first.txt", "1"}, {"", "2"}, {"third.txt", "3"}}));
    EXPECT_EQ(Names(reader.Entries()), std::vector<std::string>{"first.txt"});
}

TEST(MemoryZipReaderTest, DamagedArchivesAreRefusedOrFailCleanly)
{
    const auto good = WriteZip({{"a.txt", Text, false}, {"b.txt", Text, true}});
    const std::size_t central = CentralOffset(good);

    // Not an archive at all, and a central directory said to lie beyond the end.
    EXPECT_THROW(MemoryZipReader(std::vector<std::uint8_t>{}), std::runtime_error);
    // A hundred bytes of 'P' hold the first letter of a zip signature everywhere, but no whole
    // signature.
    EXPECT_THROW(MemoryZipReader(std::vector<std::uint8_t>(100, 0x50)), std::runtime_error);
    {
        auto zip = good;
        zip[zip.size() - 22 + 16] = 0xFF;
        // Bytes 16 and 19 of the end record are the lowest and highest of the directory offset;
        // 0x7F on top puts it above two billion.
        zip[zip.size() - 22 + 19] = 0x7F;
        try
        {
            MemoryZipReader reader(zip);
            // FAIL records the failure and returns from the test, so the handler below sees just
            // what the reader threw.
            FAIL() << "opened";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Error loading zip in memory!");
        }
    }
    // A first central header with a broken signature lists nothing.
    {
        auto zip = good;
        // The end record is untouched, so the archive still opens and the damage shows only when
        // listing.
        zip[central] = 'X';
        MemoryZipReader reader(zip);
        EXPECT_TRUE(reader.Entries().empty());
    }
    // Stored data that no longer matches its CRC throws the entry error from the close
    // (minizip's -105); damaged deflated data fails the entry, never extracts.
    {
        auto zip = good;
        // A local header takes 30 bytes and the name "a.txt" 5, so this is the fourth data byte.
        // The length stays the same, which leaves the CRC as the only witness.
        zip[30 + 5 + 3] ^= 0x55;
        MemoryZipReader reader(zip);
        const auto entries = reader.Entries();
        ASSERT_EQ(entries.size(), 2u);
        TempFolder folder;
        ASSERT_TRUE(reader.Locate("a.txt"));
        try
        {
            reader.ExtractEntryToFile(entries[0], folder.Path() / "a.txt");
            FAIL() << "extracted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Error -105 opening internal file 'a.txt' in zip");
        }
    }
    // Damages one of the first 12 deflated bytes per round. Where the flip lands decides whether
    // inflating fails or the CRC does, so both a false result and the exception pass; extracted
    // stays false when the call throws.
    for (std::size_t at = 0; at < 12; ++at)
    {
        auto zip = good;
        // Skips the whole of a.txt, whose 77 bytes are stored uncompressed, and then the header
        // and name of b.txt: 30 + 5 + 77 + 30 + 5 = 147.
        const std::size_t data = 30 + 5 + Text.size() + 30 + 5; // of b.txt
        zip[data + at] ^= 0x55;
        MemoryZipReader reader(zip);
        const auto entries = reader.Entries();
        // The list comes from the central directory, which damage to the data does not touch.
        ASSERT_EQ(entries.size(), 2u);
        TempFolder folder;
        ASSERT_TRUE(reader.Locate("b.txt"));
        bool extracted = false;
        try
        {
            extracted = reader.ExtractEntryToFile(entries[1], folder.Path() / "b.txt");
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Error -105 opening internal file 'b.txt' in zip");
        }
        EXPECT_FALSE(extracted) << at;
    }
}

TEST(MemoryZipReaderTest, EveryTruncationIsRefusedOrFailsWithoutWrongData)
{
    const auto good = WriteZip({{"App/", "", false}, {"App/a.txt", Text, false}, {"App/b.txt", Text, true}});
    TempFolder folder;
    // Stops one byte short of the full size, since the complete archive would rightly succeed.
    for (std::size_t size = 0; size < good.size(); ++size)
    {
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        try
        {
            MemoryZipReader reader(cut);
            // Clears the last round's output, or its good files could pass for this round's.
            std::filesystem::remove_all(folder.Path() / "out");
            const bool all = reader.ExtractAll((folder.Path() / "out").string() + "/", {});
            for (const char* name : {"App/a.txt", "App/b.txt"})
            {
                const auto path = folder.Path() / "out" / name;
                // A throw or a false result is an acceptable answer to a cut archive. Only when
                // the reader reports success must the files that exist hold the right text.
                if (all && std::filesystem::exists(path))
                {
                    EXPECT_EQ(ReadFile(path), Text) << size;
                }
            }
        }
        catch (const std::runtime_error&)
        {
        }
    }
    // Data cut short under an intact central directory (whose offsets then point
    // into the wrong bytes).
    const std::size_t central = CentralOffset(good);
    // Keeps the first bytes of the data and appends the original directory and end record, so
    // everything after the cut moves forward while the recorded offsets stay. At size == central
    // the join would be the good archive again, hence the strict bound.
    for (std::size_t size = 0; size < central; ++size)
    {
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        cut.insert(cut.end(), good.begin() + static_cast<std::ptrdiff_t>(central), good.end());
        try
        {
            MemoryZipReader reader(cut);
            std::filesystem::remove_all(folder.Path() / "out");
            const bool all = reader.ExtractAll((folder.Path() / "out").string() + "/", {});
            // Losing even one byte before the directory must keep b.txt from being extracted along
            // with a report of success.
            EXPECT_FALSE(all && std::filesystem::exists(folder.Path() / "out/App/b.txt")) << size;
        }
        catch (const std::runtime_error&)
        {
        }
    }
}

TEST(MemoryZipReaderTest, NamesOf256BytesOrMoreAreRefusedNotCut)
{
    const std::string longest(255, 'n');
    // 255 bytes is the longest name that is listed, and it comes back uncut; 256 is the first to
    // be refused.
    EXPECT_EQ(Names(MemoryZipReader(WriteZip({{longest, "x"}})).Entries()), std::vector<std::string>{longest});
    for (const std::size_t size : {256u, 300u, 1000u})
    {
        MemoryZipReader reader(WriteZip({{"ok.txt", "x"}, {std::string(size, 'n'), "y"}}));
        // The archive opens; it is the listing that throws, even though a good entry comes first.
        EXPECT_THROW(reader.Entries(), std::runtime_error) << size;
    }
    std::string withNul = "App/a.txt";
    // The zero replaces the slash, so code that treats the name as a C string would see just
    // "App".
    withNul[3] = '\0';
    MemoryZipReader reader(WriteZip({{withNul, "x"}}));
    EXPECT_THROW(reader.Entries(), std::runtime_error);
}

TEST(MemoryZipReaderTest, BoundsRefuseBombsBeforeWriting)
{
    // At most 3 entries, 1 MiB for each and 3 MiB for all together.
    const ZipLimits limits{3, 1u << 20, 3u << 20};
    // Too many entries, one entry too large, too large together.
    EXPECT_THROW(MemoryZipReader(WriteZip({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}), limits).Entries(),
                 std::runtime_error);
    {
        MemoryZipReader reader(WriteZip({{"bomb", "", true, (1u << 20) + 1}}), limits);
        try
        {
            reader.Entries();
            FAIL();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Error, zip entry 'bomb' of 1048577 bytes refused");
        }
    }
    // Three entries of exactly 1 MiB break neither the count nor the single-size limit. Their sum
    // of 3145728 is one byte over the total allowed here, so only that check can refuse them.
    EXPECT_THROW(MemoryZipReader(WriteZip({{"1", "", true, 1u << 20}, {"2", "", true, 1u << 20}, {"3", "", true, 1u << 20},
                                           }),
                                 ZipLimits{3, 1u << 20, (3u << 20) - 1})
                     .Entries(),
                 std::runtime_error);

    // An entry that declares 10 bytes and inflates to a megabyte writes at most 10.
    MemoryZipReader reader(WriteZip({{"liar", "", true, 1u << 20, 10u}}), limits);
    // The declared 10 bytes pass every limit, so listing succeeds and extraction itself has to
    // stop the flood.
    const auto entries = reader.Entries();
    ASSERT_EQ(entries.size(), 1u);
    TempFolder folder;
    ASSERT_TRUE(reader.Locate("liar"));
    bool extracted = false;
    try
    {
        extracted = reader.ExtractEntryToFile(entries[0], folder.Path() / "liar");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_FALSE(extracted);
    // file_size throws when there is no file, so this also expects the partly written one to be
    // left behind.
    EXPECT_LE(std::filesystem::file_size(folder.Path() / "liar"), 10u);
}

TEST(MemoryZipReaderTest, ExtractionStaysInsideItsFolderAndFollowsNoLink)
{
    TempFolder root;
    const auto inside = root.Path() / "inside";
    std::filesystem::create_directories(inside / "App");
    std::filesystem::create_directories(root.Path() / "elsewhere");
    std::filesystem::create_symlink(root.Path() / "elsewhere", inside / "Media");
    // The target does not exist, so a write that followed this link would create it in elsewhere
    // and be noticed.
    std::filesystem::create_symlink(root.Path() / "elsewhere" / "target.txt", inside / "App" / "link.txt");

    // Each entry but the last tries another way out: parent parts, an absolute path, a linked
    // folder, a linked file and a backslash.
    MemoryZipReader reader(WriteZip({{"../escape.txt", "x"},
                                     {"/tmp/absolute.txt", "x"},
                                     {"App/../../escape2.txt", "x"},
                                     {"Media/through-link.txt", "x"},
                                     {"App/link.txt", "x"},
                                     {"App\\back.txt", "x"},
                                     {"App/fine.txt", "fine"}}));
    // One refused name makes the whole result false, yet the harmless entry at the end is still
    // extracted, so a refusal does not stop the run.
    EXPECT_FALSE(reader.ExtractAll(inside.string() + "/", {}));
    EXPECT_EQ(ReadFile(inside / "App" / "fine.txt"), "fine");
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "escape2.txt"));
    // Covers both links at once, the folder Media and the file link.txt.
    EXPECT_TRUE(std::filesystem::is_empty(root.Path() / "elsewhere"));
    // The link is still a link, so it was not replaced by a regular file either.
    EXPECT_TRUE(std::filesystem::is_symlink(inside / "App" / "link.txt"));

    // A link at the very file given to ExtractToFile is not followed either.
    ASSERT_TRUE(reader.Locate("App/fine.txt"));
    ZipEntryInfo fine = reader.CurrentEntry();
    EXPECT_FALSE(reader.ExtractEntryToFile(fine, inside / "App" / "link.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(root.Path() / "elsewhere"));
}

TEST(MemoryZipReaderTest, SafeRelativeNames)
{
    // Two dots inside a longer part, as in "a..b", are fine, and a trailing slash marks a folder.
    for (const char* name : {"Tarvoset", "App/a.txt", "Media/QRX/x.dds", "App/", "a..b/c"})
        EXPECT_TRUE(IsSafeRelativeName(name)) << name;
    // Refused are an empty name, an absolute path, parts that are empty or just dots, a drive
    // letter, a backslash and control characters.
    for (const char* name : {"", "/etc/passwd", "../x", "App/../x", "App/./x", "App//x", "App/..", "C:/x", "App\\x",
                             "a\tb", "App/x\n"})
        EXPECT_FALSE(IsSafeRelativeName(name)) << name;
    // The same bound of 256 bytes at which the listing refuses a name.
    EXPECT_FALSE(IsSafeRelativeName(std::string(256, 'a')));
}
