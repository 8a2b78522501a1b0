// The run history store: numbering, scanning in batches, reading records, notes and
// removal, in a fresh current folder per case with the log captured.
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Flow/RunHistory.h"
#include "FlowTestSupport.h"
#include "tests/TempFolder.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// The store works on global state and on the relative path User/RunHistory, so the fixture resets
// every global both before and after a case. Because the current folder belongs to the whole
// process, two of these cases cannot run at the same time on threads of one process.
class RunHistoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Kept before the folder changes, as TearDown needs it to go back. The steps below it use
        // relative paths and so depend on the new current folder.
        m_previous = fs::current_path();
        fs::current_path(m_folder.Path());
        fs::create_directories("User/RunHistory");
        ASSERT_TRUE(OpenLogFile(m_folder.Path() / "test.log"));
        RunHistory.clear();
        SelectedRunId = 0;
        HistoryRescanPending = false;
        ComponentDetailsWindows.clear();
    }
    void TearDown() override
    {
        LogFile.close();
        RunHistory.clear();
        ComponentDetailsWindows.clear();
        SelectedRunId = 0;
        HistoryRescanPending = false;
        // Runs while m_folder still exists, since members are destroyed only after TearDown; the
        // process has left the temporary folder by then.
        fs::current_path(m_previous);
    }

    static void WriteRun(const std::string& name, const std::string& text)
    {
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // the text is complete on disk before a scan reads it.
        std::ofstream(fs::path("User/RunHistory") / name, std::ios::binary) << text;
    }
    // A file that cannot be opened gives an empty string and no error, so a comparison with
    // non-empty text also proves that the file exists.
    static std::string ReadText(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Reads the file while LogFile still has it open, so a line is found only once it has been
    // flushed.
    std::string Log() const { return ReadText(m_folder.Path() / "test.log"); }

    static std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

    TempFolder m_folder{"qrx-history-"};
    fs::path m_previous;
};

// Five components: two SSDs test the numbering of a repeated type, and the CPU's benchmark columns
// are split over two objects that must end up in one list.
const char* const FullRecord = R"({"urqrxver":5.33,"urid":4711,"urts":1.7e12,"urstatus":87,"urmsname":"Box",)"
                               R"("urmsurl":"https://x/m","urrjwarn":"","userComponents":[)"
                               R"({"uctype":"CPU","ucstatus":90,"ucurl":"https://x/c","ucdesc":"Cpu 1",)"
                               R"("ucbenchcols":[{"1C":101.5,"2C":200},{"8C":700}]},)"
                               R"({"uctype":"GPU","ucstatus":80},{"uctype":"SSD"},{"uctype":"SSD","ucdisq":"slow"},)"
                               R"({"uctype":"RAM"}]})";
} // namespace

TEST(RunNumberTest, WholeNameRules)
{
    // The whole name must be a decimal number that fits 32 bits. Leading zeros are accepted, so
    // "007" and "7" give the same run. The smallest value is spelled -2147483647 - 1 because
    // 2147483648 does not fit an int literal.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
        {"12", 12},          {"-3", -3},          {"007", 7},      {"0", 0},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt},  {"-", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt},
        {"5 ", std::nullopt}, {"x.json", std::nullopt}, {"1e3", std::nullopt}, {"--1", std::nullopt}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(ParseRunNumber(name), expected) << name;
}

