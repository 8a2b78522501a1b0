/*
 * Runs the program's windows on SDL behind a message-queue interface. An SDL event goes to the raw
 * hook, is translated into zero or more messages in Incoming, and leaves through
 * PeekWindowMessage; the program then dispatches it to the window's procedure. Posted messages
 * wait in a queue of their own that is served first, and a quit is a flag served last. State
 * changes made by the program send their size message directly, without queueing. All of this
 * state is shared without locks, and StartWindowSystem must succeed before a window can be
 * created.
 */
#include "Platform/Window.h"

#include "Platform/StopRequests.h"

#include <SDL.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>
// Last: its macros (None, Bool, Status, ...) must not reach the headers above.
#include <X11/Xlib.h>

// One window's record, reached by callers through its raw pointer. While `destroyed` is false,
// `sdl` is a valid SDL window; after that it is null, and the functions that take a handle test
// IsLive before they touch it.
struct WindowObject
{
    SDL_Window* sdl = nullptr;
    WindowProcedure procedure = nullptr;
    void* userData = nullptr;
    // Set at creation and not changed afterwards; it keeps the SDL show, minimise, raise and focus
    // calls away from this window while `shown` and `iconic` are still recorded.
    bool hidden = false;
    bool shown = false;
    // Written by ShowAppWindow and by the SDL minimise and restore events alike; whichever comes
    // first reports the size, and the other finds the flag already set and stays quiet.
    bool iconic = false;
    bool destroyed = false;
    bool fullScreen = false;
    // The minimum the procedure asked for at creation, 0 when it gave none. Kept so that
    // SetWindowFullScreen can put it back after lifting it.
    int minWidth = 0;
    int minHeight = 0;
};

