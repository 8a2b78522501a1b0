/*
 * Follows drives from WMI rows to the chosen targets: DiscoverDrives fills collector.drives with
 * one DriveRecord per volume, and SelectDriveTargets reduces that list to the freest volume of
 * each disk, sorted by free space. The rows come either from tables that a test fills by hand or
 * from the Linux provider over a fixture machine. The ScopedWmiProvider has to be in place while
 * discovery runs, and systemDrive has to be known by then, because discovery derives
 * systemDiskIndex from it. Selection needs only the list and that index, so its cases build
 * records directly.
 */
#include "RunEngine/SystemInfoCollector.h"

#include "EngineTestSupport.h"
#include "WmiTestSupport.h"
#include "tests/Platform/FixtureRoots.h"
#include "tests/Platform/ManyDisks.h"

using namespace EngineTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

namespace
{
// The record's component entries as "key=value" joined by "|", in tree order.
std::string Entries(const DriveRecord& record)
{
    boost::property_tree::ptree tree;
    record.PutComponentInfo(tree);
    std::string text;
    for (const auto& [key, value] : tree.get_child("componentInfo"))
        text += (text.empty() ? "" : "|") + key + "=" + value.data();
    return text;
}

std::vector<std::string> Paths(const std::vector<DriveRecord>& drives)
{
    std::vector<std::string> paths;
    for (const DriveRecord& drive : drives)
        paths.push_back(drive.basePath);
    return paths;
}

// Fields not given keep their defaults; phyMinFreeGB, for one, stays 0, because it is discovery
// that sums it over a disk.
DriveRecord Record(const std::string& path, std::int32_t disk, std::int32_t freeGB)
{
    DriveRecord record;
    record.basePath = path;
    record.phyIndex = disk;
    record.freeGB = freeGB;
    return record;
}

constexpr std::uint64_t GiB = 1ull << 30;

class DriveDiscoveryTest : public EngineLogFixture
{
protected:
    // Discovery over the tables, USB hubs and bus descriptions of the vm fixture.
    SystemInfoCollector Discover(const std::string& systemDrive = "/")
    {
        // The factory makes a new source on each call, over the member tables, so a test can still
        // read the recorded queries in tables.asked after the provider is gone.
        ScopedWmiProvider provider([this] { return std::make_unique<TableSource>(tables); });
        SystemInfoCollector collector(FixtureRoots(FixtureFolder("vm")));
        collector.systemDrive = systemDrive;
        collector.DiscoverDrives();
        return collector;
    }

    WmiTables tables;
};
} // namespace

