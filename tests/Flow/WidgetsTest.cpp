/*
 * Drives the ImGui widgets frame by frame through a harness and checks both what they draw and
 * what a click sets off. A test builds a draw function, runs a frame, finds a text on screen, then
 * hovers or clicks its centre with that same function. The effects land in process-wide state:
 * shell and browser hooks, the event trail, the clipboard, the copy notice and the map of details
 * windows. The fixture therefore redirects the hooks into a list before a test and resets the
 * shared state after it. Pure helpers for frequency, extremes and status words are tested without
 * the fixture.
 */
#include "Flow/Widgets.h"
#include "Network/Browser.h"
#include "Platform/Desktop.h"

#include "Core/EventTrail.h"
#include "Flow/PreBench.h"
#include "FlowTestSupport.h"
#include "ImGuiHarness.h"
#include "Network/WebSession.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// One recorded request to open something. Both hooks append to the same list, so its size also
// shows that a click caused exactly one opening.
struct ShellCall
{
    ShellTarget target;
    std::string what;
};

class WidgetsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Discards events left by earlier tests; otherwise the check for an empty trail after
        // clicking a short address would depend on test order.
        EventTrail::Take();
        ShellOpenHandler = [this](ShellTarget target, const std::string& what) { shell.push_back({target, what}); };
        // Records the address instead of starting a browser, and returns true so that the caller
        // sees a successful start.
        BrowserStarter = [this](const std::string& address)
        {
            shell.push_back({ShellTarget::Browser, address});
            return true;
        };
    }
    void TearDown() override
    {
        // Both hooks capture this fixture by pointer, so they must be replaced before it is
        // destroyed. The browser hook gets a working desktop opener back rather than null.
        ShellOpenHandler = nullptr;
        BrowserStarter = [](const std::string& address) { return Platform::OpenWithDesktop(address); };
        // These globals outlive the fixture; entries left here would be drawn by the next test
        // that shows details windows.
        ComponentDetailsWindows.clear();
        PreBenchWindow.copyNotice = {};
    }
    // `draw` inside a window at the top-left corner.
    std::function<void()> InWindow(std::function<void()> draw)
    {
        // Captures by value because the parameter is gone once InWindow returns. The fixed
        // position and size keep coordinates found in one frame valid for clicks in later ones.
        return [draw]
        {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 300));
            ImGui::Begin("widgets");
            draw();
            ImGui::End();
        };
    }

    ImGuiHarness ui;
    SoundRecorder sounds;
    std::vector<ShellCall> shell;
};

TEST_F(WidgetsTest, ALinkShowsItsAddressWithoutSchemeAndOpensItOnRelease)
{
    const std::string address = ServiceAddress("/UserRun/12");
    const auto draw = InWindow([&] { LinkText("Full Suite", address, "Open web report", false); });
    ui.Frame(draw);
    const auto link = ui.Find("Full Suite");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->colour, ImGui::GetColorU32(UiColour::Link));

    ui.Hover(link->Centre(), draw, 2); // a tooltip shows from its second frame
    ASSERT_EQ(ui.Runs()[2].text, "Full Suite") << ui.AllText();
    EXPECT_EQ(ui.Runs()[2].colour, ImGui::GetColorU32(UiColour::LinkHover));
    EXPECT_TRUE(ui.Shows("Open web report")) << ui.AllText();
    // Two blanks and the link glyph (drawn as the fallback character here) follow.
    EXPECT_TRUE(ui.Shows(WebSession.host + ":" + WebSession.port + "/UserRun/12  ?")) << ui.AllText();
    // The tooltip leaves out the scheme, yet the click below must still pass on the full address.
    EXPECT_FALSE(ui.Shows("https:"));

    ui.Click(link->Centre(), draw);
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].target, ShellTarget::Browser);
    EXPECT_EQ(shell[0].what, address);
    EXPECT_NE(EventTrail::Take().find(",OpnUrl"), std::string::npos);
}

TEST_F(WidgetsTest, AShortAddressIsPlainTextAndOpensNothing)
{
    // The address is a bare scheme with nothing after it, so the label must get the normal text
    // colour and no click action.
    const auto draw = InWindow([&] { LinkText("Label", "https://", nullptr, false); });
    ui.Frame(draw);
    const auto label = ui.Find("Label");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->colour, ImGui::GetColorU32(ImGuiCol_Text));
    ui.Click(label->Centre(), draw);
    EXPECT_TRUE(shell.empty());
    EXPECT_EQ(EventTrail::Take(), "");
}