namespace
{
bool VideoStarted = false;
// Messages from the program itself and from close signals; PeekWindowMessage empties this queue
// before it looks at input.
std::deque<WindowMessage> Posted;
// Translated SDL events. One event may add several messages, and SDL is polled again only once
// they have all been taken.
std::deque<WindowMessage> Incoming;
// A flag instead of a queue entry, so that a quit can wait behind both queues however early it was
// posted.
bool QuitPending = false;
int QuitCode = 0;
// Live windows first to last; destroyed ones are kept until the system stops, so a
// stale handle never points at freed memory.
std::vector<std::unique_ptr<WindowObject>> Windows;
std::map<std::string, std::uint32_t, std::less<>> Registered;
std::uint32_t NextRegistered = Msg::FirstRegistered;
std::function<void()> PollHook;
std::function<void(const void*)> RawEventHook;

// How many close requests have already become a message. It is compared with the running count,
// and it outlives StopWindowSystem so that old signals are not delivered again after a restart.
int DeliveredSignals = 0;

// The X server went away (Ctrl+C on xvfb-run ends it first, a session ends): Xlib
// would print a line and call exit() inside whatever call found the connection
// broken, running the static destructors under the main thread's feet. The program's
// forced end takes over instead and never returns into SDL.
extern "C" int OnDisplayLost(Display*)
{
    EndForLostDisplay();
}

bool IsLive(WindowHandle window)
{
    return window != nullptr && !window->destroyed;
}

WindowHandle FirstLiveWindow()
{
    for (auto& w : Windows)
        if (!w->destroyed) return w.get();
    return nullptr;
}

WindowHandle FromSdlId(Uint32 id)
{
    // SDL gives null for an id it no longer knows. Live windows have a non-null `sdl`, so such an
    // id matches none and late events of a destroyed window are dropped.
    SDL_Window* sdl = SDL_GetWindowFromID(id);
    for (auto& w : Windows)
        if (!w->destroyed && w->sdl == sdl) return w.get();
    return nullptr;
}

std::int64_t PackPoint(int x, int y)
{
    // Keeps the low 16 bits of each coordinate, x in the low word. Points left of or above the
    // client area are negative: (-5, 10) packs to 0x000AFFFB, and a reader must take each word as
    // signed to get -5 back.
    return MakeLong(static_cast<std::uint16_t>(static_cast<std::int16_t>(x)),
                    static_cast<std::uint16_t>(static_cast<std::int16_t>(y)));
}

std::int64_t ClientSizeParam(WindowHandle window)
{
    int w = 0, h = 0;
    GetClientSize(window, w, h);
    return MakeLong(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
}

// Builds the held-buttons word of a mouse message. The buttons come from the caller, but Shift and
// Ctrl are read from SDL's current keyboard state.
std::uint64_t MouseKeyFlags(Uint32 buttons)
{
    std::uint64_t flags = 0;
    if (buttons & SDL_BUTTON_LMASK) flags |= 0x0001;
    if (buttons & SDL_BUTTON_RMASK) flags |= 0x0002;
    if (buttons & SDL_BUTTON_MMASK) flags |= 0x0010;
    if (buttons & SDL_BUTTON_X1MASK) flags |= 0x0020;
    if (buttons & SDL_BUTTON_X2MASK) flags |= 0x0040;
    const SDL_Keymod mod = SDL_GetModState();
    if (mod & KMOD_SHIFT) flags |= 0x0004;
    if (mod & KMOD_CTRL) flags |= 0x0008;
    return flags;
}

// The virtual key of a key event: letters follow the keyboard layout, as virtual keys
// do; everything else is taken from the key's position.
std::uint8_t VirtualKey(const SDL_Keysym& key)
{
    // A letter goes by what the layout prints: the key left of W on a French keyboard yields 'A'.
    // A layout whose symbols lie outside a to z, such as a Cyrillic one, falls through to the
    // key's position below.
    if (key.sym >= SDLK_a && key.sym <= SDLK_z) return static_cast<std::uint8_t>('A' + (key.sym - SDLK_a));
    const SDL_Scancode s = key.scancode;
    if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z)
        return static_cast<std::uint8_t>('A' + (s - SDL_SCANCODE_A));
    // SDL numbers these keys 1 to 9 and then 0, on the main row and on the keypad, so 0 cannot be
    // part of the range and has a case of its own in the switch.
    if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9)
        return static_cast<std::uint8_t>('1' + (s - SDL_SCANCODE_1));
    // Both sides are consecutive: F10 is 0x70 + 9 = 0x79, which is Vk::F10.
    if (s >= SDL_SCANCODE_F1 && s <= SDL_SCANCODE_F12)
        return static_cast<std::uint8_t>(Vk::F1 + (s - SDL_SCANCODE_F1));
    // Keypad 5 gives 0x60 + 1 + 4 = 0x65. Num Lock is not looked at, so the keypad digits give the
    // same codes in either state.
    if (s >= SDL_SCANCODE_KP_1 && s <= SDL_SCANCODE_KP_9)
        return static_cast<std::uint8_t>(Vk::Numpad0 + 1 + (s - SDL_SCANCODE_KP_1));
    switch (s)
    {
    case SDL_SCANCODE_0:
        return '0';
    case SDL_SCANCODE_KP_0:
        return Vk::Numpad0;
    case SDL_SCANCODE_BACKSPACE:
        return Vk::Back;
    case SDL_SCANCODE_TAB:
        return Vk::Tab;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
        return Vk::Return;
    // Left and right share one code for Shift, Ctrl and Alt; QueueKey tells the sides apart in
    // lParam.
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT:
        return Vk::Shift;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL:
        return Vk::Control;
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT:
        return Vk::Menu;
    case SDL_SCANCODE_PAUSE:
        return Vk::Pause;
    case SDL_SCANCODE_CAPSLOCK:
        return Vk::Capital;
    case SDL_SCANCODE_ESCAPE:
        return Vk::Escape;
    case SDL_SCANCODE_SPACE:
        return Vk::Space;
    case SDL_SCANCODE_PAGEUP:
        return Vk::Prior;
    case SDL_SCANCODE_PAGEDOWN:
        return Vk::Next;
    case SDL_SCANCODE_END:
        return Vk::End;
    case SDL_SCANCODE_HOME:
        return Vk::Home;
    case SDL_SCANCODE_LEFT:
        return Vk::Left;
    case SDL_SCANCODE_UP:
        return Vk::Up;
    case SDL_SCANCODE_RIGHT:
        return Vk::Right;
    case SDL_SCANCODE_DOWN:
        return Vk::Down;
    case SDL_SCANCODE_PRINTSCREEN:
        return Vk::Snapshot;
    case SDL_SCANCODE_INSERT:
        return Vk::Insert;
    case SDL_SCANCODE_DELETE:
        return Vk::Delete;
    case SDL_SCANCODE_LGUI:
        return Vk::LWin;
    case SDL_SCANCODE_RGUI:
        return Vk::RWin;
    case SDL_SCANCODE_APPLICATION:
        return Vk::Apps;
    case SDL_SCANCODE_KP_MULTIPLY:
        return Vk::Multiply;
    case SDL_SCANCODE_KP_PLUS:
        return Vk::Add;
    case SDL_SCANCODE_KP_MINUS:
        return Vk::Subtract;
    case SDL_SCANCODE_KP_PERIOD:
        return Vk::Decimal;
    case SDL_SCANCODE_KP_DIVIDE:
        return Vk::Divide;
    case SDL_SCANCODE_NUMLOCKCLEAR:
        return Vk::NumLock;
    case SDL_SCANCODE_SCROLLLOCK:
        return Vk::Scroll;
    case SDL_SCANCODE_SEMICOLON:
        return Vk::Oem1;
    case SDL_SCANCODE_EQUALS:
        return Vk::OemPlus;
    case SDL_SCANCODE_COMMA:
        return Vk::OemComma;
    case SDL_SCANCODE_MINUS:
        return Vk::OemMinus;
    case SDL_SCANCODE_PERIOD:
        return Vk::OemPeriod;
    case SDL_SCANCODE_SLASH:
        return Vk::Oem2;
    case SDL_SCANCODE_GRAVE:
        return Vk::Oem3;
    case SDL_SCANCODE_LEFTBRACKET:
        return Vk::Oem4;
    case SDL_SCANCODE_BACKSLASH:
        return Vk::Oem5;
    case SDL_SCANCODE_RIGHTBRACKET:
        return Vk::Oem6;
    case SDL_SCANCODE_APOSTROPHE:
        return Vk::Oem7;
    case SDL_SCANCODE_NONUSBACKSLASH:
        return Vk::Oem102;
    default:
        // Zero means no virtual key; QueueKey then queues nothing, though the raw event hook has
        // already seen the event.
        return 0;
    }
}