TEST_F(DriveDiscoveryTest, DesktopFixtureFromDisksToTargets)
{
    const SystemRoots roots = FixtureRoots(FixtureFolder("desktop"));
    ScopedWmiProvider provider([roots] { return MakeLinuxWmiRowSource(roots); });
    SystemInfoCollector collector(roots);
    // systemDrive is not set by hand here as it is in Discover, so the system information is
    // collected first.
    collector.CollectSystemInfo();
    ResetEngineLog();
    collector.DiscoverDrives();

    // Both NVMe volumes share this tail, since the disk's fields repeat in each of its records.
    // The phyMinFreeGB of 115 is the sum over the disk: 0 for /boot/efi plus 115 for /.
    const std::string nvme =
        "phyIndex=2|phyMediaType=Fixed hard disk media|phyInterfaceType=SCSI|"
        "phyModel=Samsung SSD 970 EVO Plus 500GB|phyFirmware=2B2QEXM7|phySerialNumber=S4EVNX0N123456L|"
        "phyPnpId=SCSI\\DISK&VEN_NVME&PROD_SAMSUNG_SSD_970_EVO_PLUS_500GB\\nvme0n1&0|"
        "phyCapacityGB=500|phyMinFreeGB=115";
    std::vector<std::string> records;
    for (const DriveRecord& drive : collector.drives)
        records.push_back(Entries(drive));
    // driveOnSysDisk is false even for "/", because discovery only determines the index of the
    // system disk; SelectDriveTargets sets the flag.
    EXPECT_THAT(
        records,
        ElementsAre(
            "familyGroup=Drive|driveOnSysDisk=false|basePath=/data|fileSystem=ext4|freeGB=2|"
            "startingOffset=1048576|phyIndex=0|phyMediaType=Fixed hard disk media|phyInterfaceType=IDE|"
            "phyModel=Samsung SSD 860 EVO 500GB|phyFirmware=RVT04B6Q|phySerialNumber=S3Z9NB0K123456A|"
            "phyPnpId=SCSI\\DISK&VEN_ATA&PROD_SAMSUNG_SSD_860\\sda&0|busDesc=Samsung SSD 860 EVO 500GB|"
            "mbrSignature=2587824832|phyCapacityGB=500|phyMinFreeGB=2",
            // The USB stick: its serial (with a quote) leads from the disk to its USB device.
            "familyGroup=Drive|driveOnSysDisk=false|basePath=/media/user/SAN DISK|fileSystem=vfat|"
            "freeGB=1|startingOffset=16384|phyIndex=1|phyMediaType=Removable Media|phyInterfaceType=USB|"
            "phyModel=SanDisk Ultra USB Device|phyFirmware=1.00|phySerialNumber=4C530001'231219115450|"
            "phyPnpId=USBSTOR\\DISK&VEN_SANDISK&PROD_ULTRA&REV_1.00\\4C530001'231219115450&0|"
            "busDesc=Ultra|mbrSignature=12648430|phyCapacityGB=31|phyMinFreeGB=1|usbVID=0781|"
            "usbPID=5581|usbConSpeed=0320",
            "familyGroup=Drive|driveOnSysDisk=false|basePath=/boot/efi|fileSystem=vfat|freeGB=0|"
            "startingOffset=1048576|" +
                nvme,
            "familyGroup=Drive|driveOnSysDisk=false|basePath=/|fileSystem=ext4|freeGB=115|"
            "startingOffset=537919488|" +
                nvme));
    EXPECT_EQ(collector.systemDiskIndex, 2);
    EXPECT_EQ(LoggedMessages()[0], "S WARN: failed to get string or INT for field-> Signature");
    EXPECT_THAT(LoggedMessages(), Contains("S INFO: Processing drive: 2"));

    ResetEngineLog();
    collector.SelectDriveTargets();
    // Ordered by falling free space: 115, 2 and 1. /boot/efi drops out because "/" on the same
    // disk has more.
    EXPECT_THAT(Paths(collector.drives), ElementsAre("/", "/data", "/media/user/SAN DISK"));
    EXPECT_TRUE(collector.drives[0].driveOnSysDisk);
    EXPECT_FALSE(collector.drives[1].driveOnSysDisk);
    const std::vector<std::string> log = LoggedMessages();
    // One heading, four discovered drives, one skipped drive, a second heading and three kept
    // drives make 10, which fixes the indexes used below.
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[0], "S INFO: PreSelection targets");
    // The log prints the offset with six significant digits, so 1048576 appears as 1.04858e+06,
    // while the component entries above hold the full number. Empty USB fields are printed here,
    // though the component info leaves them out.
    EXPECT_EQ(
        log[1],
        "S INFO: driveLetter = /data fileSystem = ext4 freeGB = 2 startingOffset = 1.04858e+06 phyIndex = 0 "
        "phyMediaType = Fixed hard disk media phyInterfaceType = IDE phyModel = Samsung SSD 860 EVO 500GB "
        "phyFirmware = RVT04B6Q phySerialNumber = S3Z9NB0K123456A phyPnpId = "
        "SCSI\\DISK&VEN_ATA&PROD_SAMSUNG_SSD_860\\sda&0 busDesc = Samsung SSD 860 EVO 500GB phyCapacityGB = "
        "500 "
        "phyMinFreeGB = 2 usbVID =  usbPID =  usbConSpeed = ");
    EXPECT_EQ(log[5], "S INFO: Skipping /boot/efi");
    EXPECT_EQ(log[6], "S INFO: Post selection targets");
    EXPECT_THAT(log[7], ::testing::StartsWith("S INFO: driveLetter = / fileSystem = ext4 freeGB = 115 "));
}