TEST_F(WidgetsTest, TheBrowserOpensOnlyAddressesOfTheService)
{
    const std::string host = WebSession.host;
    // The refused rows each break one part: port missing, wrong port, wrong scheme, host merely a
    // prefix of a longer name, or host appearing only in the path. A plain search for the host
    // name would let several of them through.
    const struct
    {
        std::string address;
        bool opened;
    } cases[] = {
        // Without a port the browser would go to 443, not to the service.
        {"https://" + host + "/Faq/x", false},
        {"https://" + host, false},
        {"https://" + host + ":" + WebSession.port, true},
        {"https://" + host + ":" + WebSession.port + "/UserRun/1", true},
        {"https://" + host + ":1/UserRun/1", false},
        {"http://" + host + "/Faq/x", false},
        {"https://" + host + ".example.net/x", false},
        {"https://example.net/" + host, false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        // Emptied for each row, so the count belongs to this address alone.
        shell.clear();
        OpenBrowser(c.address);
        EXPECT_EQ(shell.size(), c.opened ? 1u : 0u) << c.address;
    }
}

TEST_F(WidgetsTest, ASearchTermIsEncodedIntoTheQuery)
{
    // The term holds characters with a meaning in a query. Left unencoded, the ampersand would end
    // the term and start a second parameter x; here the space becomes %20, & becomes %26 and =
    // becomes %3D.
    const auto draw = InWindow([&] { SearchLink("Processor", "Ryzen 7 5800X&x=1", true); });
    ui.Frame(draw);
    const auto term = ui.Find("Ryzen");
    ASSERT_TRUE(term) << ui.AllText();
    ui.Click(term->Centre(), draw);
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].what, "https://" + WebSession.host + ":" + WebSession.port +
                                 "/Search?searchTerm=Ryzen%207%205800X%26x%3D1");
}

TEST_F(WidgetsTest, TheStatusHelpOpensItsPageOnTheServicePort)
{
    const auto draw = InWindow([&] { StatusHelpLink(); });
    ui.Frame(draw);
    const auto glyph = ui.Find("?"); // the info glyph, drawn as the fallback character
    ASSERT_TRUE(glyph) << ui.AllText();
    ui.Click(glyph->Centre(), draw);
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].what,
              "https://" + WebSession.host + ":" + WebSession.port + "/Faq/What-is-the-QRX-PC-status/94");
}

TEST_F(WidgetsTest, QueueButtonColoursItsLabelByBucket)
{
    // Buckets 0 to 2 have their own colours; -1 and 3 probe just outside both ends and must fall
    // back to black.
    const struct
    {
        int bucket;
        ImVec4 colour;
    } cases[] = {{0, UiColour::Green}, {1, UiColour::Amber}, {2, UiColour::Red}, {3, UiColour::Black}, {-1, UiColour::Black}};
    for (const auto& c : cases)
    {
        ui.Frame(InWindow([&] { QueueButton("Join queue", c.bucket); }));
        const auto label = ui.Find("Join queue");
        ASSERT_TRUE(label);
        EXPECT_EQ(label->colour, ImGui::GetColorU32(c.colour)) << c.bucket;
    }
}

TEST_F(WidgetsTest, CopyableTextCopiesAndRestartsTheNotificationOnEveryClick)
{
    bool copied = false;
    // Results are ORed over the frames, so a true from the frame of the click is not overwritten
    // by a later frame that returns false.
    const auto draw = InWindow([&] { copied |= CopyableText("serial", "S3R14L", UiColour::Link); });
    ui.Frame(draw);
    const auto text = ui.Find("S3R14L");
    ASSERT_TRUE(text);
    ui.Hover(text->Centre(), draw, 2);
    EXPECT_TRUE(ui.Shows("Copy")) << ui.AllText();

    ui.Click(text->Centre(), draw);
    EXPECT_TRUE(copied);
    EXPECT_STREQ(ImGui::GetClipboardText(), "S3R14L");
    // A copy, not a reference: the second click overwrites the global notice, and its time is
    // compared with this one.
    const CopyNotice first = PreBenchWindow.copyNotice;
    EXPECT_TRUE(first.shown);
    EXPECT_EQ(first.text, "\uE14D Copied");
    // The notice sits 25 pixels right of and 10 below the clicked point, which is the centre of
    // the text.
    EXPECT_EQ(first.position[0], text->Centre().x + 25.0f);
    EXPECT_EQ(first.position[1], text->Centre().y + 10.0f);
    EXPECT_EQ(first.id, "CopyNotification_" + std::to_string(first.time));
    ASSERT_EQ(sounds.played.size(), 1u);
    EXPECT_EQ(sounds.played[0], (PlayedSound{18, 0.125f, 1.0f, 0.0f}));
    // No "Copy" tooltip while the notification shows.
    EXPECT_FALSE(ui.Shows("Copy"));

    // Emptied so that the next check proves a fresh copy rather than finding the first one.
    ImGui::SetClipboardText("");
    ui.Click(text->Centre(), draw);
    EXPECT_STREQ(ImGui::GetClipboardText(), "S3R14L");
    // The time must strictly grow. As the id is built from it, the second notice also gets a
    // different id.
    EXPECT_GT(PreBenchWindow.copyNotice.time, first.time);
    EXPECT_EQ(sounds.played.size(), 2u);
}