// Makes one key message with the side, repeat and Alt facts packed into lParam. Pressing Alt+F4
// gives SysKeyDown with wParam 0x73 and lParam 0x20000001: repeat count 1 plus the Alt bit.
void QueueKey(WindowHandle window, const SDL_KeyboardEvent& e)
{
    const std::uint8_t vk = VirtualKey(e.keysym);
    if (vk == 0) return;
    const bool down = e.type == SDL_KEYDOWN;
    // Alt's own key counts as held too, because the modifier state may no longer include it when
    // its release arrives.
    const bool alt = (e.keysym.mod & KMOD_ALT) != 0 || vk == Vk::Menu;
    std::int64_t lParam = 1; // repeat count
    // The two Shift keys differ by the scan code in bits 16 to 23: pressing the left one gives
    // lParam 0x002A0001. Ctrl and Alt use the extended bit for the right-hand key instead.
    if (e.keysym.scancode == SDL_SCANCODE_LSHIFT) lParam |= std::int64_t{ScanLeftShift} << 16;
    if (e.keysym.scancode == SDL_SCANCODE_RSHIFT) lParam |= std::int64_t{ScanRightShift} << 16;
    if (e.keysym.scancode == SDL_SCANCODE_RCTRL || e.keysym.scancode == SDL_SCANCODE_RALT)
        lParam |= KeyExtendedBit;
    if (alt) lParam |= KeyAltDownBit;
    // The key was down before this event if it is being released or is repeating; a first press
    // leaves the bit clear, which is how a reader can skip auto-repeat.
    if (!down || e.repeat) lParam |= KeyPreviousDownBit;
    if (!down) lParam |= KeyTransitionBit;
    // With Alt held (or for F10) the key goes to the system, as the design's window
    // procedure expects for Alt+Enter and Alt+F4.
    const bool system = alt || vk == Vk::F10;
    const std::uint32_t message =
        down ? (system ? Msg::SysKeyDown : Msg::KeyDown) : (system ? Msg::SysKeyUp : Msg::KeyUp);
    Incoming.push_back({window, message, vk, lParam});
}

void QueueButton(WindowHandle window, const SDL_MouseButtonEvent& e)
{
    const bool down = e.type == SDL_MOUSEBUTTONDOWN;
    std::uint32_t message = 0;
    // The event names just the button that changed, so the set of held buttons is asked from SDL.
    std::uint64_t wParam = MouseKeyFlags(SDL_GetMouseState(nullptr, nullptr));
    switch (e.button)
    {
    case SDL_BUTTON_LEFT:
        message = down ? Msg::LButtonDown : Msg::LButtonUp;
        break;
    case SDL_BUTTON_RIGHT:
        message = down ? Msg::RButtonDown : Msg::RButtonUp;
        break;
    case SDL_BUTTON_MIDDLE:
        message = down ? Msg::MButtonDown : Msg::MButtonUp;
        break;
    case SDL_BUTTON_X1:
        message = down ? Msg::XButtonDown : Msg::XButtonUp;
        // Both side buttons share the same messages; the high word says which one, so the second
        // adds 0x20000 to wParam.
        wParam |= XButton1 << 16;
        break;
    case SDL_BUTTON_X2:
        message = down ? Msg::XButtonDown : Msg::XButtonUp;
        wParam |= XButton2 << 16;
        break;
    default:
        return;
    }
    Incoming.push_back({window, message, wParam, PackPoint(e.x, e.y)});
}

