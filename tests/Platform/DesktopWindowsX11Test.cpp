// The X11 back-end of the window list against a private Xvfb server: a window of
// ours is listed with its process id and title, minimising and closing reach it,
// and the pointer settings can be read. Without Xvfb the test is skipped.
#include "Platform/DesktopWindows.h"
#include "tests/XvfbServer.h"

// GoogleTest before Xlib: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>

namespace
{
class DesktopWindowsX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
        m_server.emplace(1280, 1024);
        ASSERT_TRUE(m_server->Ready()) << m_server->Failure();
        m_name = m_server->Display();
        m_display = XOpenDisplay(m_name.c_str());
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override
    {
        if (m_display) XCloseDisplay(m_display);
        m_server.reset();
    }

    Window MakeWindow(const char* title)
    {
        const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 100, 100, 0, 0, 0);
        XStoreName(m_display, w, title);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(m_display, w, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        Atom deleteWindow = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(m_display, w, &deleteWindow, 1);
        XSelectInput(m_display, w, StructureNotifyMask);
        XMapWindow(m_display, w);
        XSync(m_display, False);
        return w;
    }

    std::optional<XvfbServer> m_server;
    std::string m_name;
    Display* m_display = nullptr;
};
} // namespace

TEST_F(DesktopWindowsX11Test, ListsMinimisesAndClosesOurWindow)
{
    const Window w = MakeWindow("QRX test window");
    const std::unique_ptr<DesktopWindows> desktop = OpenDesktopWindows(m_name);
    ASSERT_NE(desktop, nullptr);
    const std::vector<TopWindow> windows = desktop->List();
    const auto found = std::find_if(windows.begin(), windows.end(), [&](const TopWindow& t) { return t.id == w; });
    ASSERT_NE(found, windows.end());
    EXPECT_EQ(found->pid, static_cast<int>(getpid()));
    EXPECT_EQ(found->title, "QRX test window");
    EXPECT_FALSE(found->minimised);
    EXPECT_TRUE(desktop->PointerAccelerated().has_value());

    // No window manager runs: closing asks the window itself (WM_DELETE_WINDOW).
    EXPECT_TRUE(desktop->Close(w));
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i)
    {
        while (XPending(m_display))
        {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ClientMessage &&
                static_cast<Atom>(event.xclient.data.l[0]) == XInternAtom(m_display, "WM_DELETE_WINDOW", False))
                asked = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(desktop->Minimise(w));
    EXPECT_EQ(OpenDesktopWindows(":999"), nullptr);
}
