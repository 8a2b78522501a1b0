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
#include "DrawingAppFixture.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

namespace
{
class PreBenchWindowDrawingTest : public DrawingAppFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenAppWindow("qrx-prebench-", Width, Height));
        m_app->Initialize(m_window, Width, Height, false);
        PreBenchMachine.accelerationOn = [] { return false; };
    }

    void TearDown() override
    {
        ShellSession.reset();
        CloseApp();
        PreBenchReplyValues = {};
        PreBenchFlags = {};
        PreBenchMachine = {};
        PreBenchTreeOpenDepth = 0;
        PrebenchWindowOpen = false;
        m_folder.reset();
    }

    static constexpr int Width = 1280, Height = 1000;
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
    for (std::size_t i = 0; i < 4; ++i)
        std::cout << "threads " << (1 << i) << ": " << data.frequencyPerStep[i] << " GHz, others' load "
                  << data.cpuLoadPerStep[i] << "%, percentile " << data.percentilePerStep[i] << "\n";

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
