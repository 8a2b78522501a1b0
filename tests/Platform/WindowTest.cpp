/*
 * Runs the window layer on SDL's off-screen driver and checks which messages reach a window's
 * procedure. The fixture starts the window system, creates one window and empties its queue before
 * each test. A test then pushes SDL events, posts messages or raises a signal, and Drain pumps the
 * queue until it is empty or a quit message is removed. The procedure notes what it receives in
 * one global list, which Drain clears before it pumps, so each result covers one pump only.
 */
#include "Platform/Window.h"

#include <algorithm>
#include <SDL.h>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

namespace
{
// Global because the window procedure is a plain function with no room for a test's state.
std::vector<WindowMessage> Seen;

// Records first and then hands on to the default procedure, whose handling brings the follow-up
// messages the tests expect, such as Close after SysCommand. GetMinMaxInfo is answered here, so
// the default never sees it.
std::intptr_t Recording(WindowHandle window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)
{
    Seen.push_back({window, message, wParam, lParam});
    if (message == Msg::GetMinMaxInfo)
    {
        // For this message lParam carries the address of a structure that the procedure fills in
        // for the sender.
        auto* info = reinterpret_cast<MinMaxInfo*>(lParam);
        info->minTrackWidth = 1280;
        info->minTrackHeight = 720;
        return 0;
    }
    return DefaultWindowProcedure(window, message, wParam, lParam);
}

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests run the off-screen driver whatever the machine has.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // Comes after the display variables are removed, since they could otherwise point the
        // start at a real display. The assertion ends SetUp at once on failure.
        ASSERT_TRUE(StartWindowSystem(true));
        EXPECT_FALSE(DisplayAvailable());
        m_window = CreateAppWindow({"QRXHeadless", 1280, 720, WindowStyle::Overlapped, Recording, true});
        ASSERT_NE(m_window, nullptr);
        // Takes away the messages left over from creating the window, so a test sees only what it
        // causes itself.
        Drain();
        Seen.clear();
    }
    void TearDown() override { StopWindowSystem(); }

    // Removes and dispatches everything waiting; returns the messages seen by the
    // procedure and the WM_QUIT code when one was removed.
    std::vector<WindowMessage> Drain(int* quitCode = nullptr)
    {
        // Also drops messages the procedure received before this call; a test that wants those
        // must read Seen without draining.
        Seen.clear();
        WindowMessage m;
        while (PeekWindowMessage(m))
        {
            if (m.message == Msg::Quit)
            {
                if (quitCode) *quitCode = static_cast<int>(m.wParam);
                // Quit is taken off the queue but not dispatched, so it never appears in the
                // returned list; it shows only through quitCode.
                break;
            }
            DispatchWindowMessage(m);
        }
        return Seen;
    }

    std::vector<std::uint32_t> Numbers(const std::vector<WindowMessage>& messages)
    {
        std::vector<std::uint32_t> out;
        for (const auto& m : messages)
            out.push_back(m.message);
        return out;
    }

    // Queues a key event as SDL would report it. The modifier state comes from mod alone, so
    // Alt+F4 needs no separate event for the Alt key.
    void PushKey(Uint32 type, SDL_Scancode scancode, SDL_Keycode sym, Uint16 mod, bool repeat = false)
    {
        SDL_Event e{};
        e.type = type;
        e.key.windowID = SDL_GetWindowID(SDL_GetWindowFromID(WindowId()));
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat ? 1 : 0;
        e.key.keysym.scancode = scancode;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    }

    // SDL numbers windows upward from 1, so searching down from 64 meets the newest first. A
    // result of 0 means no window was found.
    Uint32 WindowId()
    {
        // The one window of the test is the newest SDL window.
        for (Uint32 id = 64; id > 0; --id)
            if (SDL_GetWindowFromID(id) != nullptr) return id;
        return 0;
    }

    WindowHandle m_window = nullptr;
};
} // namespace

TEST_F(WindowTest, WithoutADisplayOnlyHeadlessStarts)
{
    // SetUp has already started the system headless, so it is stopped first to test a start from
    // nothing.
    StopWindowSystem();
    EXPECT_FALSE(StartWindowSystem(false));
    EXPECT_TRUE(StartWindowSystem(true));
}

