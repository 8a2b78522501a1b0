/*
 * Checks the device tree against the WMI rows built from the same fixture folders, so that a disk
 * or USB device found through one can be looked up in the other. The tests create a DeviceTree
 * and, where rows are needed, a connected WMIProvider from one SystemRoots value. They then
 * compare instance ids, the order of the USB walk and the USB version returned for a vendor and
 * product key. The last test follows the whole path from a USB disk row through its USB device id
 * to that version.
 */
#include "Platform/DeviceTree.h"
#include "Core/TextUtils.h"
#include "Platform/WmiProvider.h"
#include "tests/Platform/FixtureRoots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;

namespace
{
// Returns the text of the first selected property of each row, in row order. The query result is
// not checked here, so a query that yields no rows gives an empty vector; a row without properties
// makes at(0) throw.
std::vector<std::string> Column(WMIProvider& provider, const std::string& query)
{
    std::vector<WmiObject> objects;
    provider.RunQuery(objects, query);
    std::vector<std::string> values;
    for (const WmiObject& o : objects)
        values.push_back(o.Properties().at(0).second.text);
    return values;
}

// Puts a device on one line so that a whole walk can be compared at once: port, depth, key, USB
// version, speed, then "hub" if it is one, as in "2-1 1 05e3_0620 0310 5000 hub".
std::string Describe(const UsbPortDevice& d)
{
    return d.port + " " + std::to_string(d.depth) + " " + d.key + " " + d.bcdUsb + " " + d.speed +
           (d.isHub ? " hub" : "");
}
} // namespace

TEST(DeviceTreeTest, DiskDescriptionsAreKeyedLikeTheWmiDisks)
{
    const SystemRoots roots = FixtureRoots(FixtureFolder("desktop"));
    const DeviceTree tree(roots);
    // The row source is built from a copy of the same roots as the tree, so both sides read the
    // same fixture.
    WMIProvider provider([roots] { return MakeLinuxWmiRowSource(roots); });
    provider.Connect();

    std::vector<std::string> ids;
    std::vector<std::string> descriptions;
    for (const DiskDeviceDescription& d : tree.DiskDrives())
    {
        ids.push_back(d.instanceId);
        descriptions.push_back(d.busReportedDescription);
    }
    // Comparing the vectors checks the order as well as the ids: the n-th description belongs to
    // the n-th disk row.
    EXPECT_EQ(ids, Column(provider, "select PNPDeviceID from Win32_DiskDrive"));
    // The ATA drive's own model, the USB stick's product text, nothing for NVMe.
    EXPECT_THAT(descriptions, ElementsAre("Samsung SSD 860 EVO 500GB", "Ultra", ""));
}

TEST(DeviceTreeTest, UsbWalkOrderAndSpeeds)
{
    const DeviceTree tree(FixtureRoots(FixtureFolder("desktop")));
    std::vector<std::string> walk;
    for (const UsbPortDevice& d : tree.UsbDevices())
        walk.push_back(Describe(d));
    // The walk goes depth first. Root hubs have depth 0, devices on their ports 1, and the stick
    // 2-1.3 behind the external hub 2-1 has 2 and follows its hub directly.
    EXPECT_THAT(walk, ElementsAre("usb1 0 1d6b_0002 0200 480 hub", "1-2 1 046d_c31c 0110 1.5",
                                  "1-4 1 0781_5583 0210 480", "usb2 0 1d6b_0003 0300 5000 hub",
                                  "2-1 1 05e3_0620 0310 5000 hub", "2-1.3 2 0781_5581 0320 5000"));

    const std::vector<std::pair<std::string, std::string>> lookups = {
        {"0781_5581", "0320"},                    // behind the external hub
        {"0781_5583", "0210"},                    // a USB 3 stick in a USB 2 port reports 2.1
        {"046d_c31c", "0110"}, {"05e3_0620", ""}, // hubs are walked through, not matched
        {"1d6b_0003", ""},     {"046D_C31C", ""}, // keys are lower case
        {"ffff_0000", ""},
    };
    for (const auto& [key, speed] : lookups)
        EXPECT_EQ(tree.LookupUsbSpeed(key), speed) << key;

    EXPECT_TRUE(DeviceTree(FixtureRoots(FixtureFolder("vm"))).UsbDevices().empty());
    EXPECT_EQ(DeviceTree(FixtureRoots(FixtureFolder("vm"))).LookupUsbSpeed("0781_5581"), "");
}

// The changed product id turns the stick at 1-4 from 0781_5583 into 0781_5581, the same key as the
// stick at 2-1.3. Port 1-4 is walked first, so the lookup gives its 0210 and not 0320.
TEST(DeviceTreeTest, FirstOfTwoEqualDevicesInWalkOrderWins)
{
    FixtureCopy copy("desktop");
    copy.Write("sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/idProduct", "5581\n");
    EXPECT_EQ(DeviceTree(FixtureRoots(copy.Folder())).LookupUsbSpeed("0781_5581"), "0210");
}

TEST(DeviceTreeTest, UsbDiskIsIdentifiedThroughItsUsbDevice)
{
    // The drive discovery's rule: the disk's instance tail names the USB device
    // whose id carries the vendor and product.
    const SystemRoots roots = FixtureRoots(FixtureFolder("desktop"));
    WMIProvider provider([roots] { return MakeLinuxWmiRowSource(roots); });
    provider.Connect();
    // The fixture has one USB disk; at(0) throws if the filter returns no row, which ends the test
    // here.
    const std::string disk =
        Column(provider, "select PNPDeviceID from Win32_DiskDrive where InterfaceType = 'USB'").at(0);
    // The tail keeps its leading backslash, so the suffix match below compares a whole last
    // segment and a longer serial number with the same ending does not match.
    const std::string key = PnpInstanceTail(disk);
    EXPECT_EQ(key, "\\4C530001'231219115450");
    std::vector<std::string> matches;
    for (const std::string& id : Column(provider, "Select DeviceID from Win32_USBHub"))
        if (EndsWith(id, key)) matches.push_back(id);
    ASSERT_THAT(matches, ElementsAre("USB\\VID_0781&PID_5581\\4C530001'231219115450"));
    // The parts are "0781" and "5581". They are lowered before joining because the lookup keys are
    // lower case, which matters for ids with hex letters; the result is "0781_5581".
    std::string vid = TextBetween(matches[0], "VID_", "&");
    std::string pid = TextBetween(matches[0], "PID_", "\\");
    EXPECT_EQ(DeviceTree(roots).LookupUsbSpeed(ToLowerInPlace(vid) + "_" + ToLowerInPlace(pid)), "0320");
}
