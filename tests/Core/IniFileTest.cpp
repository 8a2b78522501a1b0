/*
 * Checks the settings-file code from a single line up to the file on disk. ParseIniLine sorts a
 * line into a kind, ParseIniText fills an IniStructure from a whole text, and GenerateIniText
 * writes a fresh text from a structure. MergeIniText instead applies a structure to the old text,
 * so that comments and layout outlive a change. IniFile is tried on real paths in a test folder,
 * for its results on success and failure and for what it leaves on disk.
 */
#include "Core/IniFile.h"

#include "TestFolder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
// Binary mode hands over the bytes as stored, so comparisons cover the line ends too. A file that
// cannot be opened gives an empty string.
std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
} // namespace

TEST(IniLine, Kinds)
{
    struct Case
    {
        std::string line;
        IniLineKind kind;
        std::string name, key, value;
    };
    // A section name runs to the last closing bracket, and a note after it is dropped. Without a
    // closing bracket the line is still a key if it has an equals sign, as with "[a=b". A
    // backslash keeps an equals sign inside the key, and a semicolon after a value belongs to the
    // value.
    const Case cases[] = {
        {"  \t", IniLineKind::None, "", "", ""},
        {"; note", IniLineKind::Comment, "", "", ""},
        {"[Deets] ; a note", IniLineKind::Section, "Deets", "", ""},
        {"[x]y]", IniLineKind::Section, "x]y", "", ""},
        {"[word", IniLineKind::Unrecognised, "", "", ""},
        {"[a=b", IniLineKind::KeyValue, "", "[a", "b"},
        {"a\\=b = c", IniLineKind::KeyValue, "", "a=b", "c"},
        {" key = value ; kept ", IniLineKind::KeyValue, "", "key", "value ; kept"},
        {"no equals", IniLineKind::Unrecognised, "", "", ""},
    };
    for (const Case& c : cases)
    {
        const IniLine line = ParseIniLine(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        EXPECT_EQ(line.name, c.name) << c.line;
        EXPECT_EQ(line.key, c.key) << c.line;
        EXPECT_EQ(line.value, c.value) << c.line;
    }
}

TEST(IniStructure, NamesAreTrimmedAndLowerCased)
{
    IniStructure s;
    s[" Deets "]["GCT"] = "x";
    // Lookups are normalised like stored names, so differing case and outer blanks reach the same
    // entry and no second section appears.
    EXPECT_TRUE(s.Has("deets"));
    EXPECT_TRUE(s["DEETS"].Has(" gct"));
    EXPECT_EQ(s["deets"]["gct"], "x");
    ASSERT_EQ(s.Sections().size(), 1u);
}

TEST(IniText, ReadingKeepsLastValueAndIgnoresKeysBeforeFirstSection)
{
    IniStructure s;
    // The length is given because the text holds a NUL, at which a plain C string would end. The
    // literal is split after the byte-order mark because the "a" would otherwise be read as
    // another hex digit of the escape.
    const IniText text = ParseIniText(std::string_view("\xEF\xBB\xBF" "a=1\r\n[One]\r\nK=1\r\nk=2\0\r\n[two]", 31), s);
    EXPECT_TRUE(text.byteOrderMark);
    EXPECT_FALSE(s["one"].Has("a"));
    // K and k are one key, so the later line wins, and the NUL after the 2 does not become part of
    // the value.
    EXPECT_EQ(s["one"]["k"], "2");
    EXPECT_TRUE(s.Has("two"));
}

TEST(IniText, GeneratedFileIsExact)
{
    IniStructure s;
    s["tarvoset"]["is"] = "great";
    s["deets"]["gwt"] = "X";
    s["deets"]["gct"] = "Y";
    // Sections and keys come out in the order they were added, not sorted, and the last line gets
    // no line break.
    EXPECT_EQ(GenerateIniText(s), "[tarvoset]\r\nis=great\r\n[deets]\r\ngwt=X\r\ngct=Y");
    IniStructure escaped;
    escaped["s"]["a=b"] = " c ";
    EXPECT_EQ(GenerateIniText(escaped), "[s]\r\na\\=b=c");
}

TEST(IniText, MergeKeepsLayout)
{
    struct Case
    {
        const char* name;
        std::string before;
        std::function<void(IniStructure&)> change;
        std::string after;
    };
    // A note after a value is part of that value, so it goes when the value changes and stays when
    // it does not. A section that occurs twice in the text is one section in the structure: z is
    // added under both headers, while y, already present under the second, is not copied to the
    // first.
    const Case cases[] = {
        {"changed value keeps blanks around equals",
         "; top\r\n[Deets]\r\nGWT  =  old ; n\r\n\r\n", [](IniStructure& s) { s["deets"]["gwt"] = "new"; },
         "; top\r\n[Deets]\r\nGWT  =  new\r\n\r\n"},
        {"unchanged value stays byte for byte", "[deets]\r\ngwt = v ; note",
         [](IniStructure& s) { s["deets"]["gwt"] = "v ; note"; }, "[deets]\r\ngwt = v ; note"},
        {"new key after the last matched key",
         "[Deets]\r\nGWT=a\r\n; c\r\n[other]\r\nx=1",
         [](IniStructure& s) { s["deets"]["gct"] = "b"; },
         "[Deets]\r\nGWT=a\r\ngct=b\r\n; c\r\n[other]\r\nx=1"},
        {"new key right after the header when none matched", "[deets]\r\n; c",
         [](IniStructure& s) {
             s["deets"];
             s["deets"]["gct"] = "b";
         },
         "[deets]\r\ngct=b\r\n; c"},
        {"section twice gets new keys after each", "[a]\r\nx=1\r\n[a]\r\ny=2",
         [](IniStructure& s) { s["a"]["z"] = "3"; }, "[a]\r\nx=1\r\nz=3\r\n[a]\r\ny=2\r\nz=3"},
        {"dropped section loses header, keys and the next blank, keeps comments",
         "[gone]\r\nk=1\r\n\r\n; c\r\n[kept]\r\nq=2", [](IniStructure& s) { s.Remove("gone"); },
         "; c\r\n[kept]\r\nq=2"},
        {"unrecognised lines and keys before the first section go", "x=1\r\n[word\r\n[a]\r\nk=1",
         [](IniStructure&) {}, "[a]\r\nk=1"},
        {"new section appended", "[a]\r\nk=1\r\n", [](IniStructure& s) { s["b"]["m"] = "2"; },
         "[a]\r\nk=1\r\n\r\n[b]\r\nm=2"},
        {"byte-order mark kept", "\xEF\xBB\xBF[a]\r\nk=1", [](IniStructure& s) { s["a"]["k"] = "2"; },
         "\xEF\xBB\xBF[a]\r\nk=2"},
        {"escaped key written back", "[s]", [](IniStructure& s) { s["s"]["a=b"] = "c"; },
         "[s]\r\na\\=b=c"},
    };
    for (const Case& c : cases)
    {
        IniStructure s;
        // The structure has to be filled from the same text before the change: a section of the
        // text that the structure lacks counts as removed and would lose its header and keys.
        ParseIniText(c.before, s);
        c.change(s);
        EXPECT_EQ(MergeIniText(c.before, s), c.after) << c.name;
    }
}

TEST(IniFile, WritesByRenameWithPrivateMode)
{
    TestFolder folder("qrx-ini-");
    IniFile file("User/settings.ini");
    std::filesystem::create_directories("User");
    IniStructure s;
    // There is no file yet, so reading reports failure, while the write that follows creates it.
    EXPECT_FALSE(file.Read(s));
    s["tarvoset"]["is"] = "great";
    ASSERT_TRUE(file.Write(s));
    // The struct keyword is needed because the function of the same name hides the type.
    struct stat st{};
    ASSERT_EQ(::stat("User/settings.ini", &st), 0);
    // The mask strips the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadBytes("User/settings.ini"), "[tarvoset]\r\nis=great");

    // This write meets an existing file, unlike the first, and must replace its contents.
    s["deets"]["gct"] = "Y";
    ASSERT_TRUE(file.Write(s));
    IniStructure back;
    ASSERT_TRUE(file.Read(back));
    EXPECT_EQ(back["deets"]["gct"], "Y");
    // Nothing but the settings file is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("User"), std::filesystem::directory_iterator()), 1);
}

TEST(IniFile, UnreadableFileIsNeitherAppliedNorOverwritten)
{
    TestFolder folder("qrx-ini-");
    std::filesystem::create_directories("User/settings.ini"); // a folder where the file belongs
    IniFile file("User/settings.ini");
    IniStructure s;
    s["keep"]["k"] = "1";
    EXPECT_FALSE(file.Read(s));
    // A failed read leaves the caller's structure as it was, neither emptied nor half filled.
    EXPECT_EQ(s["keep"]["k"], "1");
    EXPECT_EQ(s.Sections().size(), 1u);
    // Write also fails rather than put a file in the folder's place, so whatever could not be read
    // stays on disk.
    EXPECT_FALSE(file.Write(s));
    EXPECT_TRUE(std::filesystem::is_directory("User/settings.ini"));
    EXPECT_FALSE(IniFile("").SaveSettingsFile(s));
}