TEST_F(RunHistoryTest, NumbersFollowTheLargestRun)
{
    EXPECT_EQ(MaxRunId(), 0);
    WriteRun("1", "{}");
    WriteRun("2", "{}");
    WriteRun("10", "{}");
    WriteRun("x.json", "{}");
    // A folder with a numeric name does not count as a run; if it did, the largest would be 99 and
    // the save below would go to 100 instead of 11.
    fs::create_directory("User/RunHistory/99");
    EXPECT_EQ(MaxRunId(), 10);
    SoundRecorder sounds;
    SaveRunRecord(Bytes(R"({"urid":1})"));
    EXPECT_EQ(ReadText("User/RunHistory/11"), R"({"urid":1})");
    EXPECT_TRUE(HistoryRescanPending);
    EXPECT_THAT(Log(), HasSubstr("I: Wrote run result:11"));
    EXPECT_EQ(sounds.Entries(), std::vector<int>{18});
    // The mask drops special bits such as set-group-id, which leaves the exact owner-only read and
    // write rights to compare.
    EXPECT_EQ(fs::status("User/RunHistory/11").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RunHistoryTest, OnlyNonRunFilesStartAtOne)
{
    WriteRun("x.json", "{}");
    SaveRunRecord(Bytes("{}"));
    EXPECT_TRUE(fs::exists("User/RunHistory/1"));
    ScanRunHistory(false);
    EXPECT_THAT(Log(), HasSubstr("E: Skipping invalid result file:x.json"));
    EXPECT_EQ(RunHistory.size(), 1u);
}

// One more than 2147483647 does not fit the 32-bit run number. The save must take a free number
// instead, here 3 after 1 and 2, and leave the existing files untouched.
TEST_F(RunHistoryTest, TheLargestNumberTakenDoesNotWrap)
{
    WriteRun("2147483647", "{}");
    WriteRun("1", "{}");
    WriteRun("2", "{}");
    SaveRunRecord(Bytes(R"({"new":1})"));
    EXPECT_EQ(ReadText("User/RunHistory/3"), R"({"new":1})");
    EXPECT_EQ(ReadText("User/RunHistory/2147483647"), "{}");
    EXPECT_FALSE(fs::exists("User/RunHistory/-2147483648"));
}

TEST_F(RunHistoryTest, MissingFolderIsMadeAndAMissingParentWritesNothing)
{
    fs::remove_all("User/RunHistory");
    SaveRunRecord(Bytes("{}"));
    EXPECT_TRUE(fs::exists("User/RunHistory/1"));
    // Only the last folder level is created on demand: with User itself gone, the save logs an
    // error and creates nothing.
    fs::remove_all("User");
    SaveRunRecord(Bytes("{}"));
    EXPECT_FALSE(fs::exists("User"));
    EXPECT_THAT(Log(), HasSubstr("E: Failed to create directory:User/RunHistory"));
}

TEST_F(RunHistoryTest, ReadsEveryFieldAndTheParts)
{
    WriteRun("12", FullRecord);
    ScanRunHistory(true);
    // The key is the file name, 12, not the urid inside the record, which is 4711.
    ASSERT_EQ(RunHistory.count(12), 1u);
    RunRecord& r = RunHistory[12];
    EXPECT_FLOAT_EQ(r.version, 5.33f);
    EXPECT_EQ(r.runId, 4711);
    EXPECT_EQ(r.timestamp, 1700000000000);
    EXPECT_EQ(r.status, 87);
    EXPECT_EQ(r.systemName, "Box");
    EXPECT_EQ(r.systemLink, "https://x/m");
    ASSERT_EQ(r.components.size(), 5u);
    const RunComponent& cpu = r.components[0];
    EXPECT_EQ(cpu.type, "CPU");
    EXPECT_EQ(cpu.status, 90);
    EXPECT_EQ(cpu.description, "Cpu 1");
    // The columns of both objects are joined in file order, and whole numbers such as 200 are read
    // as floats.
    const std::vector<std::pair<std::string, float>> columns{{"1C", 101.5f}, {"2C", 200.0f}, {"8C", 700.0f}};
    EXPECT_EQ(cpu.benchColumns, columns);
    EXPECT_EQ(r.components[3].disqualification, "slow");
    // One letter for each type in order of first appearance, a count where a type repeats (S2 for
    // the two SSDs), then the total in brackets.
    EXPECT_EQ(r.PartsText(), "C|G|S2|R (5)");
    // The label takes its run number from this global, not from the record, so it must be set
    // first. The first SSD gets no suffix and the second gets ".2".
    SelectedRunId = 12;
    EXPECT_EQ(RunComponentLabel(r.components[2]), "Run: 12 SSD");
    EXPECT_EQ(RunComponentLabel(r.components[3]), "Run: 12 SSD.2");
    EXPECT_EQ(r.components[3].ordinal, 2);
}

TEST_F(RunHistoryTest, CorruptRecordsAreSkippedAndTheOthersLoad)
{
    // Each entry breaks one rule: an unknown component type, a wrong JSON type, a number out of
    // range, text that is not JSON, or a top level that is not an object.
    const std::vector<std::pair<std::string, std::string>> corrupt{
        {"1", R"({"userComponents":[{"uctype":"CPUX"}]})"},
        {"2", R"({"urid":"12"})"},
        {"3", R"({"urmsname":5})"},
        {"4", R"({"urstatus":1e30})"},
        {"5", R"({"urts":1e300})"},
        {"6", "not json"},
        {"7", "[1,2]"},
        {"8", R"({"userComponents":[{"uctype":"GPU","ucbenchcols":[{"a":"x"}]}]})"},
        {"9", R"({"userComponents":"CPU"})"},
    };
    for (const auto& [name, text] : corrupt)
        WriteRun(name, text);
    // Still a valid record: the fraction is cut, so 20.9 becomes 20, and a null component list is
    // accepted.
    WriteRun("20", R"({"urid":20.9,"userComponents":null})");
    // There are ten files and a scan in this mode takes at most five new records, so one call
    // might not reach them all.
    for (int scan = 0; scan < 3; ++scan)
        ScanRunHistory(true);
    // Checked before the lookup below, because operator[] would insert an empty record if 20 were
    // missing.
    EXPECT_EQ(RunHistory.size(), 1u);
    EXPECT_EQ(RunHistory[20].runId, 20);
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("E: Skipping corrupt result:1 Invalid component"));
    EXPECT_THAT(log, HasSubstr("E: Processing field:urid"));
    EXPECT_THAT(log, HasSubstr("E: Processing field:urmsname"));
    EXPECT_THAT(log, HasSubstr("E: Processing field:urstatus"));
    EXPECT_THAT(log, HasSubstr("E: Processing field:urts"));
    for (const auto& [name, text] : corrupt)
        EXPECT_THAT(log, HasSubstr("E: Skipping corrupt result:" + name + " ")) << name;
}

