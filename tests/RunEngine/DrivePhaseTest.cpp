/*
 * Runs the engine's drive phase on fake machines built from disk tables and mount fixtures, with a
 * scripted or the real QRXDriveBench as the child program. RunDrivePhase takes the drives through
 * the core suite and starts the sustained-write job; AwaitSecondaryBenches then waits for that job
 * and appends its drive to the components, so checks of sustained results must follow the wait.
 * The fixture runs the wait on a fake clock, and the last test switches to real time.
 */
#include "RunEngine/DrivePhase.h"

#include "Core/ResultFile.h"
#include "EngineTestSupport.h"
#include "RunEngine/RunEngine.h"
#include "RunEngine/SecondaryJobs.h"
#include "WmiTestSupport.h"
#include "tests/Platform/FixtureRoots.h"

#include <boost/property_tree/json_parser.hpp>

using namespace EngineTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
constexpr std::uint64_t GiB = 1ull << 30;

// A final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

class DrivePhaseTest : public EngineLogFixture
{
protected:
    void SetUp() override
    {
        EngineLogFixture::SetUp();
        // Polls take a moment of real time and a second of the engine's clock.
        SetSecondaryWaitSleep(
            [](std::uint32_t milliseconds)
            {
                // A wait of 1000 ms moves the clock by 1000 but costs about 10 ms, which still
                // gives the child process real time to finish between polls.
                FakeNow += milliseconds;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
    }
    void TearDown() override
    {
        // Jobs are joined before the sleep hook, clock and console are put back, because a job
        // still running could use them.
        SecondaryJobs().JoinAndClear();
        SetSecondaryWaitSleep({});
        EngineLogFixture::TearDown();
    }

    TempFolder folder;
};

} // namespace

TEST_F(DrivePhaseTest, EachDriveIsMergedOrFailsOnItsOwn)
{
    WmiTables tables;
    const std::vector<std::string> drives = {"/a", "/b", "/c", "/d", "/e"};
    for (std::uint32_t i = 0; i < drives.size(); ++i)
        AddDisk(tables, i, "/dev/sd" + std::string(1, static_cast<char>('a' + i)), "SCSI", "",
                WmiValue::UInt64(100 * GiB),
                {{"Disk #" + std::to_string(i) + ", Partition #0",
                  WmiValue::UInt64(1048576),
                  {{drives[i], (50 - i) * GiB}}}});
    ScopedWmiProvider provider([&] { return std::make_unique<TableSource>(tables); });

    // The text spans the end of one request field and the start of the next, so it picks this
    // drive's core request and leaves the later SustainedWrite request for /a to its own branch.
    // It relies on the request's keys being in alphabetical order.
    const auto core = [](const std::string& drive)
    { return "when \"" + drive + "\",\"DRIVE_TESTSUITE\":\"Core\""; };
    // The replies cover five outcomes: /a has benchmarks, /b has facts but no benchmarks, /c is
    // broken JSON, /d sends no reply and /e has an object where a list is expected. Adjacent raw
    // strings without a comma form a single scenario line.
    const std::filesystem::path program = InstallChild(
        folder.Path(), "QRXDriveBench",
        {core("/a"), "out B: INFO: measuring /a",
         // The reply's fileSystem replaces the record's.
         R"(out R: {"benchmarks":[{"sequentialWrite":1234.5},{"random4KRead":"x"}],)"
         R"("componentInfo":[{"ioMode":"direct"},{"fileSystem":"xfs"}]})",
         core("/b"), R"(out R: {"componentInfo":[{"ioMode":"buffered"}]})", core("/c"), "out R: {oops",
         core("/d"), "out S: nothing to say", core("/e"), R"(out R: {"componentInfo":{"ioMode":"direct"}})",
         "when \"SustainedWrite\"", R"(out R: {"benchmarks":[{"sustainedWrite":999}]})"});

    RunState run;
    run.folder = folder.Path();
    run.options.fast = true;
    run.collector = SystemInfoCollector(FixtureRoots(FixtureFolder("vm")));
    // Puts the system volume on a drive whose benchmark fails, so the driveOnSysDisk fact checked
    // below can only come from the drive's record.
    run.collector.systemDrive = "/c";
    run.runStartMs = FakeNow;
    RunDrivePhase(run);

    // Drives without core results are in the list at once, in target order.
    std::vector<std::string> listed;
    // /a is held back in CoreDriveResults while its sustained write is outstanding; the other four
    // have nothing more to wait for.
    for (const auto& [key, component] : run.components)
        listed.push_back(component.get<std::string>("componentInfo.basePath"));
    EXPECT_THAT(listed, ElementsAre("/b", "/c", "/d", "/e"));
    ASSERT_EQ(run.CoreDriveResults.count("/a"), 1u);
    Leaves leaves;
    Flatten(run.CoreDriveResults["/a"], "", leaves);
    // The two sizes use different units: 50 GiB free is given as 50, but 100 GiB capacity is
    // 107374182400 bytes and is given as 107. A replaced key such as fileSystem keeps its place, a
    // new one such as ioMode goes to the end, and a text value in benchmarks keeps its JSON
    // quotes.
    EXPECT_THAT(leaves, ElementsAre("componentInfo.familyGroup=Drive", "componentInfo.driveOnSysDisk=false",
                                    "componentInfo.basePath=/a", "componentInfo.fileSystem=xfs",
                                    "componentInfo.freeGB=50", "componentInfo.startingOffset=1048576",
                                    "componentInfo.phyIndex=0", "componentInfo.phyInterfaceType=SCSI",
                                    "componentInfo.phyModel=Disk 0", "componentInfo.phyCapacityGB=107",
                                    "componentInfo.phyMinFreeGB=50", "componentInfo.ioMode=direct",
                                    "benchmarks.sequentialWrite=1234.5", "benchmarks.random4KRead=\"x\""));
    // Facts of a reply are merged even when it has no benchmarks and the drive is reported as
    // skipped.
    EXPECT_EQ(run.components.front().second.get<std::string>("componentInfo.ioMode"), "buffered");
    // The failed drive keeps the record's facts.
    EXPECT_EQ(std::next(run.components.begin())->second.get<std::string>("componentInfo.driveOnSysDisk"),
              "true");
    EXPECT_TRUE(run.clientCrashed);
    EXPECT_THAT(run.LaunchedDrives, ElementsAre("/a"));

    const std::vector<std::string> log = LoggedMessages();
    EXPECT_EQ(log.front(), "B INFO: Starting drive tests");
    EXPECT_THAT(log, Contains("B INFO: measuring /a"));
    // Each drive without results says so on the console.
    EXPECT_THAT(log, Contains("B WARN: Skipping drive /b (Disk 1): its drive benchmark gave no results, reply "
                              "{\"componentInfo\":[{\"ioMode\":\"buffered\"}]}"));
    EXPECT_THAT(log, Contains(::testing::StartsWith("B WARN: Skipping drive /d (Disk 3): its drive benchmark gave "
                                                    "no results")));
    EXPECT_THAT(log, Contains(::testing::MatchesRegex(
                         "B ERROR: DriveBench failed with error: parse error .* \\(\\{oops\\)")));
    // This reply parses, but stepping through componentInfo yields a plain string where an object
    // is expected. The JSON library's exception ends up in the same message as a parse error, with
    // the reply quoted.
    EXPECT_THAT(log,
                Contains("B ERROR: DriveBench failed with error: cannot use key() for non-object iterators "
                         "({\"componentInfo\":{\"ioMode\":\"direct\"}})"));
    for (const std::string& drive : drives)
        EXPECT_THAT(log, Contains("S INFO: Completed Core drive benchmarks on " + drive));
    EXPECT_EQ(log.back(), "B INFO: Launching sustained write bench on /a");

    AwaitSecondaryBenches(run);
    ASSERT_EQ(run.components.size(), 5u);
    EXPECT_EQ(run.components.back().second.get<std::string>("benchmarks.sustainedWrite"), "999");
    // Read after the wait, since the sixth start belongs to the sustained-write job. That request
    // passes on the sequentialWrite value of the core reply, 1234.5, as DRIVE_MEASURED_SW_MBPS.
    EXPECT_THAT(
        Lines(ReadText(program.string() + ".requests")),
        ElementsAre(R"({"DRIVE_RUNFAST_DEV":true,"DRIVE_TARGETDRIVE":"/a","DRIVE_TESTSUITE":"Core"})",
                    R"({"DRIVE_RUNFAST_DEV":true,"DRIVE_TARGETDRIVE":"/b","DRIVE_TESTSUITE":"Core"})",
                    R"({"DRIVE_RUNFAST_DEV":true,"DRIVE_TARGETDRIVE":"/c","DRIVE_TESTSUITE":"Core"})",
                    R"({"DRIVE_RUNFAST_DEV":true,"DRIVE_TARGETDRIVE":"/d","DRIVE_TESTSUITE":"Core"})",
                    R"({"DRIVE_RUNFAST_DEV":true,"DRIVE_TARGETDRIVE":"/e","DRIVE_TESTSUITE":"Core"})",
                    R"({"DRIVE_MEASURED_SW_MBPS":1234.5,"DRIVE_RUNFAST_DEV":true,"DRIVE_TARGETDRIVE":"/a",)"
                    R"("DRIVE_TESTSUITE":"SustainedWrite"})"));
}

TEST_F(DrivePhaseTest, NoTargetNoBatch)
{
    // A container: the system volume is on no disk the machine lists. The console says
    // that the drive tests were skipped, and why.
    WmiTables tables;
    ScopedWmiProvider provider([&] { return std::make_unique<TableSource>(tables); });
    std::filesystem::create_directories(folder.Path() / "proc/self");
    // The first entry is the root mount; the fields after its dash give the type and the source,
    // both "overlay", which the warning quotes.
    WriteText(folder.Path() / "proc/self/mountinfo",
              "600 550 0:52 / / rw,relatime master:1 - overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c\n"
              "601 600 0:55 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n");
    SystemRoots roots;
    roots.proc = folder.Path() / "proc";
    RunState run;
    run.folder = folder.Path();
    run.collector = SystemInfoCollector(roots);
    run.collector.systemDrive = "/";
    RunDrivePhase(run);
    AwaitSecondaryBenches(run);
    EXPECT_TRUE(run.components.empty());
    EXPECT_THAT(LoggedMessages(),
                ElementsAre("B INFO: Starting drive tests", "S WARN Query Win32_DiskDrives failed.",
                            "S INFO: PreSelection targets", "S INFO: Post selection targets",
                            "B WARN: Skipping the drive tests: no mounted volume was found on a disk device of this "
                            "machine (the system volume / is mounted from \"overlay\", file system type overlay)",
                            "B INFO: Waiting for secondary benchmarks"));
}

// A whole fast run of the engine in this process with the real drive benchmark: the
// machine is a fixture whose one volume is mounted on a temporary folder, which is
// then the only place the benchmark writes to.
TEST_F(DrivePhaseTest, FastRunWithTheDriveBenchmark)
{
    // Real time: the benchmark takes its time, and the wait polls once a second.
    SetEngineClock(TimeGetTime);
    // An empty function brings back the real sleep. The log reset has to come after the change of
    // clock, because elapsed time counts from the reading taken at the last reset.
    SetSecondaryWaitSleep({});
    ResetEngineLog();
    std::filesystem::copy_file(DRIVE_BENCH_PROGRAM, folder.Path() / "QRXDriveBench");
    TempFolder target;
    FixtureCopy machine("vm");
    machine.Write("proc/self/mountinfo",
                  "27 1 254:0 / " + target.Path().string() + " rw,relatime - ext4 /dev/vda rw\n");
    EngineEnvironment environment;
    environment.folder = folder.Path();
    std::ostringstream output;
    std::ostringstream errors;
    environment.console = &output;
    environment.errors = &errors;
    // The sizes are given for the mount path, so freeGB is 40 whatever the real disk under the
    // temporary folder holds.
    environment.roots = FixtureRoots(machine.Folder(), {{target.Path().string(), {100 * GiB, 40 * GiB}}});

    ASSERT_EQ(RunEngineMain({"rfd0010"}, environment), 0) << errors.str();
    EXPECT_THAT(output.str(), HasSubstr("INFO: Starting drive tests\r\n"));
    EXPECT_THAT(output.str(),
                HasSubstr("INFO: Launching sustained write bench on " + target.Path().string() + "\r\n"));

    const std::optional<std::string> text = DecodeResultFile(ReadText(folder.Path() / "rawresults.dat"));
    ASSERT_TRUE(text);
    PropertyTree document;
    std::istringstream stream(*text);
    boost::property_tree::read_json(stream, document);
    EXPECT_EQ(document.get<std::string>("systemInfo.clientCrashed"), "false");
    EXPECT_EQ(document.get<std::string>("systemInfo.osVersion"), "6.18.44-fc-v1607");
    const PropertyTree& components = document.get_child("components");
    // Core and sustained results of the drive end up in one component.
    ASSERT_EQ(components.size(), 1u);
    const PropertyTree& drive = components.front().second;
    EXPECT_EQ(drive.get<std::string>("componentInfo.familyGroup"), "Drive");
    EXPECT_EQ(drive.get<std::string>("componentInfo.basePath"), target.Path().string());
    EXPECT_EQ(drive.get<std::string>("componentInfo.freeGB"), "40");
    EXPECT_EQ(drive.get<std::string>("componentInfo.phyModel"), "Virtio 1.0 block device");
    EXPECT_EQ(drive.get<std::string>("componentInfo.testFileMB"), "16");
    // A missing key reads as "0" and fails the comparison under its own name, where a plain get
    // would throw.
    for (const char* key :
         {"sequentialWrite", "sequentialRead", "random4KRead", "random4KWrite", "sustainedWrite"})
        EXPECT_GT(std::atof(drive.get<std::string>(std::string("benchmarks.") + key, "0").c_str()), 0.0)
            << key;
    // The benchmark's files are gone with it.
    EXPECT_TRUE(std::filesystem::is_empty(target.Path()));
    // DriveBench occurs in the engine's messages about a failed benchmark, so its absence means
    // none was printed.
    EXPECT_THAT(output.str(), Not(HasSubstr("DriveBench")));
    EXPECT_THAT(output.str(), Not(HasSubstr("timed out")));
}
