/*
 * Checks the text that SystemInfoCollector gathers into cpuInfo, systemInfo, systemDrive and
 * busDescriptions, together with the log lines written on the way. Machine facts come from a
 * fixture folder through SystemRoots, while WMI rows come either from the Linux row source over
 * that same folder or from tables filled by the test. A provider is installed before
 * CollectSystemInfo runs, because the collector's queries go through it; CountProcessors is also
 * called alone, with no provider set up for it. Much of the input is null, absent or out of range,
 * and then a default text is expected, often with a log line.
 */
#include "RunEngine/SystemInfoCollector.h"

#include "EngineTestSupport.h"
#include "WmiTestSupport.h"
#include "tests/Platform/FixtureRoots.h"

using namespace EngineTest;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace
{
using TextMap = std::map<std::string, std::string>;

// Test base that pairs hand-filled WMI tables with a fixture folder. A test fills the tables first
// and then calls Describe, which runs one whole collection over them.
class SystemInfoCollectorTest : public EngineLogFixture
{
protected:
    // A description of the tables, with the machine facts of the vm fixture.
    SystemInfoCollector Describe()
    {
        // The guard ends with this function, so everything has to be collected before the return;
        // the caller gets the finished maps. TableSource holds a reference to the tables, so it
        // sees whatever the test put there last.
        ScopedWmiProvider provider([this] { return std::make_unique<TableSource>(tables); });
        SystemInfoCollector collector(FixtureRoots(FixtureFolder("vm")));
        collector.CollectSystemInfo();
        return collector;
    }

    // GoogleTest builds a new fixture object for each test, so the tables start empty there. Tests
    // that loop over cases have to clear them between cases themselves.
    WmiTables tables;
};

// Clock (in MHz) and load are passed as WmiValue rather than as numbers, so a case can also give a
// null or a signed value.
WmiObject Processor(const std::string& name, WmiValue clock, WmiValue load)
{
    return Object("Win32_Processor", {{"Name", WmiValue::String(name)},
                                      {"SocketDesignation", WmiValue::String("LGA1700")},
                                      {"MaxClockSpeed", clock},
                                      {"ProcessorId", WmiValue::String("BFEBFBFF000906A3")},
                                      {"LoadPercentage", load}});
}

// The capacity is in bytes; the speed is a WmiValue so that a module can leave it null.
WmiObject Module(std::uint64_t bytes, WmiValue speed)
{
    return Object("Win32_PhysicalMemory", {{"Capacity", WmiValue::UInt64(bytes)}, {"Speed", speed}});
}

// The ull suffix makes the shift and the products built on it 64 bits wide: 8 * GiB is 8589934592,
// which does not fit in 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;
} // namespace