void QueueWindowEvent(WindowHandle window, const SDL_WindowEvent& e)
{
    switch (e.event)
    {
    case SDL_WINDOWEVENT_CLOSE:
        // Enters the chain at the system command, not at Close, so the window's procedure sees
        // each step and can stop it before DefaultWindowProcedure destroys the window.
        Incoming.push_back({window, Msg::SysCommand, SysCommandClose, 0});
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        // ShowAppWindow has already set the flag and sent the size when the program itself
        // minimised the window; this test keeps SDL's later event from reporting it twice.
        if (!window->iconic)
        {
            window->iconic = true;
            Incoming.push_back({window, Msg::Size, SizeMinimized, 0});
        }
        break;
    case SDL_WINDOWEVENT_RESTORED:
        if (window->iconic)
        {
            window->iconic = false;
            Incoming.push_back({window, Msg::Size, SizeRestored, ClientSizeParam(window)});
        }
        break;
    case SDL_WINDOWEVENT_MAXIMIZED:
        Incoming.push_back({window, Msg::Size, SizeMaximized, ClientSizeParam(window)});
        break;
    case SDL_WINDOWEVENT_RESIZED:
        // A resize arrives when it is over: one whole size-move loop at once.
        Incoming.push_back({window, Msg::EnterSizeMove, 0, 0});
        Incoming.push_back(
            {window, Msg::Size, SizeRestored,
             MakeLong(static_cast<std::uint16_t>(e.data1), static_cast<std::uint16_t>(e.data2))});
        Incoming.push_back({window, Msg::ExitSizeMove, 0, 0});
        break;
    case SDL_WINDOWEVENT_EXPOSED:
        Incoming.push_back({window, Msg::Paint, 0, 0});
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        Incoming.push_back({window, Msg::ActivateApp, 1, 0});
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        Incoming.push_back({window, Msg::ActivateApp, 0, 0});
        break;
    default:
        break;
    }
}

