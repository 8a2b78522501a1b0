// The system queries on crafted inputs: the brand registers, SMBIOS memory devices of
// each level and the log lines of what they skip, file digests (and no digest for a
// file that cannot be read), folders and opening them, and the desktop requests of
// the windows (folders, the disk tool).
#include "Core/InterfaceFrame.h"
#include "Core/Log.h"
#include "Core/SystemQueries.h"
#include "Flow/RunHistoryWindow.h"
#include "Flow/Widgets.h"
#include "tests/TempFolder.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace
{
// A memory device structure of `length` formatted bytes with a part number string.
std::vector<std::uint8_t> MemoryDevice(std::uint8_t length, std::uint16_t size, const std::string& part,
                                       std::uint16_t speed)
{
    // Zero-filled, so the fields not set below, the handle among them, read as 0. The numbers are
    // written low byte first, as SMBIOS stores them: a size of 8192 (0x2000) becomes 0x00 at 0x0C
    // and 0x20 at 0x0D.
    std::vector<std::uint8_t> s(length, 0);
    s[0] = 17;
    s[1] = length;
    s[0x0C] = static_cast<std::uint8_t>(size);
    s[0x0D] = static_cast<std::uint8_t>(size >> 8);
    // A field is written only when `length` reaches it. 20 bytes hold neither the part number nor
    // the speed, 27 bytes end exactly at 0x1A and hold the part number alone, and 40 bytes hold
    // both. The byte at 0x1A is a string number counted from 1; 0 means no string.
    if (length > 0x1A) s[0x1A] = part.empty() ? 0 : 1;
    if (length > 0x21)
    {
        s[0x20] = static_cast<std::uint8_t>(speed);
        s[0x21] = static_cast<std::uint8_t>(speed >> 8);
    }
    for (const char c : part)
        s.push_back(static_cast<std::uint8_t>(c));
    // Each string ends with a zero and a further zero ends the set. Without strings the set is
    // still two zeros; with only one, a reader looking for the double zero would run into the next
    // structure.
    if (!part.empty()) s.push_back(0);
    s.push_back(0);
    if (part.empty()) s.push_back(0);
    return s;
}

// Joins the structures into one table and puts the 8-byte header of the raw firmware table before
// it, with the version in bytes 1 and 2 and the table's length from byte 4.
std::vector<std::uint8_t> Raw(int major, int minor, const std::vector<std::vector<std::uint8_t>>& structures)
{
    std::vector<std::uint8_t> table;
    for (const auto& s : structures)
        table.insert(table.end(), s.begin(), s.end());
    // The end-of-table structure: type 127, length 4, a zero handle, then the two zeros of an
    // empty string set.
    table.insert(table.end(), {127, 4, 0, 0, 0, 0});
    std::vector<std::uint8_t> raw(8 + table.size());
    raw[1] = static_cast<std::uint8_t>(major);
    raw[2] = static_cast<std::uint8_t>(minor);
    // Only the low two bytes of the length are written and the upper two stay 0, so a table must
    // stay below 65536 bytes.
    raw[4] = static_cast<std::uint8_t>(table.size());
    raw[5] = static_cast<std::uint8_t>(table.size() >> 8);
    std::copy(table.begin(), table.end(), raw.begin() + 8);
    return raw;
}

RamModuleInfo Read(const std::vector<std::uint8_t>& raw)
{
    // The reader takes its table from a callable, which lets the test hand in crafted bytes
    // instead of the machine's own.
    return ReadRamModule([&] { return raw; });
}

// The log in a fresh folder for the life of the object.
class LogCapture
{
public:
    LogCapture() { EXPECT_TRUE(OpenLogFile(m_folder.Path() / "Tarvoset.log")); }
    // The destructor's body runs before the members are destroyed, so the log is closed before its
    // folder goes away.
    ~LogCapture() { LogFile.close(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string Text() const
    {
        // Read while LogFile is still open, so a line is found only once it has reached the file.
        std::ifstream in(m_folder.Path() / "Tarvoset.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Only the end of the line is anchored: text before `line` may differ, but "RAM conf 2" does
    // not match a logged "RAM conf 2.0".
    bool Has(const std::string& line) const { return Text().find(line + "\r\n") != std::string::npos; }

private:
    TempFolder m_folder{"qrx-querylog-"};
};

// The folder opener of the system queries replaced for the life of the object.
class FolderStarts
{
public:
    FolderStarts() : m_saved(FolderStarter)
    {
        // The lambda keeps `this`, so the object must stay where it is while installed; copying is
        // deleted for that reason. Returning true reports a successful start without opening
        // anything.
        FolderStarter = [this](const std::string& folder)
        {
            started.push_back(folder);
            return true;
        };
    }
    ~FolderStarts() { FolderStarter = m_saved; }
    FolderStarts(const FolderStarts&) = delete;
    FolderStarts& operator=(const FolderStarts&) = delete;
    std::vector<std::string> started;

private:
    std::function<bool(const std::string&)> m_saved;
};

// Runs in `folder` as the working folder, and back.
class WorkingFolder
{
public:
    // The working folder belongs to the whole process, so it is saved here and set back in the
    // destructor, also when an ASSERT leaves the test early.
    explicit WorkingFolder(const std::filesystem::path& folder) : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() { std::filesystem::current_path(m_previous); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path m_previous;
};
} // namespace

TEST(SystemQueriesTest, BrandFromTheCpuidRegisters)
{
    std::uint32_t registers[12] = {};
    const char text[] = "   Test Processor 9000   ";
    std::memcpy(registers, text, sizeof text);
    EXPECT_EQ(BrandFromCpuid(0x80000008u, registers), "Test Processor 9000");
    // The brand text spans the extended leaves 0x80000002 to 0x80000004. With 0x80000003 as the
    // highest one the last part is not available, so the same registers give no name.
    EXPECT_EQ(BrandFromCpuid(0x80000003u, registers), "UnknownCPU");
    EXPECT_FALSE(CpuBrandString().empty());
}

TEST(SystemQueriesTest, MemoryModuleByLevel)
{
    EXPECT_EQ(Read({}).partNumber, "");
    // Version 2.0 is refused as a whole, so the speed of 3200 in the structure is not reported.
    EXPECT_EQ(Read(Raw(2, 0, {MemoryDevice(40, 8192, "X", 3200)})).configuredSpeed, 0u);

    // The first module is too short to hold a part number and the second has size 0, an empty
    // slot. The third is the one reported, with the spaces around its name removed.
    const RamModuleInfo full = Read(Raw(3, 4, {MemoryDevice(20, 8192, "SHORT", 0), MemoryDevice(40, 0, "EMPTY", 0),
                                               MemoryDevice(40, 16384, "  KHX3200C16  ", 3200)}));
    EXPECT_EQ(full.partNumber, "KHX3200C16");
    EXPECT_EQ(full.configuredSpeed, 3200u);

    const RamModuleInfo level23 = Read(Raw(2, 3, {MemoryDevice(27, 4096, "OLD", 0)}));
    EXPECT_EQ(level23.partNumber, "OLD");
    EXPECT_EQ(level23.configuredSpeed, 0u);

    EXPECT_EQ(Read(Raw(3, 0, {MemoryDevice(40, 4096, "Unknown", 2400)})).partNumber, "");
    // 42 characters with a control character in second place: the result drops that character and
    // stops at 32, one A and 31 B.
    const std::string longPart = std::string("A\x01") + std::string(40, 'B');
    EXPECT_EQ(Read(Raw(3, 0, {MemoryDevice(40, 4096, longPart, 2400)})).partNumber, "A" + std::string(31, 'B'));
}

TEST(SystemQueriesTest, DigestsWholeFilesAndNothingForAMissingOne)
{
    TempFolder folder("qrx-sha-");
    const auto path = folder.Path() / "f";
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is read.
    std::ofstream(path, std::ios::binary) << "abc";
    const std::vector<std::uint8_t> abc = FileSha1(path.string());
    ASSERT_EQ(abc.size(), 20u);
    EXPECT_EQ(abc[0], 0xA9);
    EXPECT_EQ(abc[19], 0x9D);
    // The two files of each size differ only in their last byte. At 1025 that byte lies just past
    // a multiple of 1024, so a reader that lost a short remainder would give equal digests.
    for (const std::size_t size : {1024u, 1025u})
    {
        std::ofstream(path, std::ios::binary) << std::string(size, 'a');
        const std::vector<std::uint8_t> digest = FileSha1(path.string());
        ASSERT_EQ(digest.size(), 20u);
        std::ofstream(path, std::ios::binary) << std::string(size - 1, 'a') << 'b';
        EXPECT_NE(FileSha1(path.string()), digest) << size;
    }
    EXPECT_TRUE(FileSha1((folder.Path() / "missing").string()).empty());
    EXPECT_TRUE(FileSha1(folder.Path().string()).empty());
}

TEST(SystemQueriesTest, FoldersAndTexts)
{
    TempFolder folder("qrx-dir-");
    EXPECT_TRUE(EnsureDirectory(folder.Path().string()));
    EXPECT_TRUE(EnsureDirectory((folder.Path() / "a").string()));
    // Only the last folder of a path is made: "x" does not exist, so "x/y" fails.
    EXPECT_FALSE(EnsureDirectory((folder.Path() / "x" / "y").string()));
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim(" \n"), "");
    // Strings count from 1, with a placeholder at index 0. Index 0 and an index past the end both
    // give "na".
    EXPECT_EQ(SmbiosString({"", " one ", "two"}, 1), "one");
    EXPECT_EQ(SmbiosString({"", "one"}, 0), "na");
    EXPECT_EQ(SmbiosString({"", "one"}, 2), "na");
}

TEST(SystemQueriesTest, SkippedTablesAndModulesAreLogged)
{
    const struct
    {
        std::vector<std::uint8_t> raw;
        std::string line;
    } cases[] = {
        // The version is the decimal number "major.minor": 2.0 is 2.
        {Raw(2, 0, {MemoryDevice(40, 8192, "X", 3200)}), "D: Unable to process RAM conf 2"},
        {Raw(1, 9, {MemoryDevice(40, 8192, "X", 3200)}), "D: Unable to process RAM conf 1.9"},
        {Raw(3, 4, {MemoryDevice(20, 8192, "SHORT", 0)}), "D: WARN: Unable to process RAM module 14h"},
        {{}, "D: Unable to read RAM conf"},
    };
    for (const auto& c : cases)
    {
        // A fresh log for each case, so that a line from an earlier case cannot satisfy this one.
        const LogCapture log;
        EXPECT_EQ(Read(c.raw).partNumber, "");
        EXPECT_TRUE(log.Has(c.line)) << log.Text();
    }
    // 2.1 and 3.10 (minor 10) are new enough.
    for (const auto& [major, minor] : {std::pair{2, 1}, std::pair{3, 10}})
    {
        const LogCapture log;
        EXPECT_EQ(Read(Raw(major, minor, {MemoryDevice(40, 8192, "PART", 3200)})).partNumber, "PART") << major << minor;
        EXPECT_EQ(log.Text().find("Unable"), std::string::npos) << log.Text();
    }
}

TEST(SystemQueriesTest, OpensOnlyFoldersAndLogsEachRequest)
{
    TempFolder root("qrx-open-");
    std::filesystem::create_directories(root.Path() / "User" / "RunHistory");
    std::ofstream(root.Path() / "User" / "file.txt") << "x";
    // Declared after `root` and so destroyed before it: the process has left the folder by the
    // time that object goes.
    const WorkingFolder here(root.Path());
    const struct
    {
        std::string path;
        std::string logged; // the path as the log line shows it
        bool opened;
    } cases[] = {
        {"User/RunHistory", "User/RunHistory", true},
        {"User\\RunHistory", "User/RunHistory", true}, // written for Windows
        {(root.Path() / "User").string(), (root.Path() / "User").string(), true},
        {"User/file.txt", "User/file.txt", false},        // a file is never handed to the opener
        {"User/missing", "User/missing", false},
    };
    for (const auto& c : cases)
    {
        const LogCapture log;
        FolderStarts starts;
        OpenFolder(c.path);
        EXPECT_TRUE(log.Has("I: Opening folder:" + c.logged)) << log.Text();
        if (c.opened)
        {
            ASSERT_EQ(starts.started.size(), 1u) << c.path;
            // The opener gets an absolute path, while the log line keeps the relative one.
            // Comparing as paths rather than strings ignores doubled separators.
            EXPECT_EQ(std::filesystem::path(starts.started[0]), std::filesystem::absolute(c.logged));
        }
        else
        {
            EXPECT_TRUE(starts.started.empty()) << c.path;
            EXPECT_NE(log.Text().find("E: Open folder:" + c.logged + " failed code:"), std::string::npos) << log.Text();
        }
    }
    const LogCapture log;
    FolderStarts starts;
    // An empty path is dropped before the request is logged, unlike a missing folder, which leaves
    // two lines.
    OpenFolder("");
    EXPECT_TRUE(starts.started.empty());
    EXPECT_EQ(log.Text(), "");
}

TEST(SystemQueriesTest, TheWindowsDesktopRequestsReachFoldersAndTheDiskTool)
{
    TempFolder root("qrx-shortcut-");
    std::filesystem::create_directories(root.Path() / "User" / "RunHistory");
    const WorkingFolder here(root.Path());
    InstallDesktopShortcuts();
    {
        // The history window's "Open history folder" goes through OpenFolder.
        const LogCapture log;
        FolderStarts starts;
        // With no source set, the getter still has to return a usable one, since the next line
        // calls through it.
        SetRunHistorySource(nullptr);
        GetRunHistorySource()->OpenHistoryFolder();
        EXPECT_TRUE(log.Has("I: Opening folder:User/RunHistory")) << log.Text();
        ASSERT_EQ(starts.started.size(), 1u);
        EXPECT_EQ(std::filesystem::path(starts.started[0]), root.Path() / "User" / "RunHistory");
    }
    {
        // No disk tool below this root: the press is only logged.
        const LogCapture log;
        OpenDiskTool(root.Path());
        EXPECT_TRUE(log.Has("W: Desktop shortcut diskmgmt.msc is not available here")) << log.Text();
    }
    {
        // One there: it starts, with its name as its only argument.
        std::filesystem::create_directories(root.Path() / "usr" / "bin");
        const std::filesystem::path tool = root.Path() / "usr" / "bin" / "gnome-disks";
        const std::filesystem::path marker = root.Path() / "started";
        // The tool writes its line beside the marker and renames it there, so the
        // marker never shows up empty before its line is written.
        std::ofstream(tool) << "#!/bin/sh\necho \"$0 $#\" > " << marker.string() << ".part && mv "
                            << marker.string() << ".part " << marker.string() << "\n";
        // A newly written file is not executable, and the script has to be before it can be
        // started.
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        const LogCapture log;
        OpenDiskTool(root.Path());
        EXPECT_TRUE(log.Has("I: Opening disk tool:" + tool.string())) << log.Text();
        // The tool runs as a process of its own, so its marker is awaited for about 5 seconds at
        // most (500 times 10 ms). If it never appears, the line read below stays empty and the
        // comparison fails.
        for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(marker);
        std::string line;
        std::getline(in, line);
        // The script prints its own path and the count of arguments after it, hence the 0.
        EXPECT_EQ(line, tool.string() + " 0");
    }
    // The handler is global: cleared here so that it does not stay set for the tests that follow.
    ShellOpenHandler = nullptr;
}
