// The display list from a fixture DRM tree, the software adapter of a machine
// without cards, and the EDID reader.
#include "Platform/Display.h"
#include "Platform/WmiProvider.h"
#include "tests/Platform/FixtureRoots.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// A 128-byte EDID block: maker "DEL", the name, and a preferred timing of
// 3840x2160 with a 533.25 MHz clock and 4000x2222 totals (60 Hz).
std::vector<std::uint8_t> MakeEdid(const std::string& name)
{
    // The block starts as zeros, so whatever is not set below stays zero and still counts in the
    // checksum.
    std::vector<std::uint8_t> e(128, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    e[8] = 0x10, e[9] = 0xAC; // D=4, E=5, L=12
    const std::uint8_t timing[18] = {0x4D, 0xD0, 0x00, 0xA0, 0xF0, 0x70, 0x3E, 0x80};
    std::copy(std::begin(timing), std::end(timing), e.begin() + 54);
    // The second 18-byte descriptor starts at 54 + 18 = 72. Its fourth byte holds the tag that
    // marks it as the monitor name, and the text starts at its sixth.
    e[72 + 3] = 0xFC;
    // The text field holds 13 bytes. A shorter name is ended by a line feed and padded with
    // spaces, so "X" is followed by one 0x0A and eleven 0x20; a longer name is cut.
    for (std::size_t i = 0; i < 13; ++i)
        e[72 + 5 + i] = i < name.size() ? name[i] : (i == name.size() ? 0x0A : 0x20);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i)
        sum += e[i];
    // The last byte brings the sum of all 128 to a multiple of 256: a sum of 300 leaves 44, so the
    // byte is 212 and the total 512. The outer modulo turns 256 into 0 when the sum already fits.
    e[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    return e;
}

// Creates the parent folders first, so a test can name a file in a connector folder that does not
// exist yet. Binary mode keeps the EDID bytes as they are.
void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A card folder under root/drm that links to its PCI function folder (named by its
// slot) with the attribute files and the driver link, as in sysfs.
void MakeCard(const fs::path& root, const std::string& card, const std::string& slot,
              const std::string& driver, const std::vector<std::pair<std::string, std::string>>& attributes)
{
    const fs::path function = root / "devices" / slot;
    for (const auto& [name, value] : attributes)
        Write(function / name, value + "\n");
    fs::create_directories(root / "drivers" / driver);
    // The driver is known by the name of the folder this link points to. Creating a link that
    // already exists throws, so each card in a test needs its own slot and card name.
    fs::create_directory_symlink(root / "drivers" / driver, function / "driver");
    fs::create_directories(root / "drm" / card);
    fs::create_directory_symlink(function, root / "drm" / card / "device");
}

// Gives each test an empty root of its own. The DRM folder and the PCI name list are only named
// here, not created, so a test decides whether they exist.
class DisplayList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart. Removing the folder
        // first clears what an aborted run with the same id may have left, whose links would make
        // MakeCard throw.
        root = fs::temp_directory_path() / ("qrx-drm-" + std::to_string(::getpid()));
        fs::remove_all(root);
        roots.drm = root / "drm";
        roots.pciIds = root / "pci.ids";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    Display::DisplayRoots roots;
};

// Builds two cards, one with full attributes and an EDID, one with neither subsystem ids nor EDID,
// and checks names, modes and numbering across both.
TEST_F(DisplayList, CardsConnectorsAndTheirNumbering)
{
    const fs::path drm = roots.drm;
    MakeCard(root, "card0", "0000:03:00.0", "amdgpu",
             {{"vendor", "0x1002"},
              {"device", "0x73bf"},
              {"subsystem_vendor", "0x1458"},
              {"subsystem_device", "0x2320"},
              {"revision", "0xc1"},
              {"mem_info_vram_total", "17163091968"}});
    const auto edid = MakeEdid("DELL U2720Q");
    Write(drm / "card0-DP-1/status", "connected\n");
    // The string is built from the iterator range because the block contains zero bytes, at which
    // a C string would end.
    Write(drm / "card0-DP-1/edid", std::string(edid.begin(), edid.end()));
    Write(drm / "card0-HDMI-A-1/status", "disconnected\n");
    MakeCard(root, "card1", "0000:00:02.0", "i915", {{"vendor", "0x8086"}, {"device", "0x3e92"}});
    Write(drm / "card1-eDP-1/status", "connected\n");
    Write(drm / "card1-eDP-1/modes", "1920x1080\n1280x720\n");
    // A render node next to the cards; the count of two adapters below shows that it is not taken
    // for one.
    Write(drm / "renderD128/dev", "226:128\n");
    Write(
        roots.pciIds,
        "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon RX 6800/6800 XT / "
        "6900 XT]\n8086  Intel Corporation\n\t3e91  Other\n");

    // With cards present the software renderer must not be probed, so the probe itself fails the
    // test. The comma lets one expression record the failure and still return a bool.
    const Display::DisplaySet set =
        Display::ListDisplays(roots, [](Display::SoftwareRenderer&) { return ADD_FAILURE(), false; });
    ASSERT_EQ(set.adapters.size(), 2u);
    const Display::Adapter& amd = set.adapters[0];
    EXPECT_EQ(amd.description, "AMD Radeon RX 6800/6800 XT / 6900 XT");
    EXPECT_EQ(amd.driver, "amdgpu");
    // The id is made of the sysfs values in upper case without their 0x. The subsystem device
    // comes before its vendor, so 0x2320 and 0x1458 give 23201458, and the slot ends it.
    EXPECT_EQ(amd.pnpDeviceId, "PCI\\VEN_1002&DEV_73BF&SUBSYS_23201458&REV_C1\\0000:03:00.0");
    EXPECT_EQ(amd.memoryBytes, 17163091968u);
    ASSERT_EQ(amd.outputs.size(), 1u); // the disconnected connector is left out
    const Display::Output& dp = amd.outputs[0];
    EXPECT_EQ(dp.deviceName, "card0-DP-1");
    EXPECT_EQ(dp.monitorName, "DELL U2720Q");
    EXPECT_EQ(dp.manufacturer, "DEL");
    EXPECT_EQ(dp.width, 3840u);
    EXPECT_EQ(dp.height, 2160u);
    // The rate is rounded: 533.25 MHz / (4000 x 2222) is about 59.997 Hz.
    EXPECT_EQ(dp.refreshHz, 60u);
    EXPECT_TRUE(dp.primary);

    const Display::Adapter& intel = set.adapters[1];
    EXPECT_EQ(intel.description, "i915"); // device not listed: the driver's name
    ASSERT_EQ(intel.outputs.size(), 1u);
    EXPECT_EQ(intel.outputs[0].width, 1920u); // no EDID: the first mode, rate unknown
    EXPECT_EQ(intel.outputs[0].refreshHz, 0u);
    EXPECT_FALSE(intel.outputs[0].primary);

    // The flat display list runs across the adapters in card order. Its entries are resolved
    // through the set, by Out for the output and AdapterOf for the card it belongs to.
    ASSERT_EQ(set.displays.size(), 2u);
    EXPECT_EQ(set.Out(set.displays[0]).deviceName, "card0-DP-1");
    EXPECT_EQ(set.Out(set.displays[1]).deviceName, "card1-eDP-1");
    EXPECT_EQ(set.AdapterOf(set.displays[1]).driver, "i915");
}

TEST_F(DisplayList, NoCardGivesTheSoftwareAdapter)
{
    // An empty folder and a missing one alike.
    for (bool exists : {true, false})
    {
        if (exists) fs::create_directories(roots.drm);
        const Display::DisplaySet set =
            Display::ListDisplays(roots,
                                  [](Display::SoftwareRenderer& r)
                                  {
                                      r = {"llvmpipe (LLVM 15.0.6, 256 bits)", 1024, 768, 60};
                                      return true;
                                  });
        ASSERT_EQ(set.adapters.size(), 1u);
        EXPECT_TRUE(set.adapters[0].software);
        EXPECT_EQ(set.adapters[0].description, "llvmpipe (LLVM 15.0.6, 256 bits)");
        ASSERT_EQ(set.displays.size(), 1u);
        const Display::Output& out = set.Out(set.displays[0]);
        EXPECT_EQ(out.deviceName, "SOFTWARE-1");
        EXPECT_EQ(out.width, 1024u);
        EXPECT_EQ(out.refreshHz, 60u);
        EXPECT_TRUE(out.primary);
        // Needed for the second pass, which must find no DRM folder at all.
        fs::remove_all(roots.drm);
    }
    // When the probe fails too, one adapter remains, under the fixed caption.
    const Display::DisplaySet none =
        Display::ListDisplays(roots, [](Display::SoftwareRenderer&) { return false; });
    EXPECT_EQ(none.adapters.at(0).description, SoftwareAdapterCaption);
}

// The run engine finds the adapter of a video-controller row by its Caption: both
// layers must name every adapter alike, the software renderer included.
TEST(VideoControllerNames, RowsNameTheDisplayListsAdapters)
{
    // Both layers get the same probe, so a difference in the software adapter's name can only come
    // from how each layer uses it.
    const Display::SoftwareProbe probe = [](Display::SoftwareRenderer& r)
    {
        r = {"llvmpipe (LLVM 15.0.6, 256 bits)", 1024, 768, 60};
        return true;
    };
    for (const std::string fixture : {"desktop", "vm"})
    {
        SystemRoots systemRoots = FixtureRoots(FixtureFolder(fixture));
        systemRoots.softwareRenderer = [probe] { return Display::SoftwareAdapterName(probe); };
        WMIProvider provider([systemRoots] { return MakeLinuxWmiRowSource(systemRoots); });
        ASSERT_TRUE(provider.Connect());
        std::vector<WmiObject> rows;
        ASSERT_TRUE(provider.RunQuery(rows, "select Caption,PNPDeviceID from Win32_VideoController"));

        // The display list reads the card folder and PCI name list of the same system roots as the
        // rows.
        const Display::DisplaySet set =
            Display::ListDisplays({systemRoots.sys / "class/drm", systemRoots.pciIds}, probe);
        // Stops the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(rows.size(), set.adapters.size()) << fixture;
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            EXPECT_EQ(rows[i].Find("Caption")->text, set.adapters[i].description) << fixture;
            EXPECT_EQ(rows[i].Find("PNPDeviceID")->text, set.adapters[i].pnpDeviceId) << fixture;
        }
        // Checked against a literal as well, since the two layers could agree on a wrong name.
        EXPECT_EQ(set.adapters[0].description,
                  fixture == "vm" ? "llvmpipe (LLVM 15.0.6, 256 bits)" : "NVIDIA GeForce GTX 1070");
    }
}

TEST(Edid, RefusesBrokenBlocks)
{
    Display::EdidInfo info;
    auto edid = MakeEdid("X");
    // The untouched block must pass first, so that the refusal after the change is due to the
    // checksum alone.
    EXPECT_TRUE(Display::ParseEdid(edid, info));
    EXPECT_EQ(info.monitorName, "X");
    edid[60] ^= 1; // checksum no longer matches
    EXPECT_FALSE(Display::ParseEdid(edid, info));
    // Half a block is refused.
    EXPECT_FALSE(Display::ParseEdid(std::vector<std::uint8_t>(64, 0), info));
    // A name that is no UTF-8 must not spoil the statistics reply.
    EXPECT_TRUE(Display::ParseEdid(MakeEdid("LG\xff\xfe"), info));
    // Each of the two invalid bytes is replaced by U+FFFD, which takes three bytes in UTF-8.
    EXPECT_EQ(info.monitorName, "LG\xEF\xBF\xBD\xEF\xBF\xBD");
}

} // namespace
