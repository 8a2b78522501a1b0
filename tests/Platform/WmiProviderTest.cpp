/*
 * Checks the query layer from text to rows: first the WQL parser alone, then whole queries over
 * folders of recorded Linux system files, then the running machine and the PCI name list. In the
 * fixture tests a SystemRoots value picks the folder, FixtureProvider builds a provider on it and
 * connects, and the objects found are flattened to "a|b|c" strings that can be compared with a
 * table of expected rows. A failed query shows in both the return value and the collected
 * diagnostic lines. Tests that change system files write them through a FixtureCopy and take their
 * roots from its folder.
 */
#include "Platform/WmiProvider.h"
#include "Platform/GraphicsCards.h"
#include "Platform/PciIds.h"
#include "Platform/SmbiosStructures.h"
#include "tests/Platform/FixtureRoots.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <cstdio>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace
{
// The type is lost here: a number 3 and a text 3 both give "3", and a null looks like the text
// "null". Where the type matters, a test has to compare the WmiValue or its type, as the quoting
// test does.
std::string Render(const WmiValue& value)
{
    switch (value.type)
    {
    case WmiType::Null:
        return "null";
    case WmiType::Int32:
        return std::to_string(value.number);
    case WmiType::String:
        return value.text;
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so a
    // compiler can warn when a new WmiType is not handled.
    return "?";
}

// Each object as "value|value|..." in property order.
std::vector<std::string> Rows(const std::vector<WmiObject>& objects)
{
    std::vector<std::string> rows;
    for (const WmiObject& object : objects)
    {
        std::string row;
        for (const auto& [name, value] : object.Properties())
            row += (row.empty() ? "" : "|") + Render(value);
        // An object without properties still adds a row, the empty string, so there are as many
        // rows as objects.
        rows.push_back(row);
    }
    return rows;
}

// Flattens a parsed query to one line: "select A from B where C = -5" gives "select B [A] C=-5".
// An association query prints "result=" and "assoc=" even when they are empty, so the expected
// text also shows which filters were not given.
std::string Describe(const WqlQuery& q)
{
    std::string text =
        q.kind == WqlQuery::Kind::Select ? "select " + q.className + " [" : "assoc " + q.className + ".";
    if (q.kind == WqlQuery::Kind::Select)
    {
        for (std::size_t i = 0; i < q.properties.size(); ++i)
            text += (i ? "," : "") + q.properties[i];
        text += "]";
        for (const WqlCondition& c : q.where)
            text += " " + c.property + "=" + Render(c.value);
    }
    else
    {
        text +=
            q.keyProperty + "=" + Render(q.keyValue) + " result=" + q.resultClass + " assoc=" + q.assocClass;
    }
    return text;
}

// A provider over a fixture whose diagnostics are collected.
struct FixtureProvider
{
    // The first lambda holds its own copy of the roots, so hooks and paths must be set before the
    // fixture is built; later changes to the caller's roots do not reach it. The second keeps a
    // pointer to this object, which therefore must not be copied or moved while in use.
    explicit FixtureProvider(SystemRoots roots)
        : provider([roots] { return MakeLinuxWmiRowSource(roots); },
                   [this](const std::string& line) { diagnostics.push_back(line); })
    {
        provider.Connect();
    }

    // Checks one rule of RunQuery on the way: it returns true exactly when at least one object
    // came back. A refused query and one that merely finds nothing both give false; diagnostics
    // tells them apart.
    std::vector<std::string> Query(const std::string& query, bool* ok = nullptr)
    {
        std::vector<WmiObject> objects;
        const bool result = provider.RunQuery(objects, query);
        if (ok != nullptr) *ok = result;
        EXPECT_EQ(result, !objects.empty()) << query;
        return Rows(objects);
    }

    // Declared before the provider, so it is built first and destroyed last and the provider's
    // callback has a live vector to write to.
    std::vector<std::string> diagnostics;
    WMIProvider provider;
};

// Holds both characters that need care inside quoted WQL text, the backslash and the apostrophe.
// It serves as an expected value in the disk listing and as a search value in the quoting test.
const std::string SdbPnpId = "USBSTOR\\DISK&VEN_SANDISK&PROD_ULTRA&REV_1.00\\4C530001'231219115450&0";
} // namespace

// Keywords are accepted in any case, spaces around commas and equal signs are free, and either
// quote character may enclose a text. The expected strings keep the spelling of class and property
// names, and conditions joined by AND come out in the order written.
TEST(WqlParserTest, ParsesTheFormsTheEngineUses)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select Name,SocketDesignation,MaxClockSpeed from Win32_Processor",
         "select Win32_Processor [Name,SocketDesignation,MaxClockSpeed]"},
        {"Select DeviceID from Win32_USBHub", "select Win32_USBHub [DeviceID]"},
        {"SELECT  Name , Size FROM Win32_LogicalDisk WHERE DeviceID = 'C:' AND DriveType=3",
         "select Win32_LogicalDisk [Name,Size] DeviceID=C: DriveType=3"},
        {"select A from B where C = \"say \\\"hi\\\"\"", "select B [A] C=say \"hi\""},
        {"select A from B where C = -5", "select B [A] C=-5"},
        {"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sda'} WHERE ResultClass=Win32_DiskPartition",
         "assoc Win32_DiskDrive.DeviceID=/dev/sda result=Win32_DiskPartition assoc="},
        {"associators of {Win32_DiskPartition.DeviceID=\"Disk #0, Partition #1\"} where "
         "resultclass=Win32_LogicalDisk "
         "AssocClass=Win32_LogicalDiskToPartition",
         "assoc Win32_DiskPartition.DeviceID=Disk #0, Partition #1 result=Win32_LogicalDisk "
         "assoc=Win32_LogicalDiskToPartition"},
        {"ASSOCIATORS OF { Win32_LogicalDisk.DeviceID = '/' }",
         "assoc Win32_LogicalDisk.DeviceID=/ result= assoc="},
        // A backslash takes the next character as it is, so the Windows form of a
        // drive path needs its backslashes doubled.
        {"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='\\\\\\\\.\\\\PHYSICALDRIVE0'}",
         "assoc Win32_DiskDrive.DeviceID=\\\\.\\PHYSICALDRIVE0 result= assoc="},
    };
    for (const auto& [text, expected] : cases)
    {
        std::string error;
        const auto query = ParseWql(text, &error);
        // An ASSERT, because the next line dereferences the optional, which is empty after a parse
        // error.
        ASSERT_TRUE(query) << text << ": " << error;
        EXPECT_EQ(Describe(*query), expected) << text;
    }
}