TEST_F(WidgetsTest, FixButtonOpensItsPopupAndItsShortcuts)
{
    const auto draw = InWindow(
        [&]
        {
            ImGui::TextUnformatted("Boost");
            FixPopupButton(PreBenchWindow, "PBeFixCF", false, true, {"First hint", ""}, true, false, true);
        });
    ui.Frame(draw);
    const auto fix = ui.Find("FIX");
    ASSERT_TRUE(fix) << ui.AllText();
    EXPECT_EQ(fix->colour, ImGui::GetColorU32(UiColour::Red));
    ui.Click(fix->Centre(), draw);
    ui.Frame(draw); // a popup shows from its second frame
    EXPECT_TRUE(ui.Shows("Aim for zero")) << ui.AllText();
    EXPECT_TRUE(ui.Shows("First hint"));
    EXPECT_FALSE(ui.Shows("Advanced display settings"));

    // Can only be looked up now, since the shortcut is drawn inside the popup opened above.
    const auto taskManager = ui.Find("Task Manager");
    ASSERT_TRUE(taskManager);
    ui.Click(taskManager->Centre(), draw);
    ASSERT_EQ(shell.size(), 1u) << ui.AllText();
    EXPECT_EQ(shell[0].target, ShellTarget::TaskManager);
    // Taken once and kept, because taking empties the trail and both events are searched for in
    // it.
    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find(",PBeFixCF"), std::string::npos) << trail;
    EXPECT_NE(trail.find(",PBeTM"), std::string::npos) << trail;
}

TEST(WidgetHelpers, FrequencyAndFourValueHelpers)
{
    // The tolerance is 10 MHz either way, limits included: with a maximum of 4700, 4690 and 4710
    // pass while 4689 and 4711 fail.
    const struct
    {
        int current;
        int maximum;
        bool atMax;
    } cases[] = {{4700, 4700, true}, {4690, 4700, true}, {4710, 4700, true}, {4689, 4700, false}, {4711, 4700, false}};
    for (const auto& c : cases)
    {
        CpuCurrentMhz = c.current;
        CpuMaximumMhz = c.maximum;
        EXPECT_EQ(CpuAtMaxFrequency(), c.atMax) << c.current;
    }
    // There is no fixture here to restore these globals.
    CpuCurrentMhz = CpuMaximumMhz = 0;

    EXPECT_EQ(MaxOfFour(1, 7, 3, 7), 7);
    EXPECT_EQ(MinOfFour(4, 2, 9, -1), -1);
    // Ties keep the first value.
    EXPECT_FALSE(std::signbit(MaxOfFour(0.0, -0.0, -1, -2)));
    // 0.0 and -0.0 compare equal, so only the sign bit tells which argument was returned.
    EXPECT_TRUE(std::signbit(MinOfFour(-0.0, 0.0, 1, 2)));
}

TEST(WidgetHelpers, StatusWords)
{
    // Pairs such as 95 and 94, 85 and 84, 70 and 69, 40 and 39 or 20 and 19 pin the lowest status
    // of a word. Zero and negative values count as unclassified.
    const struct
    {
        int status;
        const char* word;
    } cases[] = {{100, "Exceptional"}, {95, "Exceptional"}, {94, "Outstanding"}, {85, "Excellent"}, {84, "Very good"},
                 {70, "Good"},         {69, "Solid"},       {40, "OK"},          {39, "Poor"},      {20, "Poor"},
                 {19, "Very poor"},    {1, "Very poor"},    {0, "Unclassified"}, {-5, "Unclassified"}};
    for (const auto& c : cases)
        EXPECT_EQ(StatusWord(c.status), c.word) << c.status;
}