TEST_F(SystemInfoCollectorTest, DesktopFixture)
{
    const SystemRoots roots = FixtureRoots(FixtureFolder("desktop"));
    // Rows and collector read the same roots. The lambda keeps its own copy, so the source can be
    // made at any time while the provider is installed.
    ScopedWmiProvider provider([roots] { return MakeLinuxWmiRowSource(roots); });
    SystemInfoCollector collector(roots);
    collector.CollectSystemInfo();

    // With two processors the model gets the prefix "1st CPU: ", and a clock of 2100 MHz becomes
    // "2.1". The counts are totals over the machine: 2 packages, 4 cores and 8 threads.
    EXPECT_EQ(collector.cpuInfo, (TextMap{{"familyGroup", "Processor"},
                                          {"phyModel", "1st CPU: Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz"},
                                          {"socket", ""},
                                          {"actualClockFreq", "2.1"},
                                          {"cpuID", "BFEBFBFF000406F1"},
                                          {"cpuCount", "2"},
                                          {"cpuCores", "4"},
                                          {"cpuThreads", "8"}}));
    // A copy, because the lookup by operator[] and the erase below change the map.
    TextMap info = collector.systemInfo;
    // The time differs with every run, so only its form is checked and the key is then removed;
    // the other entries can be compared exactly as a whole. The seconds pattern also lets 60
    // through.
    EXPECT_THAT(info["userRunTime"],
                MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
    info.erase("userRunTime");
    EXPECT_EQ(info, (TextMap{
                        {"qrxVersion", "3.04"},
                        // Both samples of the fixture's processor times are the same: no load known.
                        {"ambCPULoad", "-1"},
                        {"freeRamGB", "20"},     // MemAvailable 20 GiB
                        {"totalRamGB", "31.25"}, // MemTotal as the one module, not rounded
                        {"ramFrequency", "0"},   // no module speed without SMBIOS
                        {"compSysManu", "Supermicro"},
                        {"compSysModel", "Super Server"},
                        {"osName", "Debian GNU/Linux 12 (bookworm)"},
                        {"osspName", ""},
                        {"osVersion", "6.1.0-18-amd64"},
                        {"mbManu", "Supermicro"},
                        {"mbModel", "X10DRi"},
                        {"mbSerial", "WM17AS001234"},
                        {"gfxModel", "NVIDIA GeForce GTX 1070"},
                        {"gfxManu", "NVIDIA Corporation"},
                        {"gfxDesc", "2560 x 1440 x 4294967296 colors"},
                        {"bioName", "3.2"},
                        {"bioVersion", "American Megatrends Inc. - 5.11"},
                        {"bioRelDate", "20191122000000.000000+000"},
                        {"smbiosFirmware", "3.2"},
                        {"smbiosVersion", "."},
                        {"sysUpTimeDays", "1.1"}, // 93600.5 s
                        {"sys32Or64Bit", "64Bit"},
                    }));
    EXPECT_EQ(collector.systemDrive, "/");
    // The size is checked before the lookup below, since operator[] would add an entry for a
    // missing key and change the count.
    EXPECT_EQ(collector.busDescriptions.size(), 3u);
    EXPECT_EQ(collector.busDescriptions["SCSI\\DISK&VEN_ATA&PROD_SAMSUNG_SSD_860\\sda&0"].description,
              "Samsung SSD 860 EVO 500GB");
    // Of these lines, the two starting with B are also expected on the console, without the letter
    // and ending in \r\n. They must be the last text there, so an S line such as the one for the
    // Ram Stick must not show up between or after them.
    EXPECT_THAT(LoggedMessages(),
                IsSupersetOf({"S INFO: Processing CPU", "B ERROR: Unable to identify Ambient CPU Load",
                              "S INFO: Processing Ram Stick 0", "B INFO: Gathering Device Info"}));
    EXPECT_THAT(
        console.str(),
        ::testing::EndsWith("ERROR: Unable to identify Ambient CPU Load\r\nINFO: Gathering Device Info\r\n"));
}

TEST_F(SystemInfoCollectorTest, VirtualMachineKeepsTheDefaultsOfWhatItCannotTell)
{
    const SystemRoots roots = FixtureRoots(FixtureFolder("vm"));
    ScopedWmiProvider provider([roots] { return MakeLinuxWmiRowSource(roots); });
    SystemInfoCollector collector(roots);
    collector.CollectSystemInfo();

    // No topology: the counts are left out.
    EXPECT_EQ(collector.cpuInfo, (TextMap{{"familyGroup", "Processor"},
                                          {"phyModel", "AMD EPYC"},
                                          {"socket", ""},
                                          {"actualClockFreq", "2.096"},
                                          {"cpuID", "178BEBFF00B00F21"}}));
    for (const char* key :
         {"compSysManu", "compSysModel", "osName", "osspName", "mbManu", "mbModel", "mbSerial", "gfxManu",
          "gfxDesc", "bioName", "bioVersion", "bioRelDate", "smbiosFirmware"})
        EXPECT_EQ(collector.systemInfo[key], "") << key;
    EXPECT_EQ(collector.systemInfo["gfxModel"], SoftwareAdapterCaption);
    // Major and minor version are joined by a dot that stays even when both are empty; 3 and 4
    // would give "3.4".
    EXPECT_EQ(collector.systemInfo["smbiosVersion"], ".");
    EXPECT_EQ(collector.systemInfo["osVersion"], "6.18.44-fc-v1607");
    // Whole lines are matched, so punctuation counts: the failed query has no colon after ERROR,
    // the topology line has one.
    EXPECT_THAT(LoggedMessages(), IsSupersetOf({"S ERROR: GetLogicalProcessorInformation is not supported.",
                                                "S ERROR Failed to execute query select "
                                                "Manufacturer,Product,SerialNumber from Win32_BaseBoard"}));
    // The key is built from bus, vendor, product and device name. Counting it does not insert it,
    // unlike a lookup by operator[].
    EXPECT_TRUE(collector.busDescriptions.count("SCSI\\DISK&VEN_VIRTIO&PROD_VIRTIO_1.0_BLOCK_DEVICE\\vda&0"));
}

TEST_F(SystemInfoCollectorTest, ProcessorModelClockAndLoad)
{
    // One set of processor rows with the texts expected from it. Empty rows stand for a query that
    // fails, not for one that succeeds without rows.
    struct Case
    {
        const char* name;
        std::vector<WmiObject> rows;
        std::string model, clock, load;
        std::vector<std::string> log; // lines expected among the logged ones
    };
    // The clock is given in MHz and expected in GHz without trailing zeros: 3600 gives "3.6", 2904
    // gives "2.904" and 3000 gives "3". With two rows the first one supplies model, clock and
    // load. Loads of 0 and 100 are still accepted, while 101 gives "-1". The load of -5 is read as
    // 4294967291, which is logged with six significant digits as 4.29497e+09.
    const std::vector<Case> cases = {
        {"one package, idle",
         {Processor("Intel Core i7 \t ", WmiValue::UInt32(3600), WmiValue::UInt32(0))},
         "Intel Core i7",
         "3.6",
         "0",
         {"S INFO: Processing CPU"}},
        {"two packages, busy",
         {Processor("Xeon", WmiValue::UInt32(2904), WmiValue::UInt32(100)),
          Processor("Other", WmiValue::UInt32(1000), WmiValue::UInt32(5))},
         "1st CPU: Xeon",
         "2.904",
         "100",
         {}},
        {"load above 100",
         {Processor("X", WmiValue::UInt32(3000), WmiValue::UInt32(101))},
         "X",
         "3",
         "-1",
         {"S ERROR: Got WMI CPU Load of 101"}},
        // A negative value arrives as its unsigned 32 bits.
        {"load below 0",
         {Processor("X", WmiValue::UInt32(3000), WmiValue::Int32(-5))},
         "X",
         "3",
         "-1",
         {"S ERROR: Got WMI CPU Load of 4.29497e+09"}},
        {"load unknown",
         {Processor("X", WmiValue::Null(), WmiValue::Null())},
         "X",
         "0",
         "-1",
         {"B ERROR: Unable to identify Ambient CPU Load"}},
        {"no processor", {}, "", "0", "-1", {"S ERROR during query Win32_Processor"}},
    };
    for (const Case& c : cases)
    {
        // Without the reset, a line logged in an earlier case could satisfy the list expected in
        // this one.
        ResetEngineLog();
        tables.classes.clear();
        // The class is left out when there are no rows, because TableSource reports a failed query
        // only for a class it cannot find. An empty vector stored under the name would count as an
        // answer.
        if (!c.rows.empty()) tables.classes["Win32_Processor"] = c.rows;
        const SystemInfoCollector collector = Describe();
        // at() throws on a missing key, so these checks also prove that the keys are written when
        // the query fails.
        EXPECT_EQ(collector.cpuInfo.at("phyModel"), c.model) << c.name;
        EXPECT_EQ(collector.cpuInfo.at("actualClockFreq"), c.clock) << c.name;
        EXPECT_EQ(collector.systemInfo.at("ambCPULoad"), c.load) << c.name;
        EXPECT_THAT(LoggedMessages(), IsSupersetOf(c.log)) << c.name;
        // A known load must leave neither of the two load errors behind; both contain "CPU Load",
        // so one substring covers them.
        if (c.load != "-1")
        {
            EXPECT_THAT(LoggedMessages(), Not(Contains(::testing::HasSubstr("CPU Load")))) << c.name;
        }
    }
}

TEST_F(SystemInfoCollectorTest, MemoryModulesAndFrequency)
{
    // The modules of one machine and the expected total in GiB and frequency in GHz, both as text.
    struct Case
    {
        std::vector<WmiObject> modules;
        std::string total, frequency;
    };
    // Capacities add up: 4 + 4 + 8 GiB gives "16", and 3 * GiB / 2 gives "1.5". A speed of 2666 is
    // rounded to one decimal, "2.7", and the null speeds of the later modules do not displace it.
    // The frequency is "0" when no speed is known, but empty for 5000 and 6000.
    const std::vector<Case> cases = {
        {{Module(8 * GiB, WmiValue::UInt32(4800)), Module(8 * GiB, WmiValue::UInt32(4800))}, "16", "4.8"},
        {{Module(4 * GiB, WmiValue::UInt32(2666)), Module(4 * GiB, WmiValue::Null()),
          Module(8 * GiB, WmiValue::Null())},
         "16",
         "2.7"},
        {{Module(6 * GiB, WmiValue::UInt32(5000))}, "6", ""},
        {{Module(6 * GiB, WmiValue::UInt32(6000))}, "6", ""},
        {{Module(3 * GiB / 2, WmiValue::Null())}, "1.5", "0"},
        {{}, "0", "0"},
    };
    for (const Case& c : cases)
    {
        ResetEngineLog();
        tables.classes.clear();
        if (!c.modules.empty()) tables.classes["Win32_PhysicalMemory"] = c.modules;
        const SystemInfoCollector collector = Describe();
        EXPECT_EQ(collector.systemInfo.at("totalRamGB"), c.total) << c.total;
        EXPECT_EQ(collector.systemInfo.at("ramFrequency"), c.frequency) << c.frequency;
        const std::vector<std::string> logged = LoggedMessages();
        // Exactly one line per module is expected, so the lines are counted instead of looked up.
        // The cast gives both sides a signed type for the comparison.
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& line)
                                { return line.starts_with("S INFO: Processing Ram Stick "); }),
                  static_cast<long>(c.modules.size()));
        if (c.modules.empty())
        {
            EXPECT_THAT(logged, Contains("S ERROR during query Win32_PhysicalMemory"));
        }
    }
}