// The refusals cover missing parts, keywords run together with names ("selectA", "fromX"),
// unclosed quotes and braces, a key without its property, and forms outside the supported subset:
// "*", OR, comparisons other than "=", and the Role filter. Each must also fill the error text,
// not just give no query.
TEST(WqlParserTest, RejectsWhatItDoesNotUnderstand)
{
    for (const char* text :
         {"", "select", "select from X", "select A from", "select A, from X", "selectA from X",
          "select A fromX", "select A from X where A > 3", "select A from X where A = 'open",
          "select A from X junk", "select A from X where A = 1 or A = 2", "delete from X", "select * from X",
          "ASSOCIATORS OF Win32_DiskDrive", "ASSOCIATORS OF {Win32_DiskDrive='x'}", "ASSOCIATORS OF {A.B='x'",
          "ASSOCIATORS OF {A.B='x'} WHERE Role=Dependent", "ASSOCIATORS OF {A.B='x'} WHERE ResultClass="})
    {
        std::string error;
        EXPECT_FALSE(ParseWql(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// A round trip: the parser must undo what WqlQuote did. The hard case is a text ending in a
// backslash; left single, that backslash would take the closing quote as an ordinary character and
// the text would never end.
TEST(WqlParserTest, QuotedTextComesBackUnchanged)
{
    for (const std::string text :
         {"plain", "", "it's", "back\\slash\\", "both '\\' and \"", "Disk #0, Partition #1",
          "USBSTOR\\DISK&VEN_X\\AB'C&0", "\\'", "trailing\\"})
    {
        const std::string quoted = WqlQuote(text);
        const auto query = ParseWql("select A from B where A = " + quoted);
        ASSERT_TRUE(query) << quoted;
        ASSERT_EQ(query->where.size(), 1u);
        EXPECT_EQ(query->where[0].value, WmiValue::String(text)) << quoted;
    }
    // Pins the quoted form itself, which the round trip alone would not: a'b\c must become
    // 'a\'b\\c'.
    EXPECT_EQ(WqlQuote("a'b\\c"), "'a\\'b\\\\c'");
}

// Rows are compared whole and in order, so an extra device, a changed order or a lost null fails.
// Partition offsets can be checked by hand: on disk 0, 1048576 + 209715200000 = 209716248576,
// where partition 1 begins, and the one partition of disk 1 ends at 16384 + 30751983616 =
// 30752000000, the size of the disk. The last case shows that a condition compares text without
// regard to case: '/DEV/SDB' finds /dev/sdb.
TEST(WmiProviderTest, DesktopClasses)
{
    FixtureProvider fixture(FixtureRoots(FixtureFolder("desktop")));
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"select Name,SocketDesignation,MaxClockSpeed,ProcessorId from Win32_Processor",
         {"Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz|null|2100|BFEBFBFF000406F1",
          "Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz|null|2100|BFEBFBFF000406F1"}},
        // No SMBIOS module table: the memory the kernel sees, as one module.
        {"select Capacity,Speed from Win32_PhysicalMemory", {"33554432000|null"}},
        {"select Manufacturer,Model from Win32_ComputerSystem", {"Supermicro|Super Server"}},
        {"select Caption,CSDVersion,Version,SystemDrive from Win32_OperatingSystem",
         {"Debian GNU/Linux 12 (bookworm)|null|6.1.0-18-amd64|/"}},
        {"select Manufacturer,Product,SerialNumber from Win32_BaseBoard", {"Supermicro|X10DRi|WM17AS001234"}},
        {"select Name,Version,ReleaseDate,SMBIOSBIOSVersion,SMBIOSMajorVersion,SMBIOSMinorVersion from "
         "Win32_BIOS",
         {"3.2|American Megatrends Inc. - 5.11|20191122000000.000000+000|3.2|null|null"}},
        {"select "
         "PNPDeviceID,Caption,AdapterCompatibility,AdapterRAM,InstalledDisplayDrivers,DriverVersion,"
         "DriverDate,"
         "VideoProcessor,VideoModeDescription,Availability from Win32_VideoController",
         {"PCI\\VEN_10DE&DEV_1B81&SUBSYS_61733842&REV_A1\\0000:01:00.0|NVIDIA GeForce GTX 1070|NVIDIA "
          "Corporation|"
          "null|nouveau|6.1.0-18-amd64|null|GP104 [GeForce GTX 1070]|2560 x 1440 x 4294967296 colors|3"}},
        // Whole disks in device-number order; loop, dm, zram and the optical drive
        // are left out.
        {"select "
         "DeviceID,Index,Model,MediaType,Size,InterfaceType,PNPDeviceID,Signature,FirmwareRevision,"
         "SerialNumber "
         "from Win32_DiskDrive",
         {"/dev/sda|0|Samsung SSD 860 EVO 500GB|Fixed hard disk media|500107862016|IDE|"
          "SCSI\\DISK&VEN_ATA&PROD_SAMSUNG_SSD_860\\sda&0|-1707142464|RVT04B6Q|S3Z9NB0K123456A",
          "/dev/sdb|1|SanDisk Ultra USB Device|Removable Media|30752000000|USB|" + SdbPnpId +
              "|12648430|1.00|4C530001'231219115450",
          "/dev/nvme0n1|2|Samsung SSD 970 EVO Plus 500GB|Fixed hard disk media|500107862016|SCSI|"
          "SCSI\\DISK&VEN_NVME&PROD_SAMSUNG_SSD_970_EVO_PLUS_500GB\\nvme0n1&0|null|2B2QEXM7|"
          "S4EVNX0N123456L"}},
        {"select DeviceID,DiskIndex,Index,StartingOffset,Size from Win32_DiskPartition",
         {"Disk #0, Partition #0|0|0|1048576|209715200000",
          "Disk #0, Partition #1|0|1|209716248576|290391588864",
          "Disk #1, Partition #0|1|0|16384|30751983616", "Disk #2, Partition #0|2|0|1048576|536870912",
          "Disk #2, Partition #1|2|1|537919488|499568869376"}},
        // The LUKS root counts for the NVMe partition under it; the bind mount of
        // /data and the snap loop mount are no volumes of their own.
        {"select DeviceID,FileSystem,FreeSpace,Size from Win32_LogicalDisk",
         {"/data|ext4|1610612736|206158430208", "/media/user/SAN DISK|vfat|1073741823|30738677760",
          "/boot/efi|vfat|500000000|535805952", "/|ext4|123456789012|490000000000"}},
        {"Select DeviceID from Win32_USBHub",
         {"USB\\VID_1D6B&PID_0002\\0000:00:14.0", "USB\\VID_046D&PID_C31C\\1-2",
          "USB\\VID_0781&PID_5583\\AA0002", "USB\\VID_1D6B&PID_0003\\0000:00:14.0",
          "USB\\VID_05E3&PID_0620\\2-1", "USB\\VID_0781&PID_5581\\4C530001'231219115450"}},
        {"select DeviceID from Win32_DiskDrive where Index = 2", {"/dev/nvme0n1"}},
        {"select Size from Win32_DiskDrive where DeviceID = '/DEV/SDB'", {"30752000000"}},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_THAT(fixture.Query(query), ElementsAreArray(expected)) << query;
    // A property without a value is a null in the row, not an error: Speed and CSDVersion are null
    // above and still leave no diagnostic line.
    EXPECT_THAT(fixture.diagnostics, IsEmpty());
}

// Follows the links disk, partition, volume in both directions. ResultClass or AssocClass narrows
// the answer to one side; without either, a partition gives its disk first and then its volume.
// Partition 1 of disk 0 has no volume, and its empty answer must not count as a failure.
TEST(WmiProviderTest, AssociatorsWalkFromDisksToVolumesAndBack)
{
    FixtureProvider fixture(FixtureRoots(FixtureFolder("desktop")));
    // An ASSOCIATORS query names no properties, so its rows carry more than the id. DeviceID comes
    // first, and the text before the first "|" is enough to compare; a row without "|" is kept
    // whole.
    const auto ids = [&](const std::string& query)
    {
        std::vector<std::string> rows;
        for (const std::string& row : fixture.Query(query))
            rows.push_back(row.substr(0, row.find('|')));
        return rows;
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sda'} WHERE ResultClass=Win32_DiskPartition",
         {"Disk #0, Partition #0", "Disk #0, Partition #1"}},
        {"ASSOCIATORS OF {Win32_DiskPartition.DeviceID='Disk #0, Partition #0'} where "
         "ResultClass=Win32_LogicalDisk",
         {"/data"}},
        {"ASSOCIATORS OF {Win32_DiskPartition.DeviceID='Disk #0, Partition #1'} where "
         "ResultClass=Win32_LogicalDisk",
         {}},
        {"ASSOCIATORS OF {Win32_DiskPartition.DeviceID='Disk #2, Partition #1'} where "
         "ResultClass=Win32_LogicalDisk",
         {"/"}},
        {"ASSOCIATORS OF {Win32_LogicalDisk.DeviceID='/'} WHERE ResultClass=Win32_DiskPartition",
         {"Disk #2, Partition #1"}},
        {"ASSOCIATORS OF {Win32_DiskPartition.DeviceID=\"Disk #1, Partition #0\"} WHERE "
         "AssocClass=Win32_DiskDriveToDiskPartition",
         {"/dev/sdb"}},
        {"ASSOCIATORS OF {Win32_DiskPartition.DeviceID='Disk #1, Partition #0'}",
         {"/dev/sdb", "/media/user/SAN DISK"}},
        {"ASSOCIATORS OF {Win32_LogicalDisk.DeviceID=" + WqlQuote("/media/user/SAN DISK") + "}",
         {"Disk #1, Partition #0"}},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_THAT(ids(query), ElementsAreArray(expected)) << query;
    EXPECT_THAT(fixture.diagnostics, IsEmpty());
}

TEST(WmiProviderTest, MountPointsStayOneLineAndFilesAreNoVolumes)
{
    // A volume label with a line break would plant a line in the engine's protocol; a
    // container's bind-mounted /etc/hosts would become a drive.
    FixtureCopy copy("desktop");
    // Gives the second mount line a target that really exists as a plain file.
    copy.Write("hosts", "127.0.0.1 localhost\n");
    const std::string hosts = (copy.Folder() / "hosts").string();
    // In mountinfo a line break and a space are written as the octal escapes \012 and \040, while
    // the \r and the bytes \xff and \xfe stand here raw. The rows below show the outcome: the
    // space comes back as a space, but the line break, \r and \xff appear as \012, \015 and \377.
    copy.Write("proc/self/mountinfo",
               "22 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/root rw\n"
               "24 22 8:1 /containers/abc/hosts " +
                   hosts +
                   " rw,relatime - ext4 /dev/sda1 rw\n"
                   "26 22 8:17 / /media/user/x\\012R:\\040{}\r\xff rw,relatime - vfat\xfe /dev/sdb1 rw\n");
    // The mount point after decoding, the form under which the sizes are handed over. Its first
    // number, 100, is the one the row must show as Size.
    const std::string label = "/media/user/x\nR: {}\r\xff";
    FixtureProvider fixture(FixtureRoots(copy.Folder(), {{label, {100, 50}}, {"/", {10, 5}}}));
    EXPECT_THAT(fixture.Query("select DeviceID,Size from Win32_LogicalDisk"),
                ElementsAre("/media/user/x\\012R: {}\\015\\377|100", "/|10"));
    // The file system's name is escaped as the mount point is: rows hold UTF-8 only.
    EXPECT_THAT(fixture.Query("select FileSystem from Win32_LogicalDisk"), ElementsAre("vfat\\376", "ext4"));
    // Asks from the partition's side too: /dev/sda1 is the source of the hosts mount, and that
    // mount must not appear as its volume either.
    EXPECT_THAT(fixture.Query("ASSOCIATORS OF {Win32_DiskPartition.DeviceID='Disk #0, Partition #0'} where "
                              "ResultClass=Win32_LogicalDisk"),
                IsEmpty());
}

TEST(WmiProviderTest, DeviceIdsWithQuotesAndBackslashesNeedQuoting)
{
    FixtureProvider fixture(FixtureRoots(FixtureFolder("desktop")));
    // WqlQuote doubles the backslashes and escapes the apostrophe, so after parsing the condition
    // holds the id exactly as the disk listing gives it.
    EXPECT_THAT(
        fixture.Query("select DeviceID from Win32_DiskDrive where PNPDeviceID = " + WqlQuote(SdbPnpId)),
        ElementsAre("/dev/sdb"));
    EXPECT_THAT(fixture.diagnostics, IsEmpty());

    // Quoted, an odd id is simply not found; pasted in raw, its quote ends the text
    // early and the query is refused instead of matching something else.
    bool ok = true;
    fixture.Query("ASSOCIATORS OF {Win32_DiskDrive.DeviceID=" + WqlQuote("/dev/sd'a\\") + "}", &ok);
    EXPECT_FALSE(ok);
    // The apostrophe after 4C530001 closes the text, and the rest, 231219115450&0', no longer fits
    // the grammar.
    fixture.Query("select DeviceID from Win32_DiskDrive where PNPDeviceID = '" + SdbPnpId + "'", &ok);
    EXPECT_FALSE(ok);
    // The two codes differ by cause: a well-formed query for an object that does not exist gives
    // 0x80041002, while text that does not parse gives 0x80041017. The query in the message is the
    // caller's text, escapes included.
    EXPECT_THAT(
        fixture.diagnostics,
        ElementsAre("Querying ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sd\\'a\\\\'} Serial Key failed: "
                    "0x80041002",
                    "Querying select DeviceID from Win32_DiskDrive where PNPDeviceID = '" + SdbPnpId +
                        "' Serial Key failed: 0x80041017"));
}

// An empty result is silent and a real failure prints one line, though both return false. The code
// depends on the cause: 0x80041017 for bad syntax and for an unknown property, whether selected or
// in a condition, 0x80041010 for an unknown class, and 0x80041002 for an association that starts
// from an object that is not there. A select whose condition matches nothing is no failure.
TEST(WmiProviderTest, FailuresAndEmptyResults)
{
    FixtureProvider fixture(FixtureRoots(FixtureFolder("vm")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        // query, diagnostic line ("" = none: the query ran and found nothing)
        {"select Manufacturer,Product from Win32_BaseBoard", ""},
        {"Select DeviceID from Win32_USBHub", ""},
        {"select DeviceID from Win32_DiskDrive where Index = 7", ""},
        {"select Nope from Win32_Processor",
         "Querying select Nope from Win32_Processor Serial Key failed: 0x80041017"},
        {"select DeviceID from Win32_DiskDrive where Nope = 1",
         "Querying select DeviceID from Win32_DiskDrive where Nope = 1 Serial Key failed: 0x80041017"},
        {"select Name from Win32_Fan", "Querying select Name from Win32_Fan Serial Key failed: 0x80041010"},
        {"select Name from", "Querying select Name from Serial Key failed: 0x80041017"},
        {"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sdq'}",
         "Querying ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sdq'} Serial Key failed: 0x80041002"},
    };
    for (const auto& [query, line] : cases)
    {
        // One fixture serves all cases, so the lines of the previous case have to go before this
        // one is judged.
        fixture.diagnostics.clear();
        // Starts as true, so the false expected below must have been written by Query.
        bool ok = true;
        EXPECT_THAT(fixture.Query(query, &ok), IsEmpty()) << query;
        EXPECT_FALSE(ok);
        EXPECT_EQ(fixture.diagnostics,
                  line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line})
            << query;
    }

    std::vector<std::string> printed;
    // A factory that returns no row source makes Connect fail. The provider stays usable as an
    // object: a later RunQuery returns false with its own message instead of touching the missing
    // source, and Namespace stays empty.
    WMIProvider unconnected([] { return std::unique_ptr<WmiRowSource>(); },
                            [&](const std::string& line) { printed.push_back(line); });
    EXPECT_FALSE(unconnected.Connect());
    std::vector<WmiObject> objects;
    EXPECT_FALSE(unconnected.RunQuery(objects, "select Caption from Win32_OperatingSystem"));
    EXPECT_THAT(printed, ElementsAre("ConnectServer failed: 0x80041010", "WMI is not initialized!"));
    EXPECT_EQ(unconnected.Namespace(), "");
}

// The poor end of the range: the computer system still gives one object, with null for what is
// unknown, and a video controller row exists under the software adapter's caption. For the
// unpartitioned disk, one partition as large as the disk (274877906944) is reported, so the walk
// from disk to volume works as on other machines.
TEST(WmiProviderTest, VirtualMachineWithoutFirmwareTablesOrDevices)
{
    FixtureProvider fixture(FixtureRoots(FixtureFolder("vm")));
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"select Name,SocketDesignation,MaxClockSpeed,ProcessorId from Win32_Processor",
         {"AMD EPYC|null|2096|178BEBFF00B00F21"}},
        {"select Capacity,Speed from Win32_PhysicalMemory", {"25274527744|null"}},
        {"select Manufacturer,Model from Win32_ComputerSystem", {"null|null"}},
        {"select Caption,CSDVersion,Version,SystemDrive from Win32_OperatingSystem",
         {"null|null|6.18.44-fc-v1607|/"}},
        {"select Caption,AdapterCompatibility,PNPDeviceID,Availability from Win32_VideoController",
         {std::string(SoftwareAdapterCaption) + "|null|null|3"}},
        // The file system sits on the whole disk: one partition from offset 0.
        {"select DeviceID,Index,Model,Size,InterfaceType,PNPDeviceID,Signature,FirmwareRevision,SerialNumber "
         "from "
         "Win32_DiskDrive",
         {"/dev/vda|0|Virtio 1.0 block "
          "device|274877906944|SCSI|SCSI\\DISK&VEN_VIRTIO&PROD_VIRTIO_1.0_BLOCK_DEVICE\\vda&0|"
          "null|null|92663269051632"}},
        {"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/vda'} WHERE ResultClass=Win32_DiskPartition",
         {"Disk #0, Partition #0|0|0|0|274877906944"}},
        {"ASSOCIATORS OF {Win32_DiskPartition.DeviceID='Disk #0, Partition #0'} where "
         "ResultClass=Win32_LogicalDisk",
         {"/|ext4|123456789012|490000000000"}},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_THAT(fixture.Query(query), ElementsAreArray(expected)) << query;
}

// The load is busy time over total time between two readings. For the first case, busy goes from
// 5000 to 5100 and the total from 20000 to 20400, so 100 / 400 = 25 percent. When the total does
// not move there is nothing to divide by and the answer is null, as it is for a line that cannot
// be read.
TEST(WmiProviderTest, CpuLoadIsTheBusyShareBetweenTwoSamples)
{
    FixtureCopy copy("desktop");
    SystemRoots roots = FixtureRoots(copy.Folder());
    // First sample: busy 5000 of 20000 jiffies (idle 14000 + iowait 1000).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cpu  4100 0 1000 14300 1000 0 0 0 0 0\n", "25"},   // +100 busy, +300 idle
        {"cpu  4000 0 1000 14000 1000 0 0 0 0 0\n", "null"}, // no time passed
        {"cpu  4000 0 1000 14000 1100 0 0 0 0 0\n", "0"},    // iowait counts as idle
        {"cpu  4000 0 1020 14000 1000 0 0 0 0 0\n", "100"},  {"garbage\n", "null"},
    };
    for (const auto& [second, expected] : cases)
    {
        // Puts the first reading back, because the pause of the previous case left its second
        // reading in the file.
        copy.Write("proc/stat", "cpu  4000 0 1000 14000 1000 0 0 0 0 0\n");
        int pauses = 0;
        // Takes the place of the real wait: rewriting the file here makes the provider's second
        // reading see the new counters, with no time lost in the test. The text is captured by an
        // initializer because C++17 does not let a lambda capture a structured binding directly.
        roots.pause = [&, text = second](std::chrono::milliseconds interval)
        {
            EXPECT_EQ(interval, std::chrono::milliseconds(50));
            ++pauses;
            copy.Write("proc/stat", text);
        };
        FixtureProvider fixture(roots);
        // Two equal rows, as this fixture has two processors, yet just one pause below: one
        // measurement serves the whole query.
        EXPECT_THAT(fixture.Query("select LoadPercentage from Win32_Processor"),
                    ElementsAre(expected, expected))
            << second;
        EXPECT_EQ(pauses, 1);
        // The slow sample is taken only when asked for, also in a condition.
        fixture.Query("select Name from Win32_Processor");
        EXPECT_EQ(pauses, 1);
        // The earlier pause changed the file, so the first reading is restored before the load is
        // measured again.
        copy.Write("proc/stat", "cpu  4000 0 1000 14000 1000 0 0 0 0 0\n");
        fixture.Query("select Name from Win32_Processor where LoadPercentage = 25");
        EXPECT_EQ(pauses, 2);
    }
}

namespace
{
// The offset counts from the first byte of the structure, header included. Offset plus width must
// stay within the structure's length, and the width must not exceed 4, the size of the value.
struct SmbiosField
{
    std::size_t offset;
    std::size_t width; // bytes, little-endian
    std::uint32_t value;
};

// One SMBIOS structure: a zeroed formatted area of `length` bytes with the fields
// set, then its strings.
std::string Smbios(std::uint8_t type, std::size_t length, const std::vector<SmbiosField>& fields,
                   const std::vector<std::string>& strings = {})
{
    std::string bytes(length, '\0');
    bytes[0] = static_cast<char>(type);
    bytes[1] = static_cast<char>(length);
    // Lowest byte first: the value 0x2000 with width 2 at offset 0x0C stores 0x00 at 0x0C and 0x20
    // at 0x0D.
    for (const SmbiosField& f : fields)
        for (std::size_t i = 0; i < f.width; ++i)
            bytes[f.offset + i] = static_cast<char>(f.value >> (8 * i) & 0xFF);
    for (const std::string& s : strings)
        bytes += s + '\0';
    // Each string already ends in a zero byte, and one more closes the list. Without strings the
    // structure still needs two zero bytes, or a reader looking for the double zero would run into
    // the next structure.
    bytes += strings.empty() ? std::string(2, '\0') : std::string(1, '\0');
    return bytes;
}
} // namespace

// The expected capacities follow from the size field: 0x2000 is 8192 MiB, or 8589934592 bytes.
// 0x7FFF refers to the extended size, 32768 MiB, or 34359738368 bytes. With the top bit set the
// unit is KiB, so 0x8000 | 512 gives 512 * 1024 = 524288. The empty slot gives no row, and the
// blank after "CPU1 " is trimmed.
TEST(WmiProviderTest, SmbiosTablesFillSocketsModulesAndVersion)
{
    FixtureCopy copy("desktop");
    const std::string table =
        Smbios(4, 0x30, {{0x04, 1, 1}}, {"CPU1 "}) + Smbios(4, 0x30, {{0x04, 1, 1}}, {"CPU2"}) +
        // 8 GiB at 3200; an empty slot; 32 GiB in the extended size at 8000 in the
        // extended speed; 512 KiB without a speed.
        Smbios(17, 0x5C, {{0x0C, 2, 0x2000}, {0x15, 2, 3200}}) + Smbios(17, 0x5C, {{0x0C, 2, 0}}) +
        Smbios(17, 0x5C, {{0x0C, 2, 0x7FFF}, {0x15, 2, 0xFFFF}, {0x1C, 4, 32768}, {0x54, 4, 8000}}) +
        Smbios(17, 0x5C, {{0x0C, 2, 0x8000 | 512}}) + Smbios(127, 4, {});
    copy.Write("sys/firmware/dmi/tables/DMI", table);
    // The length is given explicitly because the last byte is zero, which would otherwise end the
    // string one byte early.
    copy.Write("sys/firmware/dmi/tables/smbios_entry_point", std::string("_SM3_\x1a\x18\x03\x03\x00", 10));

    FixtureProvider fixture(FixtureRoots(copy.Folder()));
    EXPECT_THAT(fixture.Query("select SocketDesignation from Win32_Processor"), ElementsAre("CPU1", "CPU2"));
    EXPECT_THAT(fixture.Query("select Capacity,Speed from Win32_PhysicalMemory"),
                ElementsAre("8589934592|3200", "34359738368|8000", "524288|null"));
    EXPECT_THAT(fixture.Query("select SMBIOSMajorVersion,SMBIOSMinorVersion from Win32_BIOS"),
                ElementsAre("3|3"));

    // A table cut inside a structure keeps the whole structures before it.
    EXPECT_EQ(ParseSmbiosStructures(table.substr(0, table.size() - 10)).size(), 5u);
    // A stated length of 2 is shorter than the four-byte header, so nothing can be read from it.
    EXPECT_EQ(ParseSmbiosStructures(std::string("\x04\x02", 2)).size(), 0u);
}

TEST(WmiProviderTest, RunningMachine)
{
    // Whatever this machine is, it has an operating system and a processor; "/" is its
    // system drive wherever the root file system shows as a mount (not in a chroot).
    WMIProvider* provider = GetWmiProvider();
    ASSERT_NE(provider, nullptr);
    // Repeated calls hand out the same provider.
    EXPECT_EQ(provider, GetWmiProvider());
    EXPECT_EQ(provider->Namespace(), "ROOT\\CIMV2");
    std::vector<WmiObject> objects;
    ASSERT_TRUE(provider->RunQuery(objects, "select Version,SystemDrive from Win32_OperatingSystem"));
    ASSERT_EQ(objects.size(), 1u);
    std::ifstream mountInfo("/proc/self/mountinfo");
    bool rootMounted = false;
    for (std::string line; std::getline(mountInfo, line);)
    {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The fifth field of a mountinfo line is the mount point; the fields after it are not
        // needed here.
        fields >> id >> parent >> device >> root >> mountPoint;
        rootMounted = rootMounted || mountPoint == "/";
    }
    EXPECT_EQ(Render(*objects[0].Find("SystemDrive")), rootMounted ? "/" : "null");
    EXPECT_EQ(objects[0].Find("Version")->type, WmiType::String);
    objects.clear();
    ASSERT_TRUE(provider->RunQuery(objects, "select Name,ProcessorId from Win32_Processor"));
#if defined(__x86_64__) || defined(__i386__)
    // The processor ID is the instruction's own, with the feature bits the kernel's
    // flag list leaves out.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The call returns 0 when the processor does not offer leaf 1; the registers would then still
    // hold their zeros.
    ASSERT_NE(__get_cpuid(1, &eax, &ebx, &ecx, &edx), 0);
    // Two registers of eight hexadecimal digits, EDX before EAX, and the closing zero.
    char id[17];
    std::snprintf(id, sizeof id, "%08X%08X", edx, eax);
    // Without this check an empty result would pass, since the loop below would have nothing to
    // compare.
    ASSERT_FALSE(objects.empty());
    for (const WmiObject& processor : objects)
        EXPECT_EQ(Render(*processor.Find("ProcessorId")), id);
#endif
}

TEST(WmiProviderTest, ProcessorIdFromTheInstructionBeforeTheFlagList)
{
    // Where the instruction answers, its value stands, although the flag list of this
    // cpuinfo lacks "mtrr" (rebuilt, bit 12 stays clear: 178BEBFF00B00F21).
    SystemRoots roots = FixtureRoots(FixtureFolder("vm"));
    // Set before the fixture is built, which copies the roots. The two ids differ in one digit, F
    // against E in 178BFBFF and 178BEBFF, which is the single bit 0x1000.
    roots.processorId = [] { return std::optional<std::string>("178BFBFF00B00F21"); };
    EXPECT_THAT(FixtureProvider(roots).Query("select ProcessorId from Win32_Processor"),
                ElementsAre("178BFBFF00B00F21"));
}

// In the list a vendor line starts at the margin, a device line after one tab and a subsystem line
// after two. A device number has meaning only under its own vendor, and a failed look-up, even in
// a file that does not exist, gives an empty string.
TEST(PciIdsTest, NamesAndAdapterCaptions)
{
    PciIds ids(FixtureFolder("desktop") / "pci.ids");
    EXPECT_EQ(ids.VendorName(0x1002), "Advanced Micro Devices, Inc. [AMD/ATI]");
    EXPECT_EQ(ids.DeviceName(0x1002, 0x73bf), "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
    EXPECT_EQ(ids.DeviceName(0x10de, 0x2484), "GA104 [GeForce RTX 3070]");
    EXPECT_EQ(ids.DeviceName(0x8086, 0x4680), "AlderLake-S GT1");
    EXPECT_EQ(ids.DeviceName(0x10de, 0x3842), ""); // a subsystem line, not a device
    EXPECT_EQ(ids.DeviceName(0x1af4, 0x1b81), ""); // another vendor's device
    EXPECT_EQ(ids.VendorName(0xabcd), "");

    FixtureCopy copy("vm");
    copy.Write("pci.ids", "1002  First Vendor\n\t0001  Its Device\n");
    PciIds first(copy.Folder() / "pci.ids");
    // This look-up has to come before the file is emptied below, as it is the one that reads the
    // text.
    EXPECT_EQ(first.VendorName(0x1002), "First Vendor");
    EXPECT_EQ(first.DeviceName(0x1002, 0x0001), "Its Device");
    PciIds missing(copy.Folder() / "nothing");
    EXPECT_EQ(missing.DeviceName(0x1002, 0x0001), "");

    // A package update rewrites the file in place: a mapping of it would raise
    // SIGBUS on the next look-up; the text read at the first one stays.
    std::filesystem::resize_file(copy.Folder() / "pci.ids", 0);
    EXPECT_EQ(first.DeviceName(0x1002, 0x0001), "Its Device");

    // Text-level look-ups, names made valid UTF-8.
    const std::string text = "# comment\n10de  Maker\xff\n\t0001  Card\n\t\t10de 0002  Sub\n1af4  Other\n";
    // The byte 0xFF can never occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(PciVendorName(text, 0x10de), "Maker\xEF\xBF\xBD");
    EXPECT_EQ(PciDeviceName(text, 0x10de, 0x0001), "Card");
    EXPECT_EQ(PciDeviceName(text, 0x1af4, 0x0001), "");
    EXPECT_EQ(PciVendorName("10de", 0x10de), "");
    EXPECT_EQ(PciVendorName("", 0x10de), "");

    // A caption joins a short maker's name with the marketing name in brackets, or with the whole
    // device name if there are no brackets. Without a vendor the device name stands alone; without
    // a device name the caption is empty, even though the vendor is known.
    const std::vector<std::tuple<std::string, std::string, std::string>> captions = {
        {"NVIDIA Corporation", "GA104 [GeForce RTX 3070]", "NVIDIA GeForce RTX 3070"},
        {"Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
         "AMD Radeon RX 6800/6800 XT / 6900 XT"},
        {"Intel Corporation", "AlderLake-S GT1", "Intel AlderLake-S GT1"},
        {"", "Virtio GPU", "Virtio GPU"},
        {"Intel Corporation", "", ""},
    };
    for (const auto& [vendor, device, caption] : captions)
        EXPECT_EQ(AdapterCaption(vendor, device), caption) << device;
}
