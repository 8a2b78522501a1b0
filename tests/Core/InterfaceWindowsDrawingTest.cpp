// Tarvoset's interface windows as a person sees them: the application object, not
// headless, on an OpenGL device in an off-screen window, in the benchmark selection
// with the status lines, the HUD console, the overlay, the log console and the
// component details windows of a real run document (a fast run of the run engine).
// The screenshot lands in the build folder (screenshots/interface-windows.png).
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/ResultFile.h"
#include "Core/TarvosetMain.h"
#include "Flow/InterfaceState.h"
#include "Flow/LogConsole.h"
#include "Flow/RunDocumentView.h"
#include "Flow/SessionFlow.h"
#include "Platform/Toolkit/Textures.h"
#include "DrawingAppFixture.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace
{
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class InterfaceWindowsDrawingTest : public DrawingAppFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenAppWindow("qrx-windows-", Width, Height));
        m_app->Initialize(m_window, Width, Height, false);
    }

    void TearDown() override
    {
        CloseApp();
        AppLogConsole.Clear();
        LogConsoleOpen = false;
        ComponentDetailsWindows.clear();
        m_folder.reset();
    }

    // Pixels of a region whose colour is near `rgb`.
    static int PixelsNear(const Toolkit::Image& image, int x0, int y0, int x1, int y1, std::array<int, 3> rgb)
    {
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
            {
                const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
                if (std::abs(p[0] - rgb[0]) < 40 && std::abs(p[1] - rgb[1]) < 40 && std::abs(p[2] - rgb[2]) < 40)
                    ++count;
            }
        return count;
    }

    static constexpr int Width = 1600, Height = 900;
};

TEST_F(InterfaceWindowsDrawingTest, SelectionWithConsolesOverlayAndTheDetailsOfARun)
{
    // The run engine's result file of a fast run, decoded as the launcher does.
    const std::string file = ReadText(std::filesystem::path(QRX_TEST_SOURCE_DIR) / "tests/Flow/fixtures/rawresults-fast.dat");
    const auto document = DecodeResultFile(file);
    ASSERT_TRUE(document);
    const auto components = ComponentsOfRunDocument(*document);
    ASSERT_EQ(components.size(), 4u);
    OpenRunDocumentDetails(components, "local");

    // Its log lines are the console lines the launcher shows.
    const auto logs = nlohmann::json::parse(*document).at("logs");
    for (const auto& line : logs)
        m_app->ShowConsoleText(line.get<std::string>(), false);
    m_app->ShowConsoleText("# a comment line", false);
    m_app->ShowConsoleText("[error] an error line", false);
    LogConsoleOpen = true;

    Session->mode = SessionMode::EngineRun;
    Session->state = SessionState::SelectBenchmarks;
    // Over a second of frames: the overlay's statistics lines appear.
    for (int i = 0; i < 80 && m_app->m_fpsText.empty(); ++i)
        ASSERT_FALSE(m_app->Tick());
    ASSERT_FALSE(m_app->m_fpsText.empty());
    // Each details window goes where the mouse is; spread them out down the right side.
    ImGui::SetWindowPos("Run: local CPU", ImVec2(1200.0f, 10.0f));
    ImGui::SetWindowPos("Run: local GPU", ImVec2(1200.0f, 255.0f));
    ImGui::SetWindowPos("Run: local RAM", ImVec2(1200.0f, 385.0f));
    ImGui::SetWindowPos("Run: local SSD", ImVec2(1200.0f, 560.0f));
    ImGui::SetWindowPos("Log", ImVec2(430.0f, 560.0f));
    ImGui::SetWindowSize("Log", ImVec2(520.0f, 330.0f));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(m_app->Tick());

    Toolkit::Image image;
    ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
    Save(image, "interface-windows.png");
    ASSERT_EQ(image.width, static_cast<std::uint32_t>(Width));
    // The title "Launch benchmarks" in orange at the top centre.
    EXPECT_GT(PixelsNear(image, Width / 2 - 200, 30, Width / 2 + 200, 80, {255, 140, 0}), 100);
    // The overlay in the bottom-left corner: text on its dark background.
    EXPECT_GT(PixelsNear(image, 10, Height - 174, 410, Height - 10, {200, 200, 200}), 100);
    // The HUD console in orange above the overlay (6 lines, 154 pixels above the bottom).
    EXPECT_GT(PixelsNear(image, 10, Height - 260, Width / 2, Height - 154, {255, 140, 0}), 20);
    EXPECT_NE(ImGui::FindWindowByName("##main_menu_id"), nullptr);
    EXPECT_NE(ImGui::FindWindowByName("Run: local CPU"), nullptr);
}

TEST_F(InterfaceWindowsDrawingTest, TheHudTextsDrawAgainAfterADeviceLoss)
{
    Session->mode = SessionMode::EngineRun;
    Session->state = SessionState::SelectBenchmarks;
    ASSERT_FALSE(m_app->Tick());
    m_app->Resources().GetD3DDevice()->ForceDeviceLoss();
    ASSERT_FALSE(m_app->Tick()); // presents, finds the loss, rebuilds
    ASSERT_TRUE(m_app->m_hudConsole);
    m_app->ShowConsoleText("Console after the loss", false);
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(m_app->Tick());

    Toolkit::Image image;
    ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
    EXPECT_GT(PixelsNear(image, Width / 2 - 200, 30, Width / 2 + 200, 80, {255, 140, 0}), 100);
    EXPECT_GT(PixelsNear(image, 10, Height - 260, Width / 2, Height - 154, {255, 140, 0}), 20);
}
TEST_F(InterfaceWindowsDrawingTest, TheHudConsoleDrawsCharactersItsFontLacksAsBlanks)
{
    Session->mode = SessionMode::EngineRun;
    Session->state = SessionState::SelectBenchmarks;
    ASSERT_FALSE(m_app->Tick());
    ASSERT_TRUE(m_app->m_hudConsoleFont); // the baked console font, which has a "?"
    // A line of characters the console font does not have (each byte is one character
    // there, and U+0080-U+009F are not in the font): nothing shows of it.
    m_app->ShowConsoleText("\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C", false);
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(m_app->Tick());
    Toolkit::Image image;
    ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
    EXPECT_EQ(PixelsNear(image, 10, Height - 260, Width / 2, Height - 154, {255, 140, 0}), 0);
}
} // namespace