TEST_F(WidgetsTest, ADetailsWindowShowsTheComponentWithItsUnitAndStatusColour)
{
    RunComponent cpu{"CPU", 87, "https://" + WebSession.host + "/cpu/1", "AMD Ryzen 7 5800X", "",
                     {{"1CoreIntCPUBench", 1234.5f}, {"64Core", 98765.25f}}, 1};
    RunComponent odd{"XYZ", 25, "https://" + WebSession.host + "/x", "Odd part", "", {{"Test", 2.0f}}, 1};
    RunComponent disq{"SSD", 50, "", "Slow drive", "Not counted: drive too full", {}, 2};
    // The key doubles as the ImGui window name, and the first value is the open flag.
    ComponentDetailsWindows["Run: 12 CPU"] = {true, cpu};
    ComponentDetailsWindows["Run: 12 XYZ"] = {true, odd};
    ComponentDetailsWindows["Run: 12 SSD.2"] = {true, disq};
    ComponentDetailsWindows["Run: 12 RAM"] = {false, odd};
    // A new window fits itself to its content over its first frames.
    for (int i = 0; i < 3; ++i)
        ui.Frame([] { DrawComponentDetailsWindows(); });

    EXPECT_TRUE(ui.Shows("AMD Ryzen 7 5800X")) << ui.AllText();
    EXPECT_TRUE(ui.Shows("1CoreIntCPUBench")) << ui.AllText();
    EXPECT_TRUE(ui.Shows("Points"));
    EXPECT_TRUE(ui.Shows("Score")); // XYZ is not in the unit table
    EXPECT_TRUE(ui.Shows("1CoreIntCPUBench"));
    // Formatted by the same function, as the separators depend on the locales installed.
    EXPECT_TRUE(ui.Shows(FormatDetailsValue(1234.5f)));
    EXPECT_EQ(ui.Find("Excellent")->colour, ImGui::GetColorU32(UiColour::Green));
    EXPECT_EQ(ui.Find("Poor")->colour, ImGui::GetColorU32(UiColour::LightRed));
    EXPECT_TRUE(ui.Shows("Not counted: drive too full"));
    // The closed entry holds the same component as the open XYZ one, so its text proves nothing;
    // the window itself must not exist.
    EXPECT_EQ(ImGui::FindWindowByName("Run: 12 RAM"), nullptr);

    // Where the locale is installed, values read as in the US.
    try
    {
        // Constructing a locale that is not installed throws std::runtime_error, which leads to
        // the expectation without a thousands separator.
        std::locale("en_US.UTF-8");
        EXPECT_EQ(FormatDetailsValue(1234.5f), "1,234.5");
    }
    catch (const std::runtime_error&)
    {
        EXPECT_EQ(FormatDetailsValue(1234.5f), "1234.5");
    }
}

TEST_F(WidgetsTest, TheCloseButtonClearsTheFlagAndKeepsTheEntry)
{
    ComponentDetailsWindows["Run: 3 GPU"] = {true, {"GPU", 80, "", "Graphics", "", {{"Fps", 60.0f}}, 1}};
    const auto draw = [] { DrawComponentDetailsWindows(); };
    ui.Frame(draw);
    ui.Frame(draw);
    const ImGuiWindow* window = ImGui::FindWindowByName("Run: 3 GPU");
    ASSERT_NE(window, nullptr);
    const float buttonSize = ImGui::GetFontSize();
    // The close button is a square with the font size as its side, at the right end of the title
    // bar. With a font size of 13, its centre lies 6.5 pixels in from the right edge.
    const ImVec2 close(window->Pos.x + window->Size.x - buttonSize / 2,
                       window->Pos.y + ImGui::GetStyle().FramePadding.y + buttonSize / 2);
    ui.Click(close, draw);
    // Checked before the subscript below, which would insert a default entry if the key were gone
    // and so hide the loss.
    ASSERT_EQ(ComponentDetailsWindows.count("Run: 3 GPU"), 1u);
    EXPECT_FALSE(ComponentDetailsWindows["Run: 3 GPU"].open);
}

TEST_F(WidgetsTest, CenteredTextSitsAtTheFractionOfTheWidth)
{
    ui.Frame(InWindow([] { CenteredText("Centre", 0.5f); }));
    const auto text = ui.Find("Centre");
    ASSERT_TRUE(text);
    // Half of the 600 pixel window, which starts at x = 0, is 300; two pixels of deviation are
    // allowed.
    EXPECT_NEAR(text->Centre().x, 300.0f, 2.0f);
}
} // namespace