// Twelve files load as 5, 10 and 12. The rescan flag stays set while files remain and clears with
// the last batch.
TEST_F(RunHistoryTest, ScansFiveNewRecordsAtATime)
{
    for (int i = 1; i <= 12; ++i)
        WriteRun(std::to_string(i), "{}");
    ScanRunHistory(true);
    EXPECT_EQ(RunHistory.size(), 5u);
    EXPECT_TRUE(HistoryRescanPending);
    ScanRunHistory(true);
    EXPECT_EQ(RunHistory.size(), 10u);
    EXPECT_TRUE(HistoryRescanPending);
    ScanRunHistory(true);
    EXPECT_EQ(RunHistory.size(), 12u);
    EXPECT_FALSE(HistoryRescanPending);
    // Later batches meet the files already loaded and must pass over them without reporting them
    // as duplicates.
    EXPECT_THAT(Log(), Not(HasSubstr("duplicate")));
}

TEST_F(RunHistoryTest, SameValueTwiceIsOneDuplicateOnAFullScan)
{
    WriteRun("7", "{}");
    WriteRun("007", "{}");
    WriteRun("-3", "{}");
    ScanRunHistory(false);
    EXPECT_EQ(RunHistory.size(), 2u);
    EXPECT_TRUE(RunHistory.contains(-3));
    const std::string log = Log();
    // The message is searched without a file name, since the folder's listing order is unspecified
    // and either "7" or "007" may come second. The second search starts one character on to prove
    // there is no other.
    const auto first = log.find("E: Skipping duplicate result file:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("E: Skipping duplicate result file:", first + 1), std::string::npos);
}

TEST_F(RunHistoryTest, NoteIsWrittenBackWholeAndCompact)
{
    // The unknown key "zz" must survive the rewrite, while the line breaks and indentation go. In
    // the result the keys stand in alphabetical order and the note's two-byte character is written
    // unescaped.
    WriteRun("3", "{\n  \"urid\": 3,\n  \"zz\": [1, 2]\n}");
    ScanRunHistory(true);
    RunRecord& r = RunHistory[3];
    r.note = "fast \xC3\xA9";
    SoundRecorder sounds;
    EXPECT_TRUE(SaveRunNote(r, 3));
    EXPECT_EQ(ReadText("User/RunHistory/3"), "{\"urid\":3,\"v_urnote\":\"fast \xC3\xA9\",\"zz\":[1,2]}");
    EXPECT_THAT(Log(), HasSubstr("I: Saved result:3"));
    // A note that is not UTF-8 cannot be written as JSON: the file stays as it was.
    r.note = "bad \xFF";
    EXPECT_FALSE(SaveRunNote(r, 3));
    EXPECT_EQ(ReadText("User/RunHistory/3"), "{\"urid\":3,\"v_urnote\":\"fast \xC3\xA9\",\"zz\":[1,2]}");
    EXPECT_THAT(Log(), HasSubstr("E: Unable save result:3 "));
    // No temporary file is left beside the runs.
    int files = 0;
    for (const auto& entry : fs::directory_iterator("User/RunHistory"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

TEST_F(RunHistoryTest, RemovingMovesTheFileAndPicksTheNextRun)
{
    for (const char* name : {"1", "2", "3"})
        WriteRun(name, R"({"userComponents":[{"uctype":"CPU"}]})");
    ScanRunHistory(false);
    SelectedRunId = 2;
    // The windows are keyed by the component label, which holds the run number; removing run 2
    // must close its own window and leave that of run 3 open.
    ComponentDetailsWindows["Run: 2 CPU"] = {true, RunHistory[2].components[0]};
    ComponentDetailsWindows["Run: 3 CPU"] = {true, RunHistory[3].components[0]};
    RemoveSelectedRun();
    EXPECT_FALSE(fs::exists("User/RunHistory/2"));
    EXPECT_TRUE(fs::exists("User/RunHistory/Removed/2"));
    EXPECT_FALSE(RunHistory.contains(2));
    EXPECT_EQ(SelectedRunId, 3);
    EXPECT_FALSE(ComponentDetailsWindows.contains("Run: 2 CPU"));
    EXPECT_TRUE(ComponentDetailsWindows.contains("Run: 3 CPU"));
    EXPECT_THAT(Log(), HasSubstr("I: Removed run:2"));
    EXPECT_THAT(EventTrail::Record().Text(), HasSubstr(",HstDelUR2"));

    RemoveSelectedRun(); // the newest: the selection falls back to the new newest
    EXPECT_EQ(SelectedRunId, 1);
    // Saving again reuses the newest free number; a later removal of that number
    // replaces the file in Removed.
    SaveRunRecord(Bytes(R"({"again":2})"));
    // Runs 2 and 3 are both gone from the folder, so the largest is 1 and the new record becomes
    // 2. The files in Removed do not count.
    EXPECT_EQ(ReadText("User/RunHistory/2"), R"({"again":2})");
    // Saving writes only the file; this scan brings run 2 into RunHistory before it is selected
    // and removed.
    ScanRunHistory(true);
    SelectedRunId = 2;
    RemoveSelectedRun();
    EXPECT_EQ(ReadText("User/RunHistory/Removed/2"), R"({"again":2})");
    EXPECT_EQ(SelectedRunId, 1);
    RemoveSelectedRun();
    EXPECT_TRUE(RunHistory.empty());
    // With no run left to pick, the selection keeps its old number, so SelectedRunId may name a
    // run that no longer exists.
    EXPECT_EQ(SelectedRunId, 1);

    SelectedRunId = 42;
    RemoveSelectedRun();
    EXPECT_THAT(Log(), HasSubstr("E: Failed to remove run:42 "));
}

TEST(RunNoteTest, EditingCutKeepsWholeCharacters)
{
    // The limit is 63 bytes, not characters: 70 ASCII letters are cut to 63.
    const std::string ascii(70, 'a');
    EXPECT_EQ(NoteForEditing(ascii), std::string(63, 'a'));
    EXPECT_EQ(NoteForEditing("short"), "short");
    // 62 ASCII bytes and a two-byte character: byte 63 would be its first half.
    const std::string split = std::string(62, 'a') + "\xC3\xA9" + "b";
    EXPECT_EQ(NoteForEditing(split), std::string(62, 'a'));
    // A four-byte character starting at byte 61.
    const std::string emoji = std::string(61, 'a') + "\xF0\x9F\x98\x80";
    EXPECT_EQ(NoteForEditing(emoji), std::string(61, 'a'));
    // 61 + 2 bytes is exactly 63, so a character that ends on the limit is kept.
    const std::string fits = std::string(61, 'a') + "\xC3\xA9";
    EXPECT_EQ(NoteForEditing(fits), fits);
}