TEST_F(WindowTest, CreationAsksForTheMinimumSize)
{
    StopWindowSystem();
    ASSERT_TRUE(StartWindowSystem(true));
    Seen.clear();
    WindowHandle w = CreateAppWindow({"x", 1280, 720, WindowStyle::Overlapped, Recording, true});
    ASSERT_NE(w, nullptr);
    // Nothing has been pumped yet, so these messages reached the procedure while CreateAppWindow
    // was still running.
    ASSERT_FALSE(Seen.empty());
    EXPECT_EQ(Seen.front().message, Msg::GetMinMaxInfo);
    int width = 0, height = 0;
    GetClientSize(w, width, height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
}

TEST_F(WindowTest, KeysArriveAsVirtualKeyMessages)
{
    struct Case
    {
        Uint32 type;
        SDL_Scancode scancode;
        SDL_Keycode sym;
        Uint16 mod;
        bool repeat;
        std::uint32_t message;
        std::uint64_t key;
        std::int64_t flags; // alt-down, previous-down and transition bits
    };
    // Escape going up carries both the previous-down and the transition bit, a repeated Backspace
    // only the previous-down bit. Alt turns a key into SysKeyDown with the alt bit; F10 is a
    // system key by itself and has no alt bit. SDL_SCANCODE_Q with SDLK_a must give A, because the
    // keysym decides.
    const Case cases[] = {
        {SDL_KEYDOWN, SDL_SCANCODE_W, SDLK_w, 0, false, Msg::KeyDown, 'W', 0},
        {SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_a, 0, false, Msg::KeyDown, 'A', 0}, // letters follow the layout
        {SDL_KEYUP, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, 0, false, Msg::KeyUp, Vk::Escape,
         KeyPreviousDownBit | KeyTransitionBit},
        {SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, 0, true, Msg::KeyDown, Vk::Back,
         KeyPreviousDownBit},
        {SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_LALT, false, Msg::SysKeyDown, Vk::Return,
         KeyAltDownBit},
        {SDL_KEYDOWN, SDL_SCANCODE_2, SDLK_2, 0, false, Msg::KeyDown, '2', 0},
        {SDL_KEYDOWN, SDL_SCANCODE_F10, SDLK_F10, 0, false, Msg::SysKeyDown, Vk::F10, 0},
    };
    for (const auto& c : cases)
    {
        PushKey(c.type, c.scancode, c.sym, c.mod, c.repeat);
        const auto seen = Drain();
        ASSERT_EQ(seen.size(), 1u) << int(c.key);
        EXPECT_EQ(seen[0].message, c.message);
        EXPECT_EQ(seen[0].wParam, c.key);
        // The mask ignores the rest of lParam, which this test makes no claim about.
        EXPECT_EQ(seen[0].lParam & (KeyAltDownBit | KeyPreviousDownBit | KeyTransitionBit), c.flags);
    }
}

TEST_F(WindowTest, CloseButtonAndAltF4EndInDestroy)
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = WindowId();
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&e);
    EXPECT_EQ(Numbers(Drain()), (std::vector<std::uint32_t>{Msg::SysCommand, Msg::Close, Msg::Destroy}));
    EXPECT_EQ(GetWindowUserData(m_window), nullptr); // the handle is dead but harmless

    // The first window was destroyed above, so Alt+F4 needs a new one; draining removes its
    // creation messages.
    m_window = CreateAppWindow({"x", 640, 480, WindowStyle::Overlapped, Recording, true});
    Drain();
    PushKey(SDL_KEYDOWN, SDL_SCANCODE_F4, SDLK_F4, KMOD_LALT);
    EXPECT_EQ(Numbers(Drain()),
              (std::vector<std::uint32_t>{Msg::SysKeyDown, Msg::SysCommand, Msg::Close, Msg::Destroy}));
}

TEST_F(WindowTest, MouseEventsBecomeRawInputAndPointerMessages)
{
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = WindowId();
    e.motion.x = 100;
    e.motion.y = 50;
    e.motion.xrel = -3;
    e.motion.yrel = 7;
    SDL_PushEvent(&e);
    e = {};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = WindowId();
    e.button.button = SDL_BUTTON_X1;
    SDL_PushEvent(&e);
    e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = WindowId();
    e.wheel.y = -1;
    SDL_PushEvent(&e);

    const auto seen = Drain();
    // One motion event makes two messages, Input with the relative movement and MouseMove with the
    // position, so three events give four messages.
    ASSERT_EQ(Numbers(seen),
              (std::vector<std::uint32_t>{Msg::Input, Msg::MouseMove, Msg::XButtonDown, Msg::MouseWheel}));
    // Input packs both movements into lParam: x in the low 32 bits, y in the high ones. The low
    // half is 0xFFFFFFFD here, and the cast to a signed 32-bit value turns it back into -3.
    EXPECT_EQ(static_cast<std::int32_t>(seen[0].lParam & 0xFFFFFFFF), -3);
    EXPECT_EQ(static_cast<std::int32_t>(seen[0].lParam >> 32), 7);
    EXPECT_EQ(LowWord(static_cast<std::uint64_t>(seen[1].lParam)), 100);
    EXPECT_EQ(HighWord(static_cast<std::uint64_t>(seen[1].lParam)), 50);
    EXPECT_EQ(HighWord(seen[2].wParam), XButton1);
    // One wheel notch counts 120, and the high word must be read as signed: 0xFF88 is -120.
    EXPECT_EQ(static_cast<std::int16_t>(HighWord(seen[3].wParam)), -120);
}

