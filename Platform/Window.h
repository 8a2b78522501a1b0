// The application window and its message queue.
//
// The program keeps the shape of a window procedure: platform events become messages
// (Platform/WindowMessages.h) that the program removes with PeekWindowMessage and
// hands to its procedure with DispatchWindowMessage; messages it does not handle go to
// DefaultWindowProcedure, which closes and destroys the window as the design expects
// (system close command -> close -> destroy; Alt+F4 -> system close command).
//
//     if (!StartWindowSystem(headless)) throw ...;
//     WindowHandle w = CreateAppWindow({"Tarvoset", 1280, 720, WindowStyle::Overlapped, Proc});
//     WindowMessage m;
//     while (PeekWindowMessage(m)) { if (m.message == Msg::Quit) break; DispatchWindowMessage(m); }
//
// SIGTERM, SIGINT and SIGHUP, once InstallCloseSignals has run, arrive as a close message to
// the first window (a third signal ends the process at once); a broken X connection
// runs the forced end of Platform/StopRequests.h. A window created hidden
// stays invisible for its life; show and minimise calls only change its recorded
// state. In headless mode a machine without a display gets an off-screen video driver.
//
// Main thread only (signals excepted).
#pragma once

#include "Platform/StopRequests.h"
#include "Platform/WindowMessages.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct WindowObject;
using WindowHandle = WindowObject*;
using WindowProcedure = std::intptr_t (*)(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                                          std::int64_t lParam);

struct WindowMessage
{
    WindowHandle window = nullptr;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
};

enum class WindowStyle
{
    Popup,      // borderless, the size given (the screen for a full-screen window)
    Overlapped, // framed and resizable, the size given is the client area
};

struct WindowDesc
{
    std::string title;
    int width = 0;
    int height = 0;
    WindowStyle style = WindowStyle::Overlapped;
    WindowProcedure procedure = nullptr;
    bool hidden = false;
    // The window gets an OpenGL surface for the graphics layer (Platform/Gfx.h).
    bool graphics = false;
};

enum class ShowCommand
{
    Show,
    Minimize,
    Restore,
};

// Starts the video system. False when there is no display (in headless mode the
// off-screen driver stands in for it, and so it does when the user names SDL's
// "offscreen" driver in SDL_VIDEODRIVER: the program then draws without a screen).
bool StartWindowSystem(bool headless);
void StopWindowSystem();
// True when windows and message boxes reach a real display.
bool DisplayAvailable();
// Size of the primary screen in pixels (0 x 0 before StartWindowSystem).
void GetScreenSize(int& width, int& height);

// Creates the window and sends it WM_GETMINMAXINFO; null on failure.
WindowHandle CreateAppWindow(const WindowDesc& desc);
// Sends WM_DESTROY, then the window is gone and its handle invalid.
void DestroyAppWindow(WindowHandle window);

std::intptr_t DefaultWindowProcedure(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                                     std::int64_t lParam);
// Calls the window's procedure at once.
std::intptr_t SendWindowMessage(WindowHandle window, std::uint32_t message, std::uint64_t wParam = 0,
                                std::int64_t lParam = 0);
// Queues a message for the window.
void PostWindowMessage(WindowHandle window, std::uint32_t message, std::uint64_t wParam = 0,
                       std::int64_t lParam = 0);
// Queues WM_QUIT; it is removed after every other message.
void PostQuitMessage(int exitCode);
// Removes the next message; false when none is waiting.
bool PeekWindowMessage(WindowMessage& message);
std::intptr_t DispatchWindowMessage(const WindowMessage& message);
// The same number for the same name for the life of the process.
std::uint32_t RegisterWindowMessage(std::string_view name);
// Called each time the queue is looked at, so other sources can post messages.
void SetMessagePollHook(std::function<void()> hook);

void ShowAppWindow(WindowHandle window, ShowCommand command);
bool IsWindowIconic(WindowHandle window);
void BringWindowToFront(WindowHandle window);
// Moves and sizes the outer window (client area for a popup); sends WM_SIZE when the
// size changes.
void MoveAppWindow(WindowHandle window, int x, int y, int width, int height);
void GetClientSize(WindowHandle window, int& width, int& height);
void SetWindowTitle(WindowHandle window, std::string_view title);
void FocusWindow(WindowHandle window);
void SetWindowUserData(WindowHandle window, void* data);
void* GetWindowUserData(WindowHandle window);
// The window's native surface, opaque, for the graphics layer and the interface
// back-end (both in Platform/); null for an unknown window.
void* GraphicsSurface(WindowHandle window);
// Each raw platform event is handed to this hook before it becomes a message, so
// that the interface sees input first. An empty hook removes it.
void SetRawEventHook(std::function<void(const void* event)> hook);

// Relative mouse mode: the pointer is hidden and held, motion arrives as deltas.
void SetRelativeMouseMode(WindowHandle window, bool relative);

// Window modes. Full screen is a borderless, top-most window covering its display
// (the desktop's full-screen state where a display exists); leaving it gives back a
// framed, resizable window. A size change sends WM_SIZE at once.
void SetWindowFullScreen(WindowHandle window, bool on);
bool IsWindowForeground(WindowHandle window);
// The client area's place on the screen and its size.
struct WindowRect
{
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width == 0 && height == 0; }
};
WindowRect GetWindowPlacement(WindowHandle window);
// The usable area of the display that shows most of the window (the primary one
// when that cannot be told); empty before the video system starts.
WindowRect GetWorkArea(WindowHandle window);
// Puts the pointer at a client-area point.
void WarpCursor(WindowHandle window, int x, int y);
void ShowMouseCursor(bool show);
// The display that shows the window: its name and current and highest refresh rates
// in Hz (0 when unknown). The highest is that of the display's modes of the current
// size (HighestRefreshAtSize).
void QueryWindowDisplay(WindowHandle window, std::string& name, int& currentRefresh, int& maxRefresh);
struct DisplayModeFacts
{
    int width = 0, height = 0, refresh = 0; // refresh in Hz, 0 when unknown
};
// The highest refresh rate among the modes of the given size; 0 when none has one.
int HighestRefreshAtSize(const std::vector<DisplayModeFacts>& modes, int width, int height);

// InstallCloseSignals (Platform/StopRequests.h): SIGTERM, SIGINT and SIGHUP become a
// close request (see above).