// Maps one SDL event to messages for the live window it names. Event types not listed, and events
// for unknown windows, add nothing, and PeekWindowMessage then goes on to the next event.
void Translate(const SDL_Event& e)
{
    switch (e.type)
    {
    case SDL_WINDOWEVENT:
        if (auto w = FromSdlId(e.window.windowID)) QueueWindowEvent(w, e.window);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        if (auto w = FromSdlId(e.key.windowID)) QueueKey(w, e.key);
        break;
    case SDL_MOUSEMOTION:
        if (auto w = FromSdlId(e.motion.windowID))
        {
            // Raw motion first, as a raw-input device reports it, then the pointer move.
            const std::int64_t delta =
                static_cast<std::int64_t>(static_cast<std::uint32_t>(e.motion.xrel)) |
                (static_cast<std::int64_t>(static_cast<std::uint32_t>(e.motion.yrel)) << 32);
            Incoming.push_back({w, Msg::Input, 0, delta});
            Incoming.push_back(
                {w, Msg::MouseMove, MouseKeyFlags(e.motion.state), PackPoint(e.motion.x, e.motion.y)});
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (auto w = FromSdlId(e.button.windowID)) QueueButton(w, e.button);
        break;
    case SDL_MOUSEWHEEL:
        if (auto w = FromSdlId(e.wheel.windowID))
        {
            int notches = e.wheel.y;
            // With natural scrolling SDL reports the values reversed and marks them flipped;
            // negating gives back the wheel's physical direction.
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
            // The signed distance is cut to 16 bits before it is shifted into the high word: one
            // notch down is -120, or 0xFF88, and wParam becomes 0xFF880000.
            const auto delta = static_cast<std::uint16_t>(static_cast<std::int16_t>(notches * WheelDelta));
            int x = 0, y = 0;
            SDL_GetMouseState(&x, &y);
            Incoming.push_back({w, Msg::MouseWheel, std::uint64_t{delta} << 16, PackPoint(x, y)});
        }
        break;
    default:
        break;
    }
}

// Turns close signals counted since the last look into one Close message, however many arrived.
// PeekWindowMessage calls it before it reads Posted, so the message goes out in that same call.
void DeliverSignals()
{
    const int count = CloseRequestCount();
    if (count == DeliveredSignals) return;
    // Without a live window the count is not marked as delivered, so the request waits for the
    // first window that appears.
    if (WindowHandle w = FirstLiveWindow())
    {
        DeliveredSignals = count;
        Posted.push_back({w, Msg::Close, 0, 0});
        QuitBegun();
    }
}

bool HasDisplayVariable()
{
    // The display server's own variables: whether anything could show a window.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

bool OffscreenAsked()
{
    // SDL's own variable: the user asked for drawing without a screen.
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    return driver != nullptr && std::strcmp(driver, "offscreen") == 0;
}
} // namespace

bool StartWindowSystem(bool headless)
{
    // A second call succeeds at once and changes nothing, whatever `headless` says.
    if (VideoStarted) return true;
    // Signals are the program's own business (InstallCloseSignals).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Nothing to show a window on: said without asking SDL, whose drivers would look
    // for a display server and print why there is none.
    if (!headless && !HasDisplayVariable() && !OffscreenAsked()) return false;
    // Hints must be set before SDL_InitSubSystem, which picks the driver.
    if (headless && !HasDisplayVariable()) SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    {
        // A display variable can name a server that does not answer. Headless mode then tries
        // again off-screen; otherwise the start fails.
        if (!headless) return false;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    }
    // Set before the check below, because DisplayAvailable looks at the real driver only once this
    // is true, and StopWindowSystem shuts SDL down only then.
    VideoStarted = true;
    if (const char* driver = SDL_GetCurrentVideoDriver(); driver != nullptr && std::strcmp(driver, "x11") == 0)
        XSetIOErrorHandler(OnDisplayLost);
    // SDL falls back to a driver without a screen by itself; a window that nobody can
    // see is only wanted in headless mode.
    if (!headless && !DisplayAvailable() && !OffscreenAsked())
    {
        StopWindowSystem();
        return false;
    }
    return true;
}

// Closes the SDL windows without sending Destroy, then frees the window records, so every handle
// is invalid from here on. Registered message numbers and both hooks stay. It may be called when
// nothing was started.
void StopWindowSystem()
{
    // The windows go before the video subsystem that owns them is shut down.
    for (auto& w : Windows)
        if (!w->destroyed && w->sdl != nullptr) SDL_DestroyWindow(w->sdl);
    Windows.clear();
    Posted.clear();
    Incoming.clear();
    QuitPending = false;
    if (VideoStarted) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    VideoStarted = false;
}

bool DisplayAvailable()
{
    // Before the start there is no driver to ask, so the environment gives the answer; afterwards
    // the driver in use decides, and "offscreen" and "dummy" are the ones that show nothing.
    if (!VideoStarted) return HasDisplayVariable();
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver != nullptr && std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0;
}

void GetScreenSize(int& width, int& height)
{
    width = height = 0;
    SDL_DisplayMode mode{};
    if (VideoStarted && SDL_GetDesktopDisplayMode(0, &mode) == 0)
    {
        width = mode.w;
        height = mode.h;
    }
}

WindowHandle CreateAppWindow(const WindowDesc& desc)
{
    if (!VideoStarted || desc.procedure == nullptr) return nullptr;
    // Each window starts hidden, whatever the description says; ShowAppWindow makes it visible.
    Uint32 flags = SDL_WINDOW_HIDDEN;
    flags |= desc.style == WindowStyle::Popup ? SDL_WINDOW_BORDERLESS : SDL_WINDOW_RESIZABLE;
    if (desc.graphics)
    {
        // The surface's pixel format is chosen with the window: a double-buffered
        // colour buffer without depth (the graphics layer draws into its own targets).
        flags |= SDL_WINDOW_OPENGL;
        // SDL reads these attributes when it creates the window, so they must be set before
        // SDL_CreateWindow.
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    }
    SDL_Window* sdl = SDL_CreateWindow(desc.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       std::max(desc.width, 1), std::max(desc.height, 1), flags);
    if (sdl == nullptr) return nullptr;
    auto window = std::make_unique<WindowObject>();
    window->sdl = sdl;
    window->procedure = desc.procedure;
    window->hidden = desc.hidden;
    // The handle points at the heap object, not into the vector, so it stays valid when `Windows`
    // grows.
    WindowHandle handle = window.get();
    Windows.push_back(std::move(window));

    MinMaxInfo limits;
    // The procedure runs here before the caller has received the handle, so it must rely on its
    // `window` argument.
    SendWindowMessage(handle, Msg::GetMinMaxInfo, 0, reinterpret_cast<std::int64_t>(&limits));
    // The procedure may have destroyed the window while handling the message, so it is checked
    // again before `sdl` is used. A limit counts only when both sides are positive.
    if (IsLive(handle) && limits.minTrackWidth > 0 && limits.minTrackHeight > 0)
    {
        SDL_SetWindowMinimumSize(sdl, limits.minTrackWidth, limits.minTrackHeight);
        handle->minWidth = limits.minTrackWidth;
        handle->minHeight = limits.minTrackHeight;
    }
    return handle;
}

void DestroyAppWindow(WindowHandle window)
{
    if (!IsLive(window)) return;
    // Sent while the window is still live, so the procedure can still read its user data, size and
    // surface.
    SendWindowMessage(window, Msg::Destroy);
    // A nested call from the procedure may have finished the work already; going on would pass a
    // null window to SDL.
    if (!IsLive(window)) return;
    window->destroyed = true;
    SDL_DestroyWindow(window->sdl);
    window->sdl = nullptr;
    // Takes the window's waiting messages out of both queues, so PeekWindowMessage does not return
    // a handle that has just died. A pending quit is not touched.
    std::erase_if(Posted, [&](const WindowMessage& m) { return m.window == window; });
    std::erase_if(Incoming, [&](const WindowMessage& m) { return m.window == window; });
}

std::intptr_t DefaultWindowProcedure(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                                     std::int64_t lParam)
{
    switch (message)
    {
    case Msg::Close:
        DestroyAppWindow(window);
        return 0;
    case Msg::SysCommand:
        // The mask drops the low four bits, so 0xF063 is still taken as the close command 0xF060.
        if ((wParam & 0xFFF0) == SysCommandClose) SendWindowMessage(window, Msg::Close);
        return 0;
    case Msg::SysKeyDown:
        // F10 and other Alt combinations also arrive as SysKeyDown; they are swallowed without
        // effect.
        if (wParam == Vk::F4 && (lParam & KeyAltDownBit) != 0)
            SendWindowMessage(window, Msg::SysCommand, SysCommandClose);
        return 0;
    default:
        return 0;
    }
}

std::intptr_t SendWindowMessage(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                                std::int64_t lParam)
{
    // A dead or null handle gives 0 without a call. The procedure may destroy the window during
    // the call, so code that goes on using it afterwards must test IsLive again.
    if (!IsLive(window)) return 0;
    return window->procedure(window, message, wParam, lParam);
}

void PostWindowMessage(WindowHandle window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)
{
    if (IsLive(window)) Posted.push_back({window, message, wParam, lParam});
}

void PostQuitMessage(int exitCode)
{
    // A second call before the quit is taken replaces the exit code; it does not queue another
    // quit.
    QuitPending = true;
    QuitCode = exitCode;
}

// Looks in a fixed order: posted messages, translated input, then quit. The hook and the signals
// come before the first test, so what they post can be returned by this same call.
bool PeekWindowMessage(WindowMessage& message)
{
    if (PollHook) PollHook();
    FramesBegun();
    DeliverSignals();
    if (!Posted.empty())
    {
        message = Posted.front();
        Posted.pop_front();
        return true;
    }
    SDL_Event e;
    // Polls only until an event yields a message, so the raw hook sees an event just before its
    // own messages and not a whole batch ahead. The loop tests VideoStarted each time round.
    while (Incoming.empty() && VideoStarted && SDL_PollEvent(&e) != 0)
    {
        if (RawEventHook) RawEventHook(&e);
        Translate(e);
    }
    if (!Incoming.empty())
    {
        message = Incoming.front();
        Incoming.pop_front();
        return true;
    }
    if (QuitPending)
    {
        // Cleared as it is handed out, so one request yields one Quit message. It belongs to no
        // window, and dispatching it would do nothing.
        QuitPending = false;
        message = {nullptr, Msg::Quit, static_cast<std::uint64_t>(QuitCode), 0};
        return true;
    }
    return false;
}

std::intptr_t DispatchWindowMessage(const WindowMessage& message)
{
    return SendWindowMessage(message.window, message.message, message.wParam, message.lParam);
}

std::uint32_t RegisterWindowMessage(std::string_view name)
{
    // The map's transparent comparison finds a string_view without building a string. New names
    // count up from 0xC000, so the second one gets 0xC001.
    if (auto it = Registered.find(name); it != Registered.end()) return it->second;
    const std::uint32_t number = NextRegistered++;
    Registered.emplace(std::string(name), number);
    return number;
}

void* GraphicsSurface(WindowHandle window)
{
    return IsLive(window) ? window->sdl : nullptr;
}

void SetRawEventHook(std::function<void(const void*)> hook)
{
    RawEventHook = std::move(hook);
}

void SetMessagePollHook(std::function<void()> hook)
{
    PollHook = std::move(hook);
}

void ShowAppWindow(WindowHandle window, ShowCommand command)
{
    if (!IsLive(window)) return;
    switch (command)
    {
    case ShowCommand::Show:
        window->shown = true;
        if (!window->hidden) SDL_ShowWindow(window->sdl);
        break;
    case ShowCommand::Minimize:
        window->shown = true;
        if (!window->hidden) SDL_MinimizeWindow(window->sdl);
        if (!window->iconic)
        {
            // Sent at once, as minimising a window reports its new size at once.
            window->iconic = true;
            SendWindowMessage(window, Msg::Size, SizeMinimized, 0);
        }
        break;
    case ShowCommand::Restore:
        window->shown = true;
        if (!window->hidden)
        {
            SDL_ShowWindow(window->sdl);
            SDL_RestoreWindow(window->sdl);
        }
        if (window->iconic)
        {
            // Cleared before the send for the same reason; a window that was not minimised gets no
            // size message.
            window->iconic = false;
            SendWindowMessage(window, Msg::Size, SizeRestored, ClientSizeParam(window));
        }
        break;
    }
}

bool IsWindowIconic(WindowHandle window)
{
    return IsLive(window) && window->iconic;
}

void BringWindowToFront(WindowHandle window)
{
    if (IsLive(window) && !window->hidden && window->shown) SDL_RaiseWindow(window->sdl);
}

void MoveAppWindow(WindowHandle window, int x, int y, int width, int height)
{
    if (!IsLive(window)) return;
    int oldWidth = 0, oldHeight = 0;
    GetClientSize(window, oldWidth, oldHeight);
    SDL_SetWindowPosition(window->sdl, x, y);
    SDL_SetWindowSize(window->sdl, std::max(width, 1), std::max(height, 1));
    int newWidth = 0, newHeight = 0;
    // The size is read back because SDL may hold it to the minimum: asking for 300 where 640 is
    // the least gives 640, and no message is sent if it was 640 before.
    GetClientSize(window, newWidth, newHeight);
    if (newWidth != oldWidth || newHeight != oldHeight)
        SendWindowMessage(window, Msg::Size, SizeRestored, ClientSizeParam(window));
}

void GetClientSize(WindowHandle window, int& width, int& height)
{
    width = height = 0;
    if (IsLive(window)) SDL_GetWindowSize(window->sdl, &width, &height);
}

void SetWindowTitle(WindowHandle window, std::string_view title)
{
    // A string_view need not end in a zero, which SDL requires, so a string is made first.
    if (IsLive(window)) SDL_SetWindowTitle(window->sdl, std::string(title).c_str());
}

void FocusWindow(WindowHandle window)
{
    // Focusing a window that is not on screen is an error on some display servers.
    if (IsLive(window) && !window->hidden && window->shown && !window->iconic)
        SDL_SetWindowInputFocus(window->sdl);
}

void SetWindowUserData(WindowHandle window, void* data)
{
    if (IsLive(window)) window->userData = data;
}

void* GetWindowUserData(WindowHandle window)
{
    return IsLive(window) ? window->userData : nullptr;
}

void SetRelativeMouseMode(WindowHandle window, bool relative)
{
    // SDL has one relative mode for the whole program; the window only decides whether the call
    // goes through.
    if (IsLive(window) && !window->hidden) SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE);
}

