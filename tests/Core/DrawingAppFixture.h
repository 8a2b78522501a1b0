// The application object as a person sees it: not headless, drawing on an OpenGL
// device in an off-screen window, in a fresh test folder, on a scripted clock that
// moves a millisecond past every sleep. Screenshots go to screenshots/ under the
// build folder.
//
//     void SetUp() override
//     {
//         OpenAppWindow("qrx-draw-", Width, Height);
//         m_app->Initialize(m_window, Width, Height, false);
//     }
//     void TearDown() override
//     {
//         CloseApp();
//         ... the test's own globals back to their defaults ...
//         m_folder.reset();
//     }
#pragma once

#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Platform/Toolkit/Textures.h"
#include "Platform/Window.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

class DrawingAppFixture : public ::testing::Test
{
protected:
    // The test folder (with the build's Media linked in, and App when asked), the
    // log, the window system, the application object and its window; the caller
    // initialises the application with the size it wants.
    void OpenAppWindow(const char* folderPrefix, int width, int height, bool linkApp = false)
    {
        m_folder.emplace(folderPrefix);
        const std::filesystem::path bin(QRX_TEST_BIN_DIR);
        std::filesystem::create_directory_symlink(bin / "Media", "Media");
        if (linkApp) std::filesystem::create_directory_symlink(bin / "App", "App");
        ASSERT_TRUE(OpenLogFile("User/Tarvoset.log"));
        ASSERT_TRUE(StartWindowSystem(true));
        AppOwner = std::make_unique<QRXGPUBench>();
        m_app = AppOwner.get();
        m_app->SetFrameTiming({[this] { return m_now; },
                               [this](double idle, bool) { m_now += std::max(idle, 0.0) + 0.001; },
                               [this](double seconds) { m_now += seconds; }});
        WindowDesc desc{"Tarvoset", width, height, WindowStyle::Overlapped, MainWindowProc, true};
        desc.graphics = true;
        m_window = CreateAppWindow(desc);
        ASSERT_NE(m_window, nullptr);
        SetWindowUserData(m_window, m_app);
    }

    // The application object, the window system, the log and the event trail; the
    // folder stays until the test resets m_folder.
    void CloseApp()
    {
        AppOwner.reset();
        StopWindowSystem();
        LogFile.close();
        EventTrail::Take();
    }

    void Frames(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_FALSE(m_app->Tick());
    }

    static void Save(const Toolkit::Image& image, const std::string& name)
    {
        const auto folder = std::filesystem::path(QRX_TEST_BIN_DIR).parent_path() / "screenshots";
        std::filesystem::create_directories(folder);
        const std::vector<std::uint8_t> png = Toolkit::WritePng(image);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }

    double m_now = 1000.0;
    std::optional<TestFolder> m_folder;
    QRXGPUBench* m_app = nullptr;
    WindowHandle m_window = nullptr;
};