TEST_F(WindowTest, PostedMessagesComeFirstAndQuitComesLast)
{
    const std::uint32_t launched = RegisterWindowMessage("TarvosetInstLaunchedMsg");
    EXPECT_GE(launched, Msg::FirstRegistered);
    // The same name gives the same number again; a different name must not share it.
    EXPECT_EQ(RegisterWindowMessage("TarvosetInstLaunchedMsg"), launched);
    EXPECT_NE(RegisterWindowMessage("Other"), launched);

    // Posted before the other message on purpose: quit still has to come out last, or Drain would
    // stop before launched is dispatched.
    PostQuitMessage(3);
    PostWindowMessage(m_window, launched);
    int code = -1;
    const auto seen = Drain(&code);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, launched);
    EXPECT_EQ(code, 3);
}

TEST_F(WindowTest, HiddenWindowReportsMinimiseAndRestoreAtOnce)
{
    ShowAppWindow(m_window, ShowCommand::Show);
    EXPECT_FALSE(IsWindowIconic(m_window));
    ShowAppWindow(m_window, ShowCommand::Minimize);
    EXPECT_TRUE(IsWindowIconic(m_window));
    ShowAppWindow(m_window, ShowCommand::Restore);
    EXPECT_FALSE(IsWindowIconic(m_window));
    // Seen is read without draining, because the messages must arrive during the ShowAppWindow
    // calls. Show adds none, so exactly two Size messages are there.
    ASSERT_EQ(Numbers(Seen), (std::vector<std::uint32_t>{Msg::Size, Msg::Size}));
    EXPECT_EQ(Seen[0].wParam, SizeMinimized);
    EXPECT_EQ(Seen[1].wParam, SizeRestored);
    EXPECT_EQ(LowWord(static_cast<std::uint64_t>(Seen[1].lParam)), 1280);
}

TEST_F(WindowTest, TerminationSignalArrivesAsCloseRequest)
{
    // A service manager's stop, Ctrl+C and a closed terminal all end in the quit sequence.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    {
        SCOPED_TRACE(signal);
        // Installed again on each pass, because the default handlers are put back below. Without a
        // handler the raised signal would end the test program.
        InstallCloseSignals();
        std::raise(signal);
        EXPECT_EQ(Numbers(Drain()), (std::vector<std::uint32_t>{Msg::Close, Msg::Destroy}));
        // The loop variable hides the function's name, so std:: is needed to reach it. All three
        // signals get their default action back, so Ctrl+C can stop the test program again.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        // The close sequence destroyed the window, so the next signal gets a freshly started
        // system. The last SetUp is matched by the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(WindowTest, RawEventsReachTheHookBeforeTheyBecomeMessages)
{
    std::vector<std::pair<Uint32, std::size_t>> hooked; // event type, messages seen by then
    // The hook notes how many messages the procedure had seen when each raw event came by. Drain
    // starts with an empty list, so 0 beside the key event proves the hook ran first.
    SetRawEventHook([&](const void* event)
                    { hooked.emplace_back(static_cast<const SDL_Event*>(event)->type, Seen.size()); });
    PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, 0);
    const auto messages = Drain();
    // The hook refers to the local list hooked, so it must be gone before that list is.
    SetRawEventHook({});
    ASSERT_FALSE(hooked.empty());
    // Other events may pass the hook as well, so the key press is searched for instead of taken as
    // the first.
    const auto key = std::find_if(hooked.begin(), hooked.end(), [](const auto& h) { return h.first == SDL_KEYDOWN; });
    ASSERT_NE(key, hooked.end());
    EXPECT_EQ(key->second, 0u) << "the hook ran before the key's message was dispatched";
    const std::vector<std::uint32_t> numbers = Numbers(messages);
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), Msg::KeyDown), numbers.end());
}

TEST(WindowDisplay, HighestRefreshIsThatOfTheCurrentSize)
{
    // A monitor at 1920x1080 that offers 144 Hz there, and 240 Hz only at a lower
    // resolution: the current size's highest is what running at maximum means.
    const std::vector<DisplayModeFacts> modes = {
        {2560, 1440, 60}, {1920, 1080, 60}, {1920, 1080, 144}, {1920, 1080, 120}, {1280, 720, 240}};
    // 144 stands between 60 and 120 in the list, so taking the first or last match would fail, and
    // so would taking 240 from the smaller size.
    EXPECT_EQ(HighestRefreshAtSize(modes, 1920, 1080), 144);
    EXPECT_EQ(HighestRefreshAtSize(modes, 2560, 1440), 60);
    EXPECT_EQ(HighestRefreshAtSize(modes, 800, 600), 0) << "no mode of that size";
    EXPECT_EQ(HighestRefreshAtSize({{1280, 720, 0}}, 1280, 720), 0) << "a virtual display tells no rate";
}