void SetWindowFullScreen(WindowHandle window, bool on)
{
    // Asking for the mode already in force does nothing, so a repeated call sends no second size
    // message.
    if (!IsLive(window) || window->fullScreen == on) return;
    int oldWidth = 0, oldHeight = 0;
    GetClientSize(window, oldWidth, oldHeight);
    SDL_Window* sdl = window->sdl;
    // A window nobody sees (and the off-screen driver) has no desktop full-screen
    // state: it is made borderless and sized to its display instead.
    const bool desktop = !window->hidden && DisplayAvailable();
    if (on)
    {
        // The border is changed before entering full screen, since SDL does not change it on a
        // full-screen window.
        SDL_SetWindowBordered(sdl, SDL_FALSE);
        SDL_SetWindowAlwaysOnTop(sdl, SDL_TRUE);
        if (desktop)
        {
            SDL_SetWindowFullscreen(sdl, SDL_WINDOW_FULLSCREEN_DESKTOP);
        }
        else
        {
            SDL_Rect bounds{};
            // SDL returns a negative index on failure; the primary display, 0, is used then.
            const int display = std::max(SDL_GetWindowDisplayIndex(sdl), 0);
            if (SDL_GetDisplayBounds(display, &bounds) == 0 && bounds.w > 0 && bounds.h > 0)
            {
                // The screen may be smaller than a window may be made.
                SDL_SetWindowMinimumSize(sdl, 1, 1);
                SDL_SetWindowPosition(sdl, bounds.x, bounds.y);
                SDL_SetWindowSize(sdl, bounds.w, bounds.h);
            }
        }
    }
    else
    {
        // Full screen is left first, because SDL ignores border and resize changes while it lasts.
        if (desktop) SDL_SetWindowFullscreen(sdl, 0);
        SDL_SetWindowAlwaysOnTop(sdl, SDL_FALSE);
        SDL_SetWindowBordered(sdl, SDL_TRUE);
        SDL_SetWindowResizable(sdl, SDL_TRUE);
        // Puts back the minimum that the entry path may have lowered to 1 x 1.
        if (window->minWidth > 0 && window->minHeight > 0)
            SDL_SetWindowMinimumSize(sdl, window->minWidth, window->minHeight);
    }
    // Recorded before the size message, so a procedure that calls back in here sees the new mode.
    window->fullScreen = on;
    int newWidth = 0, newHeight = 0;
    GetClientSize(window, newWidth, newHeight);
    if (newWidth != oldWidth || newHeight != oldHeight)
        SendWindowMessage(window, Msg::Size, on ? SizeMaximized : SizeRestored, ClientSizeParam(window));
}

