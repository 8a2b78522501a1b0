// The PreBench as a person sees it: the application object on an OpenGL device in
// an off-screen window runs a real measurement on this machine (1, 2, 4 and 8 busy
// threads, the load of the others), then the window shows the checks with the
// reference data of a PBREP reply and the drives the shell session read, as JSON
// trees. The screenshots land in the build folder (screenshots/prebench-*.png).
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/StartupTables.h"
#include "Core/SystemLoad.h"
#include "Core/TarvosetMain.h"
#include "Core/WebReplies.h"
#include "Flow/InterfaceState.h"
#include "Flow/PowerShellSession.h"
#include "Flow/PreBenchWindow.h"
#include "Flow/SessionFlow.h"
#include "Platform/Toolkit/Textures.h"
#include "TestFolder.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace
{
class PreBenchWindowDrawingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder.emplace("qrx-prebench-");
        std::filesystem::create_directory_symlink(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media", "Media");
        ASSERT_TRUE(OpenLogFile("User/Tarvoset.log"));
        ASSERT_TRUE(StartWindowSystem(true));
        AppOwner = std::make_unique<QRXGPUBench>();
        m_app = AppOwner.get();
        m_app->SetFrameTiming({[this] { return m_now; },
                               [this](double idle, bool) { m_now += std::max(idle, 0.0) + 0.001; },
                               [this](double seconds) { m_now += seconds; }});
        WindowDesc desc{"Tarvoset", Width, Height, WindowStyle::Overlapped, MainWindowProc, true};
        desc.graphics = true;
        m_window = CreateAppWindow(desc);
        ASSERT_NE(m_window, nullptr);
        SetWindowUserData(m_window, m_app);
        m_app->Initialize(m_window, Width, Height, false);
        PreBenchMachine.accelerationOn = [] { return false; };
    }

    void TearDown() override
    {
        ShellSession.reset();
        AppOwner.reset();
        StopWindowSystem();
        LogFile.close();
        EventTrail::Take();
        PreBenchReplyValues = {};
        PreBenchFlags = {};
        PreBenchMachine = {};
        PreBenchTreeOpenDepth = 0;
        PrebenchWindowOpen = false;
        m_folder.reset();
    }

    static void Save(const Toolkit::Image& image, const std::string& name)
    {
        const auto folder = std::filesystem::path(QRX_TEST_BIN_DIR).parent_path() / "screenshots";
        std::filesystem::create_directories(folder);
        const std::vector<std::uint8_t> png = Toolkit::WritePng(image);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }

    void Frames(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_FALSE(m_app->Tick());
    }

    static constexpr int Width = 1280, Height = 1000;
    double m_now = 1000.0;
    std::optional<TestFolder> m_folder;
    QRXGPUBench* m_app = nullptr;
    WindowHandle m_window = nullptr;
};

TEST_F(PreBenchWindowDrawingTest, AMeasurementOnThisMachineWithTheDrivesAsATree)
{
    // Reference data as the web service sends it with the version check.
    nlohmann::json reply = nlohmann::json::parse(
        R"({"PBREP":{"CFMU":"[2.2,2.15,2.1,2.05]","CFSD":"[0.1,0.1,0.1,0.1]","CSAM":-40,"CBM":"Test EPYC"}})");
    ApplyPreBenchReply(reply);
    ASSERT_TRUE(PreBenchReplyValues.referenceData);

    Session->mode = SessionMode::EngineRun;
    m_app->RunCommands({static_cast<std::int32_t>(AppCommand::LaunchPrebench)});
    Frames(2);
    // The four steps, half a second of real load each.
    for (int step = 0; step < 5; ++step)
    {
        m_app->RunCommands({static_cast<std::int32_t>(AppCommand::NextPrebenchFreq)});
        if (step < 4) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const PreBenchData& data = PreBenchWindow.data;
    ASSERT_TRUE(data.done);
    for (const double ghz : data.frequencyPerStep)
        EXPECT_GT(ghz, 0.0) << "this machine reports its clock";

    // The first frame after the measurement finishes it and starts the shell session.
    Frames(1);
    ASSERT_NE(ShellSession, nullptr);
    ASSERT_FALSE(data.rows[SectionProcessorLoad].line.empty());
    PreBenchWindow.data.rows[SectionDrives].openRequest = true;
    PreBenchTreeOpenDepth = 3;
    for (int i = 0; i < 400 && IsEmptyDocument(PreBenchFlags.drives); ++i)
    {
        Frames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(IsEmptyDocument(PreBenchFlags.drives));
    Frames(3);
    ImGuiWindow* window = ImGui::FindWindowByName("##PreBench");
    ASSERT_NE(window, nullptr);

    Toolkit::Image image;
    ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
    Save(image, "prebench-drives.png");

    // The processor section open: its load finder table and the percentile chart.
    PreBenchWindow.data.rows[SectionBoostFrequency].openRequest = true;
    Frames(3);
    ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
    Save(image, "prebench-frequency.png");
    EXPECT_EQ(PreBenchWindow.openSection, static_cast<int>(SectionBoostFrequency));
    EXPECT_NE(EventTrail::Take().find("PBoDD"), std::string::npos);

    // The load finder's first table comes 2 s after the measurement: this machine's
    // busiest other processes.
    PreBenchWindow.data.rows[SectionProcessorLoad].openRequest = true;
    for (int i = 0; i < 400 && PreBenchWindow.data.processTable.empty(); ++i)
        Frames(1);
    Frames(2);
    EXPECT_FALSE(PreBenchWindow.data.processTable.empty());
    ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
    Save(image, "prebench-load-finder.png");
}
} // namespace