TEST_F(SystemInfoCollectorTest, ClassesWithSeveralInstancesAndTheirFields)
{
    // Values of several instances are trimmed and joined with a comma and a space, so "A" and " B
    // " become "A, B". The null in the first row tests that no separator is put before the first
    // real value.
    tables.classes["Win32_VideoController"] = {
        Object("Win32_VideoController", {{"Caption", WmiValue::String("A")},
                                         {"AdapterCompatibility", WmiValue::String("Maker")},
                                         {"VideoModeDescription", WmiValue::Null()}}),
        Object("Win32_VideoController", {{"Caption", WmiValue::String(" B ")},
                                         {"AdapterCompatibility", WmiValue::String("Other")},
                                         {"VideoModeDescription", WmiValue::String("1920 x 1080")}})};
    tables.classes["Win32_BIOS"] = {
        Object("Win32_BIOS", {{"Name", WmiValue::String("F12")},
                              {"Version", WmiValue::String("ALASKA - 1072009")},
                              {"ReleaseDate", WmiValue::String("20230315000000.000000+000")},
                              {"SMBIOSBIOSVersion", WmiValue::String("F12")},
                              {"SMBIOSMajorVersion", WmiValue::UInt32(3)},
                              {"SMBIOSMinorVersion", WmiValue::UInt32(4)}})};
    tables.classes["Win32_OperatingSystem"] = {
        Object("Win32_OperatingSystem", {{"Caption", WmiValue::String("Debian GNU/Linux 12")},
                                         {"CSDVersion", WmiValue::Null()},
                                         {"Version", WmiValue::String("6.1.0")},
                                         {"SystemDrive", WmiValue::String("/")}})};
    // Classes that were not filled above make their queries fail, and their fields stay empty, as
    // compSysManu does below.
    const SystemInfoCollector collector = Describe();
    EXPECT_EQ(collector.systemInfo.at("gfxModel"), "A, B");
    EXPECT_EQ(collector.systemInfo.at("gfxManu"), "Maker, Other");
    // A first row without a value leaves nothing to append to.
    EXPECT_EQ(collector.systemInfo.at("gfxDesc"), "1920 x 1080");
    EXPECT_EQ(collector.systemInfo.at("smbiosVersion"), "3.4");
    EXPECT_EQ(collector.systemInfo.at("bioRelDate"), "20230315000000.000000+000");
    EXPECT_EQ(collector.systemInfo.at("osName"), "Debian GNU/Linux 12");
    EXPECT_EQ(collector.systemDrive, "/");
    EXPECT_EQ(collector.systemInfo.at("compSysManu"), "");
    // Every key is written whatever failed; qrxVersion comes first.
    EXPECT_EQ(collector.systemInfo.size(), 24u);
    EXPECT_EQ(collector.systemInfo.at("qrxVersion"), "3.04");
}