bool IsWindowForeground(WindowHandle window)
{
    return IsLive(window) && (SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

WindowRect GetWindowPlacement(WindowHandle window)
{
    WindowRect rect;
    if (!IsLive(window)) return rect;
    SDL_GetWindowPosition(window->sdl, &rect.x, &rect.y);
    SDL_GetWindowSize(window->sdl, &rect.width, &rect.height);
    return rect;
}

WindowRect GetWorkArea(WindowHandle window)
{
    WindowRect rect;
    if (!VideoStarted) return rect;
    const int display = IsLive(window) ? std::max(SDL_GetWindowDisplayIndex(window->sdl), 0) : 0;
    SDL_Rect bounds{};
    // Falls back to the whole display when the usable area cannot be had; if both calls fail, the
    // result stays empty.
    if (SDL_GetDisplayUsableBounds(display, &bounds) != 0 && SDL_GetDisplayBounds(display, &bounds) != 0)
        return rect;
    return {bounds.x, bounds.y, bounds.w, bounds.h};
}

void WarpCursor(WindowHandle window, int x, int y)
{
    // Moving the user's pointer is only for a window on the screen.
    if (IsLive(window) && !window->hidden && DisplayAvailable()) SDL_WarpMouseInWindow(window->sdl, x, y);
}

void ShowMouseCursor(bool show)
{
    if (VideoStarted) SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
}

void QueryWindowDisplay(WindowHandle window, std::string& name, int& currentRefresh, int& maxRefresh)
{
    name.clear();
    currentRefresh = maxRefresh = 0;
    if (!VideoStarted) return;
    const int display = IsLive(window) ? std::max(SDL_GetWindowDisplayIndex(window->sdl), 0) : 0;
    if (const char* n = SDL_GetDisplayName(display)) name = n;
    SDL_DisplayMode current{};
    // On failure the name found above is kept and both rates stay 0, meaning unknown.
    if (SDL_GetCurrentDisplayMode(display, &current) != 0) return;
    currentRefresh = current.refresh_rate;
    std::vector<DisplayModeFacts> modes;
    SDL_DisplayMode mode{};
    // A failed count is negative and the loop does not run; a mode that cannot be read is skipped.
    for (int i = 0, count = SDL_GetNumDisplayModes(display); i < count; ++i)
        if (SDL_GetDisplayMode(display, i, &mode) == 0) modes.push_back({mode.w, mode.h, mode.refresh_rate});
    maxRefresh = HighestRefreshAtSize(modes, current.w, current.h);
}

int HighestRefreshAtSize(const std::vector<DisplayModeFacts>& modes, int width, int height)
{
    // Modes of another size do not count: with 1920 x 1080 at 60 and 144 Hz and 1280 x 720 at 240
    // Hz, asking for 1920 x 1080 gives 144.
    int highest = 0;
    for (const DisplayModeFacts& m : modes)
        if (m.width == width && m.height == height) highest = std::max(highest, m.refresh);
    return highest;
}
