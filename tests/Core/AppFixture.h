// A headless application object on the off-screen window system, in a temporary
// install folder, with its frame clock scripted: the clock stands still unless a
// sleep or the test moves it.
#pragma once

#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Flow/SessionFlow.h"
#include "Network/NetClient.h"
#include "Network/Update.h"
#include "Platform/Registry.h"
#include "TestFolder.h"

#include <fstream>
#include <optional>

class AppFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings, the install folder and the log all live in this folder, so it comes first
        // here and goes last in TearDown.
        m_testFolder.emplace("qrx-app-");
        m_folder = m_testFolder->Path();
        Registry::SetRoot(m_folder / "config");
        // The test folder is the install folder: a program file and its content roots.
        m_savedInstall = InstallDirectory();
        SetInstallDirectory(m_folder.string());
        std::filesystem::create_directories(m_folder / "App");
        std::filesystem::create_directories(m_folder / "Media");
        std::ofstream(m_folder / "Tarvoset", std::ios::binary) << "program";
        ASSERT_TRUE(OpenLogFile("User/Tarvoset.log"));
        // Events left by an earlier test are discarded, and the globals set after this are reset
        // for the same reason.
        EventTrail::Take();
        CloseReason = 0;
        Minimized = InSuspend = InSizeMove = false;
        InstanceLaunchedMessage = RegisterWindowMessage(InstanceLaunchedName);

        ASSERT_TRUE(StartWindowSystem(true));
        AppOwner = std::make_unique<QRXGPUBench>();
        m_app = AppOwner.get();
        m_app->SetFrameTiming({[this] { return m_now; },
                               [this](double idle, bool precise)
                               {
                                   // Each idle request is recorded, but one of zero or less leaves
                                   // the clock where it is, so scripted time does not run
                                   // backwards.
                                   m_sleeps.emplace_back(idle, precise);
                                   if (idle > 0) m_now += idle;
                               },
                               [this](double seconds)
                               {
                                   // Count and clock are updated before the hook runs, so the hook
                                   // gets 1 for the first sleep and sees the time after it.
                                   ++m_plainSleeps;
                                   m_now += seconds;
                                   if (m_onPlainSleep) m_onPlainSleep(m_plainSleeps);
                               }});
        // MakeWindow stores m_app with the window, so the application object must exist by now.
        m_window = MakeWindow();
        m_app->Initialize(m_window, 1280, 720, true);
    }

    void TearDown() override
    {
        // The application goes before the window system it was using, and m_app dangles from here
        // on. The log is closed before its folder is deleted.
        AppOwner.reset();
        StopWindowSystem();
        LogFile.close();
        EventTrail::Take();
        Registry::SetRoot({});
        SetInstallDirectory(m_savedInstall);
        m_testFolder.reset();
    }

    WindowHandle MakeWindow()
    {
        WindowHandle w =
            CreateAppWindow({"QRXHeadless", 1280, 720, WindowStyle::Overlapped, MainWindowProc, true});
        SetWindowUserData(w, m_app);
        return w;
    }

    static std::string Log() { return ReadText("User/Tarvoset.log"); }

    static bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

    double m_now = 1000.0;
    std::vector<std::pair<double, bool>> m_sleeps;
    int m_plainSleeps = 0;
    std::function<void(int)> m_onPlainSleep;
    // Borrowed: AppOwner holds the object.
    QRXGPUBench* m_app = nullptr;
    WindowHandle m_window = nullptr;
    std::optional<TestFolder> m_testFolder;
    std::filesystem::path m_folder;
    // The install folder in force before SetUp, put back by TearDown so that later tests do not
    // point into a deleted folder.
    std::string m_savedInstall;
};