TEST_F(SystemInfoCollectorTest, TopologyCountsAndBitness)
{
    struct Case
    {
        std::string machine;
        std::string bitness;
    };
    // Only the machine name changes between the cases, so the processor counts must stay the same
    // while the bitness follows the name; an empty name gives "naBit".
    for (const Case& c : std::vector<Case>{{"x86_64", "64Bit"}, {"i686", "32Bit"}, {"", "naBit"}})
    {
        SystemRoots roots = FixtureRoots(FixtureFolder("desktop"));
        roots.machine = [name = c.machine] { return name; };
        // The tables stay empty here, which shows that the counts come from the fixture folder and
        // not from WMI rows.
        ScopedWmiProvider provider([this] { return std::make_unique<TableSource>(tables); });
        SystemInfoCollector collector(roots);
        collector.CollectSystemInfo();
        EXPECT_EQ(collector.systemInfo.at("sys32Or64Bit"), c.bitness) << c.machine;
        EXPECT_EQ(collector.cpuInfo.at("cpuCount"), "2");
        EXPECT_EQ(collector.cpuInfo.at("cpuCores"), "4");
        EXPECT_EQ(collector.cpuInfo.at("cpuThreads"), "8");
    }

    // Offline processors and a core without its sibling.
    FixtureCopy copy("desktop");
    // Seven of the eight processors remain online. The core that loses one thread still counts, so
    // 4 cores are expected with 7 threads.
    copy.Write("sys/devices/system/cpu/online", "0-6\n");
    SystemInfoCollector collector(FixtureRoots(copy.Folder()));
    // CountProcessors returns 0 on success and fills in the counts by itself, without
    // CollectSystemInfo.
    EXPECT_EQ(collector.CountProcessors(), 0);
    EXPECT_EQ(collector.cpuInfo.at("cpuCores"), "4");
    EXPECT_EQ(collector.cpuInfo.at("cpuThreads"), "7");

    // 64 cores with two threads each, siblings numbered 64 apart: processor n and
    // n + 64 share a bit of the 64-bit mask, so only a count of each core's list
    // finds the second threads.
    FixtureCopy big("vm");
    big.Write("sys/devices/system/cpu/online", "0-127\n");
    for (int cpu = 0; cpu < 128; ++cpu)
    {
        const std::string topology = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        // Processor 6 and processor 70 both get the list "6,70", since 70 % 64 is 6. The 128 files
        // thus describe 64 different cores, and the package list shared by all makes them one
        // package.
        big.Write(topology + "core_cpus_list", std::to_string(cpu % 64) + "," + std::to_string(cpu % 64 + 64) + "\n");
        big.Write(topology + "package_cpus_list", "0-127\n");
    }
    SystemInfoCollector wide(FixtureRoots(big.Folder()));
    EXPECT_EQ(wide.CountProcessors(), 0);
    EXPECT_EQ(wide.cpuInfo.at("cpuCount"), "1");
    EXPECT_EQ(wide.cpuInfo.at("cpuCores"), "64");
    EXPECT_EQ(wide.cpuInfo.at("cpuThreads"), "128");

    SystemInfoCollector none(FixtureRoots(FixtureFolder("vm")));
    // Without topology files the result is 1 and no count is written, which is why the whole
    // machine test above expects no count keys.
    EXPECT_EQ(none.CountProcessors(), 1);
    EXPECT_TRUE(none.cpuInfo.empty());
}

TEST(RightTrimTest, DropsTrailingWhiteSpaceOnly)
{
    // All six white space characters of the C locale are dropped at the end, while the leading
    // blanks stay.
    EXPECT_EQ(RightTrim("  Intel \t\r\n\v\f "), "  Intel");
    EXPECT_EQ(RightTrim(" \n"), "");
    EXPECT_EQ(RightTrim(""), "");
}