TEST_F(DriveDiscoveryTest, SizesOffsetsAndFreeSpacePerDisk)
{
    // Capacity counts in units of 10^9 bytes, so 500.1 billion gives 500, while free space counts
    // in GiB: 1.5 GiB becomes 2 and one byte less than 1 GiB becomes 1, so fractions are not
    // simply cut off. The offset 3,000,000,000,000 lies beyond a signed 32-bit integer and is held
    // at 2147483647. Both records of the disk carry its summed free space, 2 + 1 = 3.
    AddDisk(tables, 0, "/dev/sda", "IDE", "SCSI\\DISK&VEN_ATA\\sda&0", WmiValue::UInt64(500'100'000'000ull),
            {{"Disk #0, Partition #0", WmiValue::UInt64(1048576), {{"/", 1610612736}}},
             {"Disk #0, Partition #1", WmiValue::UInt64(3'000'000'000'000ull), {{"/data", 1073741823}}}});
    // A raw disk: no partition, no record.
    AddDisk(tables, 1, "/dev/sdb", "IDE", "SCSI\\DISK&VEN_ATA\\sdb&0", WmiValue::UInt64(1'000'000'000ull),
            {});
    // A null size becomes capacity 0 and does not keep the disk's two volumes from being recorded;
    // their summed free space is 10 + 5 = 15.
    AddDisk(tables, 2, "/dev/sdc", "IDE", "SCSI\\DISK&VEN_ATA\\sdc&0", WmiValue::Null(),
            {{"Disk #2, Partition #0", WmiValue::UInt64(0), {{"/a", 10 * GiB}, {"/b", 5 * GiB}}}});
    const SystemInfoCollector collector = Discover("/data");

    ASSERT_EQ(collector.drives.size(), 4u);
    const DriveRecord& root = collector.drives[0];
    const DriveRecord& data = collector.drives[1];
    EXPECT_EQ(root.freeGB, 2);
    EXPECT_EQ(data.freeGB, 1);
    EXPECT_EQ(root.startingOffset, 1048576.0);
    EXPECT_EQ(data.startingOffset, 2147483647.0);
    EXPECT_EQ(root.phyCapacityGB, 500);
    EXPECT_EQ(root.phyMinFreeGB, 3);
    EXPECT_EQ(data.phyMinFreeGB, 3);
    EXPECT_EQ(collector.drives[2].phyMinFreeGB, 15);
    EXPECT_EQ(collector.drives[2].phyCapacityGB, 0);
    EXPECT_EQ(collector.systemDiskIndex, 0);
    EXPECT_THAT(LoggedMessages(), Contains("S WARN Query Win32_DiskDrive.DeviceID failed for /dev/sdb"));
    // No USB disk: the USB devices are never asked for.
    EXPECT_THAT(tables.asked, Not(Contains("Win32_USBHub")));
}

TEST_F(DriveDiscoveryTest, DeviceIdsAreQuotedInTheQueriesBuiltFromThem)
{
    // Quotes and backslashes in the ids must reach the source as they are, not end
    // the query's text early.
    AddDisk(tables, 0, "\\\\.\\PHYSICALDRIVE'0", "SCSI", "SCSI\\DISK\\0&0", WmiValue::UInt64(GiB),
            {{"Disk #0, Partition 'A' \\", WmiValue::UInt64(0), {{"/it's", GiB}}}});
    const SystemInfoCollector collector = Discover();
    EXPECT_THAT(Paths(collector.drives), ElementsAre("/it's"));
    EXPECT_THAT(tables.asked, Contains("Win32_DiskDrive.DeviceID=\\\\.\\PHYSICALDRIVE'0"));
    EXPECT_THAT(LoggedMessages(), Not(Contains(::testing::HasSubstr("WARN Query"))));
}

TEST_F(DriveDiscoveryTest, UsbDisksAreMatchedToTheirUsbDevice)
{
    const auto hub = [](const std::string& id) {
        return Object("Win32_USBHub", {{"DeviceID", WmiValue::String(id)}});
    };
    struct Case
    {
        const char* name;
        std::string pnpId;
        std::vector<std::string> hubIds; // none: the class has no instance
        std::string vid, pid, speed;
        bool askedHubs;
    };
    // The key is the last part of the disk's id without "&0", here AB12, and must equal the whole
    // last part of a USB device id. XAB12 is therefore no match, which makes the second device the
    // last one. A matched device without a port gets the speed "n/a", an unmatched disk gets empty
    // texts. "USBSTOR-DISK" has no backslash and so no key, and the USB devices are not asked for.
    const std::vector<Case> cases = {
        // The vm fixture has no USB port: found by its ids, but at no port.
        {"no port",
         "USBSTOR\\DISK&VEN_X&PROD_Y\\AB12&0",
         {"USB\\VID_0781&PID_5581\\AB12"},
         "0781",
         "5581",
         "n/a",
         true},
        {"last match wins",
         "USBSTOR\\DISK&VEN_X\\AB12&0",
         {"USB\\VID_1111&PID_2222\\AB12", "USB\\VID_3333&PID_4444\\AB12", "USB\\VID_5555&PID_6666\\XAB12"},
         "3333",
         "4444",
         "n/a",
         true},
        {"no match", "USBSTOR\\DISK&VEN_X\\AB12&0", {"USB\\VID_1111&PID_2222\\CD34"}, "", "", "", true},
        {"no USB devices", "USBSTOR\\DISK&VEN_X\\AB12&0", {}, "", "", "", true},
        {"no instance key", "USBSTOR-DISK", {"USB\\VID_1111&PID_2222\\CD34"}, "", "", "", false},
    };
    for (const Case& c : cases)
    {
        // Also empties tables.asked, so the count of queries below covers this case alone.
        tables = {};
        ResetEngineLog();
        AddDisk(tables, 0, "/dev/sdb", "USB", c.pnpId, WmiValue::UInt64(GiB),
                {{"Disk #0, Partition #0", WmiValue::UInt64(0), {{"/media/stick", GiB}}}});
        for (const std::string& id : c.hubIds)
            tables.classes["Win32_USBHub"].push_back(hub(id));
        const SystemInfoCollector collector = Discover();
        ASSERT_EQ(collector.drives.size(), 1u) << c.name;
        EXPECT_EQ(collector.drives[0].usbVID, c.vid) << c.name;
        EXPECT_EQ(collector.drives[0].usbPID, c.pid) << c.name;
        EXPECT_EQ(collector.drives[0].usbConSpeed, c.speed) << c.name;
        EXPECT_EQ(std::count(tables.asked.begin(), tables.asked.end(), "Win32_USBHub"), c.askedHubs ? 1 : 0)
            << c.name;
        if (c.hubIds.empty())
        {
            EXPECT_THAT(LoggedMessages(), Contains("S ERROR: selecting Win32_USBHub ")) << c.name;
        }
    }
}

TEST_F(DriveDiscoveryTest, SelectionKeepsTheFreestVolumeOfEachDisk)
{
    struct Case
    {
        const char* name;
        std::vector<DriveRecord> drives;
        std::int32_t systemDisk;
        std::vector<std::string> kept;
        std::vector<std::string> skipped;
        std::vector<bool> onSystemDisk;
    };
    // Kept volumes are sorted by falling free space: "two disks" keeps D: with 200 over C: with
    // 40, then E: with 100. In "equal across disks" X stays ahead of Y because it was found first,
    // and only Y is flagged, since its disk 1 is the system disk. The indexes -1 and 5 match no
    // record's disk, so nothing is flagged there.
    const std::vector<Case> cases = {
        {"two disks",
         {Record("C:", 0, 40), Record("D:", 0, 200), Record("E:", 1, 100)},
         0,
         {"D:", "E:"},
         {"C:"},
         {true, false}},
        // Equal free space: the volume found first stays, on one disk and across disks.
        {"equal on one disk",
         {Record("B", 3, 10), Record("A", 3, 10), Record("C", 3, 10)},
         -1,
         {"B"},
         {"A", "C"},
         {false}},
        {"equal across disks",
         {Record("X", 2, 7), Record("Y", 1, 7), Record("Z", 0, 9)},
         1,
         {"Z", "X", "Y"},
         {},
         {false, false, true}},
        // A volume seen twice (one mount point on two disks) counts once.
        {"same path twice", {Record("/", 0, 5), Record("/", 1, 4)}, 5, {"/"}, {"/"}, {false}},
        {"none", {}, 0, {}, {}, {}},
    };
    for (const Case& c : cases)
    {
        ResetEngineLog();
        SystemInfoCollector collector;
        collector.drives = c.drives;
        collector.systemDiskIndex = c.systemDisk;
        collector.SelectDriveTargets();
        EXPECT_THAT(Paths(collector.drives), ElementsAreArray(c.kept)) << c.name;
        std::vector<bool> onSystemDisk;
        for (const DriveRecord& drive : collector.drives)
            onSystemDisk.push_back(drive.driveOnSysDisk);
        EXPECT_EQ(onSystemDisk, c.onSystemDisk) << c.name;
        std::vector<std::string> skipped;
        // "S INFO: Skipping " is 17 characters long, so what remains is the path.
        for (const std::string& line : LoggedMessages())
            if (line.starts_with("S INFO: Skipping ")) skipped.push_back(line.substr(17));
        EXPECT_EQ(skipped, c.skipped) << c.name;
        const std::vector<std::string> log = LoggedMessages();
        // Two headings, then one line per drive before selection, per skipped drive and per kept
        // drive: "two disks" gives 2 + 3 + 1 + 2 = 8.
        EXPECT_EQ(log.size(), 2 + c.drives.size() + c.skipped.size() + c.kept.size()) << c.name;
        EXPECT_THAT(log, Contains("S INFO: PreSelection targets")) << c.name;
        EXPECT_THAT(log, Contains("S INFO: Post selection targets")) << c.name;
    }
}

TEST(DriveRecordTest, ComponentInfoLeavesOutEmptyTexts)
{
    DriveRecord record = Record("/", 3, 12);
    record.startingOffset = 2147483647.0;
    record.phyCapacityGB = 256;
    // Texts such as fileSystem are empty here and get no entry, while a number can appear even at
    // zero, as phyMinFreeGB=0 shows. The offset is written in full digits, not in exponent form.
    EXPECT_EQ(Entries(record), "familyGroup=Drive|driveOnSysDisk=false|basePath=/|freeGB=12|"
                               "startingOffset=2147483647|phyIndex=3|phyCapacityGB=256|phyMinFreeGB=0");
    // Keys are paths: the returned tree is the one given.
    boost::property_tree::ptree tree;
    tree.put("benchmarks.x", "1");
    EXPECT_EQ(&record.PutComponentInfo(tree), &tree);
    EXPECT_EQ(tree.get<std::string>("componentInfo.basePath"), "/");
    // The entry put in beforehand stays in front, so the component info is added to a tree already
    // in use and does not replace its content.
    EXPECT_EQ(tree.front().first, "benchmarks");
}

TEST_F(DriveDiscoveryTest, ThirtyTwoDisksOnTheMachinesOwnProvider)
{
    // The Linux provider over a machine with 32 data disks: every disk, partition
    // and volume is found once, in disk order, whatever model the queries share.
    const ManyDisks machine(32);
    const SystemRoots roots = machine.Roots();
    ScopedWmiProvider provider([roots] { return MakeLinuxWmiRowSource(roots); });
    SystemInfoCollector collector(roots);
    collector.systemDrive = "/";
    collector.DiscoverDrives();
    ASSERT_EQ(collector.drives.size(), 33u);
    EXPECT_EQ(collector.drives[0].basePath, "/");
    for (int k = 1; k <= 32; ++k)
    {
        // The system volume holds position 0, so disk k sits at position k of the 33 records. The
        // order is numeric: disk 10 follows disk 9, where sorting the paths as text would put it
        // right after disk 1.
        const DriveRecord& drive = collector.drives[static_cast<std::size_t>(k)];
        EXPECT_EQ(drive.basePath, "/mnt/disk" + std::to_string(k));
        EXPECT_EQ(drive.phyIndex, k);
        EXPECT_EQ(drive.freeGB, 10);
        EXPECT_EQ(drive.phyCapacityGB, 107); // 100 GiB in 10^9 bytes
    }
}
