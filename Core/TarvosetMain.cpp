/*
 * Takes the process from its command words to an exit code. TarvosetMain checks the words, takes
 * the single-instance lock, starts the window system, chooses the file places and opens the log,
 * in that order, then hands over to RunApplication. That builds the application object and either
 * writes the manifest or repeats frames until one asks to end. MainWindowProc turns window
 * messages into calls on the object, which it finds through the window's user data, and shares the
 * mode and suspend flags with the start code. TarvosetForcedEnd is the separate way out that waits
 * for none of this.
 */
#include "Core/TarvosetMain.h"

#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/StartupTables.h"
#include "Core/UserFiles.h"
#include "Flow/RunEngineProc.h"
#include "Network/Update.h"
#include "Network/WebSession.h"
#include "Platform/CommandLine.h"
#include "Platform/MessageBox.h"
#include "Platform/UserFolders.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cpuid.h>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

std::unique_ptr<SingleInstance> InstanceMutex;
std::uint32_t InstanceLaunchedMessage = 0;
bool RightMonitorMode = false;
bool LeftMonitorMode = false;
bool HeadlessMode = false;
bool ManifestMode = false;
bool ProcessElevated = false;
// How a close was asked for: 1 by the system command, 2 by Alt+F4, 0 otherwise. Msg::Close reads
// it for the log and sets it back to 0.
int CloseReason = 0;
// Counts over the whole run; a good frame in between does not set it back.
int UnexpectedErrorCount = 0;
// Set by minimizing and by a power suspend alike. Both test it before calling OnMinimize, so a
// suspend while minimized does not pause the application twice.
bool InSuspend = false;
bool Minimized = false;
// While set, Msg::Size does not pass sizes on; Msg::ExitSizeMove reports the final one.
bool InSizeMove = false;

namespace
{
std::filesystem::path InstanceFolder;
WindowHandle MainWindow = nullptr;

// What the forced end removes: the instance's files, named while they are ours.
std::string InstanceSocketFile;
std::string InstanceLockFile;
std::string InstanceFolderName;
// Guards the three names above: it is false while they are rewritten and true only once they are
// complete, because TarvosetForcedEnd may read them from another thread.
std::atomic<bool> InstanceFilesHeld{false};

constexpr int HeadlessWidth = 1280;
constexpr int HeadlessHeight = 720;

bool ProcessorSupported()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 gives the highest basic leaf in EAX, so a value below 1 means the feature leaf cannot
    // be asked.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0 || eax < 1) return false;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    // Bits 25 and 26 of EDX in leaf 1 stand for SSE and SSE2; both are required.
    return (edx & (1u << 25)) != 0 && (edx & (1u << 26)) != 0;
}

// Lets TarvosetMain begin from the same state when it is called again in one process. The instance
// folder and message number are not touched here, since TarvosetMain assigns them itself.
void ResetProcessState()
{
    InstanceMutex.reset();
    RightMonitorMode = LeftMonitorMode = HeadlessMode = ManifestMode = ProcessElevated = false;
    CloseReason = 0;
    UnexpectedErrorCount = 0;
    InSuspend = Minimized = InSizeMove = false;
    MainWindow = nullptr;
}

// Passes a later instance's message on through the window's queue, so MainWindowProc handles it
// like other messages. Until the window exists the socket is not read.
void PollInstanceMessages()
{
    if (!InstanceMutex || MainWindow == nullptr) return;
    for (const std::string& message : InstanceMutex->PollMessages())
        if (message == InstanceLaunchedName) PostWindowMessage(MainWindow, InstanceLaunchedMessage);
}

// Tears the application down in order on every way out of RunApplication, so the
// object never outlives the frame loop and is never left to the static destructors.
class ApplicationTeardown
{
public:
    ~ApplicationTeardown()
    {
        // The application goes first because it was given the window and must not outlive the
        // window system. After a normal run the pointer is already empty and this step does
        // nothing.
        AppOwner.reset();
        MainWindow = nullptr;
        StopWindowSystem();
    }
};
} // namespace

bool AcquireInstanceMutex()
{
    if (InstanceMutex) LogLine("E: Create duplicate mutex");
    InstanceMutex = std::make_unique<SingleInstance>(std::string(InstanceName), InstanceFolder);
    if (InstanceMutex->Acquire(InstanceLaunchedName))
    {
        // The flag is lowered before the names change and raised after the last one. It takes
        // Held() instead of true because Acquire can also succeed when the instance check is
        // unavailable, and then there are no files to remove.
        InstanceFilesHeld.store(false);
        InstanceSocketFile = InstanceMutex->SocketPath().string();
        InstanceLockFile = InstanceMutex->LockPath().string();
        InstanceFolderName = InstanceMutex->SocketPath().parent_path().string();
        InstanceFilesHeld.store(InstanceMutex->Held());
        return true;
    }
    InstanceMutex.reset();
    return false;
}

void ReleaseInstanceMutex()
{
    // Lowered before the release, so that a forced end from here on leaves the files alone.
    InstanceFilesHeld.store(false);
    if (!InstanceMutex) return;
    InstanceMutex->Release();
    InstanceMutex.reset();
}

std::string TarvosetUsage()
{
    // The places are chosen for the run only after the command line was checked: the
    // same choice is made here and undone.
    const UserFilePlaces kept = CurrentUserFilePlaces();
    ChooseUserFiles(".");
    std::error_code ignored;
    // Normalizing removes the "." that the chosen place may bring in: "/a/./User/manifest.dat"
    // becomes "/a/User/manifest.dat".
    const std::filesystem::path manifest = std::filesystem::absolute(ManifestFilePath(), ignored).lexically_normal();
    UseUserFilePlaces(kept);
    return fmt::format("Tarvoset [headless] [monr | monl] [genManifest]  (headless: no window shown; monr, monl: the "
                       "monitor right or left of the primary one; genManifest: write {} and end)",
                       manifest.string());
}

void ForwardErrorToConsole(const std::string& text)
{
    // Errors can be logged while no application object exists; they are then not shown on a
    // console.
    if (AppOwner) AppOwner->ShowConsoleText(text, false);
}

// After a counted exception the loop goes straight on with the next tick. Only std::exception is
// held back: anything else leaves at once and ends in TarvosetMain's last handler with code 2.
void RunFrameLoop(const std::function<bool()>& tick)
{
    for (;;)
    {
        try
        {
            if (tick()) return;
        }
        catch (const std::exception& e)
        {
            LogLine("E: Unexpected error: {}", e.what());
            // The count is raised before the test, so 99 exceptions are passed over and the
            // hundredth ends the run. The throw stands inside the handler, so this loop does not
            // catch it again.
            if (++UnexpectedErrorCount >= FrameErrorLimit)
            {
                const std::string message = fmt::format("Multiple unexpected errors: {}, aborting", e.what());
                LogLine("E: {}", message);
                throw std::runtime_error(message);
            }
        }
    }
}

bool RunApplication(const EntryOptions& options)
{
    if (!ProcessorSupported()) throw std::runtime_error("CPU not supported");
    // Only the manifest branch changes this, so a run with a window returns true.
    bool written = true;

    // Declared before the object is made, so its destructor also runs when any later step throws.
    ApplicationTeardown teardown;
    AppOwner.reset();
    AppOwner = std::make_unique<QRXGPUBench>();
    QRXGPUBench& app = *AppOwner;
    if (options.prepareApplication) options.prepareApplication(app);

    if (!ManifestMode)
    {
        if (!StartWindowSystem(HeadlessMode)) throw std::runtime_error("Register window failed");

        WindowDesc desc;
        desc.procedure = MainWindowProc;
        if (HeadlessMode)
        {
            desc.title = "QRXHeadless";
            desc.width = HeadlessWidth;
            desc.height = HeadlessHeight;
            desc.style = WindowStyle::Overlapped;
            desc.hidden = true;
        }
        else
        {
            desc.title = "Tarvoset";
            GetScreenSize(desc.width, desc.height);
            desc.style = WindowStyle::Popup;
        }
        desc.graphics = !HeadlessMode;
        MainWindow = CreateAppWindow(desc);
        if (MainWindow == nullptr) throw std::runtime_error("Create window failed");
        ShowAppWindow(MainWindow, ShowCommand::Show);

        ProcessElevated = ::geteuid() == 0;

        // The places fit a primary monitor 1920 pixels wide: the right one starts at x 1920, the
        // left one at -1920. When both words were given, right wins.
        if (RightMonitorMode)
            MoveAppWindow(MainWindow, 1920, 0, 1920, 1080);
        else if (LeftMonitorMode)
            MoveAppWindow(MainWindow, -1920, 0, 1920, 1080);

        // Read after the move, so Initialize gets the size the window really has.
        int width = 0, height = 0;
        GetClientSize(MainWindow, width, height);
        FocusWindow(MainWindow);
        // Until this call MainWindowProc finds no application and skips its calls on it. It comes
        // before Initialize so that messages arriving meanwhile already find the object.
        SetWindowUserData(MainWindow, &app);
        app.Initialize(MainWindow, width, height, HeadlessMode);

        if (HeadlessMode) ShowAppWindow(MainWindow, ShowCommand::Minimize);
        LogErrorCallback = ForwardErrorToConsole;

        // The instance socket is looked at once a frame, not on every look at the
        // message queue (a busy-polling frame looks thousands of times).
        RunFrameLoop(
            [&app]
            {
                PollInstanceMessages();
                return app.Tick();
            });
    }
    else
    {
        // A command-line run: what went wrong is said on standard error too.
        LogErrorCallback = [](const std::string& text) { std::fprintf(stderr, "Tarvoset: %s\n", text.c_str()); };
        written = RunUpdate(app, true, nullptr, nullptr);
        // Cleared before the outcome is printed, so later error lines no longer go to standard
        // error through it.
        LogErrorCallback = nullptr;
        if (written)
            std::printf("Tarvoset: manifest written to %s\n", ManifestFilePath().c_str());
        else
            std::fprintf(stderr, "Tarvoset: the manifest was not written (log: %s)\n", UserFile(LogFilePath).c_str());
    }

    // Must come before the reset below, which destroys the object that `app` refers to.
    LogLine("D: Application exit s:{} me:{}", static_cast<long long>(app.SecondsAlive()),
            app.m_rawInputCount);
    AppOwner.reset();
    LogLine("D: Released core resources ok");
    return written;
}

void PostMainWindowClose()
{
    // Posting leaves the closing to the message queue, so the caller's work is finished before the
    // window procedure sees it. Without a window nothing happens.
    if (MainWindow != nullptr) PostWindowMessage(MainWindow, Msg::Close);
}

namespace
{
const char* SignalName(int signal)
{
    switch (signal)
    {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a stop signal";
    }
}

// Why no window can be made, with the way to get one.
std::string NoDisplayText()
{
    // A variable that is set but empty counts as no display, just like one that is not set.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool named = (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
    const std::string program = InstallDirectory() + ProgramFileName;
    return fmt::format("no display found ({}). Start Tarvoset in a desktop session, or on a virtual display: "
                       "xvfb-run -a -s '-screen 0 1920x1080x24' {}",
                       named ? fmt::format("the display \"{}\" does not answer", x11 != nullptr ? x11 : wayland)
                             : std::string("DISPLAY is not set"),
                       program);
}

// Says once where the files go when the program folder cannot be written, and makes
// their folders.
void AnnounceUserFiles(const UserFilePlaces& places)
{
    if (places.inProgramFolder) return;
    const std::string text = fmt::format(
        "the program folder {} cannot be written: settings go to {}, the log to {}, the run history to {}",
        InstallDirectory(), places.config.string(), UserFile(LogFilePath), UserFile(RunHistoryFolder));
    // Goes to standard error because the log is not open yet; its folder may be one of those made
    // below. TarvosetMain repeats the text in the log later.
    std::fprintf(stderr, "Tarvoset: %s\n", text.c_str());
    for (const auto& folder : {places.config, places.state, places.data})
        if (std::string reason; !PrepareUserFolder(folder, reason))
            std::fprintf(stderr, "Tarvoset: cannot write %s: %s\n", folder.string().c_str(), reason.c_str());
}

void OpenLogOrSay(const std::string& path)
{
    // A log that cannot be opened does not stop the start; the run goes on after the message.
    if (!OpenLogFile(path))
        std::fprintf(stderr, "Tarvoset: cannot write the log %s: %s\n", path.c_str(), std::strerror(errno));
}
} // namespace

// Leaves through the signal or _exit, so no destructors or exit handlers run while the main thread
// may still be inside a frame. The engine is killed by its negated group number, which reaches the
// whole group; the test for more than 0 matters because 0 would address this process's own group.
void TarvosetForcedEnd(int signal)
{
    if (signal != 0)
        LogLastLine(fmt::format("E: {} not taken within {} ms ({}): ending now", SignalName(signal),
                                StopTimeAllowed().count(),
                                StopTimeAllowed() == StopGrace ? "still starting" : "a frame or the quit that long"));
    else
        LogLastLine("E: The display connection was lost: ending now");
    // The run engine and the benchmarks it runs end with us.
    if (const int group = QRXRunEngineProc::RunningEngineGroup(); group > 0) ::kill(-group, SIGKILL);
    // The exchange lets only one caller remove the files, and none after ReleaseInstanceMutex has
    // begun.
    if (InstanceFilesHeld.exchange(false))
    {
        ::unlink(InstanceSocketFile.c_str());
        ::unlink(InstanceLockFile.c_str());
        ::rmdir(InstanceFolderName.c_str()); // when nothing else is in it
    }
    if (signal != 0)
    {
        LogLastLine(fmt::format("D: Tarvoset ended by {}", SignalName(signal)));
        // Ended by the signal, as its default action would have: raised on this thread,
        // it is taken before raise returns.
        std::signal(signal, SIG_DFL);
        // Should raise return after all, as it does when the signal is blocked, the exit code
        // follows the shell's convention of 128 plus the signal: 143 for SIGTERM, which is 15.
        std::raise(signal);
        ::_exit(128 + signal);
    }
    LogLastLine("D: Tarvoset exit with error:1");
    ::_exit(1);
}

int TarvosetMain(const std::vector<std::string>& arguments, const EntryOptions& options)
{
    ResetProcessState();
    InstanceFolder = options.instanceFolder;
    const auto showBox = options.showErrorBox ? options.showErrorBox : ShowErrorBox;

    // The command line is checked before anything else happens.
    const std::vector<std::string> words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    // Help is answered before the words are checked, so it wins over an unknown word beside it.
    // Neither way out touches the lock or the log.
    if (AsksForHelp(words)) return PrintUsage(TarvosetUsage());
    std::vector<std::string> unknown;
    // Collects the words that are not accepted instead of stopping at the first, so the refusal
    // can name them together.
    for (const std::string& word : words)
        if (word != "monr" && word != "monl" && word != "headless" && word != "genManifest") unknown.push_back(word);
    if (!unknown.empty()) return RefuseCommandLine("Tarvoset", unknown, TarvosetUsage(), 1);

    InstanceLaunchedMessage = RegisterWindowMessage(InstanceLaunchedName);
    if (!AcquireInstanceMutex()) return 0;

    int code = 0;
    // The lock is held from here on. The handlers catch every exception, so the release at the end
    // is reached after a crash too.
    try
    {
        // The mode words need a pass of their own: StartWindowSystem takes HeadlessMode, and the
        // log words can be acted on only once the file places are chosen.
        for (const std::string& word : words)
        {
            if (word == "headless") HeadlessMode = true;
            if (word == "genManifest") ManifestMode = true;
        }
        // Without a display there is nothing to show: say so, and leave the log of
        // the previous run as it is.
        if (!ManifestMode && !StartWindowSystem(HeadlessMode))
        {
            std::fprintf(stderr, "Tarvoset: %s\n", NoDisplayText().c_str());
            ReleaseInstanceMutex();
            return 1;
        }
        AnnounceUserFiles(ChooseUserFiles("."));

        for (const std::string& word : words)
        {
            if (word == "monr")
            {
                RightMonitorMode = true;
                OpenLogOrSay(UserFile("User/TarvosetR.log"));
                LogLine("W: Running on right monitor");
            }
            else if (word == "monl")
            {
                LeftMonitorMode = true;
                OpenLogOrSay(UserFile("User/TarvosetL.log"));
                LogLine("W: Running on left monitor");
            }
        }

        if (!RightMonitorMode && !LeftMonitorMode)
        {
            const std::filesystem::path log(UserFile(LogFilePath));
            std::error_code backupError;
            // The copy must come before the log is opened for this run. Its error is kept and
            // written afterwards, when there is a log to take it.
            if (std::filesystem::is_regular_file(log))
                std::filesystem::copy_file(log, log.string() + "_old",
                                           std::filesystem::copy_options::overwrite_existing, backupError);
            OpenLogOrSay(log.string());
            if (backupError) LogLine("E: Failed to backup logfile: {}", backupError.message());
            LogLine("I: Running on primary monitor");
        }
        if (const UserFilePlaces& places = CurrentUserFilePlaces(); !places.inProgramFolder)
            LogLine("I: The program folder cannot be written: settings in {}, logs in {}, run history in {}",
                    places.config.string(), places.state.string(), places.data.string());
        // Found out while taking the lock, but said only here because the log was not open then.
        if (!InstanceMutex->LastError().empty())
            LogLine("W: Single instance check unavailable: {}", InstanceMutex->LastError());
        else if (!InstanceMutex->FallbackReason().empty())
            LogLine("W: {}: instance socket {} in its place", InstanceMutex->FallbackReason(),
                    InstanceMutex->SocketPath().string());

        if (RunApplication(options))
            LogLine("D: Tarvoset clean exit!");
        else
            code = 1;
    }
    catch (const std::exception& e)
    {
        // Unwinding has already run the teardown, so the application and its window are gone
        // before the box appears, and ForwardErrorToConsole finds nothing to write to.
        const std::string advice = ReinstallAdvice();
        LogLine("E: MsgBox application crashed error:{}. {}", e.what(), advice);
        showBox("Application crashed with error", std::string(e.what()) + ". " + advice);
        code = 1;
    }
    catch (...)
    {
        const std::string advice = ReinstallAdvice();
        LogLine("E: MsgBox application crashed without warnings. {}", advice);
        showBox("Application crashed without warnings", advice);
        code = 2;
    }
    if (code != 0) LogLine("D: Tarvoset exit with error:{}", code);
    // An exception skips the reset inside RunApplication, so the callback is cleared here for both
    // outcomes.
    LogErrorCallback = nullptr;
    ReleaseInstanceMutex();
    return code;
}

std::intptr_t MainWindowProc(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                             std::int64_t lParam)
{
    auto* app = static_cast<QRXGPUBench*>(GetWindowUserData(window));
    const bool input = app != nullptr && app->HasInput();

    // The number is handed out at run time and cannot be a case label. Zero is ruled out so that
    // an unregistered message does not match an ordinary message 0.
    if (message == InstanceLaunchedMessage && InstanceLaunchedMessage != 0)
    {
        if (app == nullptr) return 0;
        EventTrail::Add("OnInsL");
        LogLine("D: OnInstLaunched");
        ShowAppWindow(window, IsWindowIconic(window) ? ShowCommand::Restore : ShowCommand::Show);
        BringWindowToFront(window);
        return 0;
    }

    switch (message)
    {
    case Msg::Destroy:
        if (app) app->OnWindowDestroyed();
        PostQuitMessage(0);
        break;

    case Msg::Size:
        if (wParam == SizeMinimized)
        {
            // Only the first minimize message acts; the first size message that is not a minimize
            // then undoes it and is not passed on as a resize.
            if (!Minimized)
            {
                Minimized = true;
                if (!InSuspend && app) app->OnMinimize();
                InSuspend = true;
            }
        }
        else if (Minimized)
        {
            Minimized = false;
            if (InSuspend && app) app->OnUnMinimize();
            InSuspend = false;
        }
        else if (!InSizeMove && app)
        {
            // The low half of lParam is the width and the high half the height: 0x02D00500 gives
            // 1280 by 720.
            app->OnWindowSizeChanged(LowWord(static_cast<std::uint64_t>(lParam)),
                                     HighWord(static_cast<std::uint64_t>(lParam)));
        }
        break;

    case Msg::Close:
        if (app)
        {
            // Read before the reset below, so each close is logged with its own reason and the
            // next one starts from none.
            const char* reason = CloseReason == 2 ? "A" : CloseReason == 1 ? "S" : "";
            EventTrail::Add(fmt::format("OnCl{}", reason));
            LogLine("D: OnClose{}", reason);
        }
        CloseReason = 0;
        break;

    case Msg::ActivateApp:
        if (input)
        {
            app->GetKeyboard().ProcessMessage(message, wParam, lParam);
            app->GetMouse().ProcessMessage(message, wParam, lParam);
        }
        if (app)
        {
            if (wParam != 0)
            {
                EventTrail::Add("OnAc");
                LogLine("D: OnActivating");
            }
            else
            {
                app->OnDeactivated();
            }
        }
        break;

    case Msg::GetMinMaxInfo:
    {
        // The caller owns the structure behind lParam. Only the smallest size is filled in, and
        // returning here keeps the default handling from running afterwards.
        auto* info = reinterpret_cast<MinMaxInfo*>(lParam);
        info->minTrackWidth = HeadlessWidth;
        info->minTrackHeight = HeadlessHeight;
        return 0;
    }

    case Msg::Input:
        // Counted even when the application takes no input yet; the total appears in the exit line
        // of the log.
        if (app) ++app->m_rawInputCount;
        if (input) app->GetMouse().ProcessMessage(message, wParam, lParam);
        break;

    case Msg::MouseMove:
    case Msg::LButtonDown:
    case Msg::LButtonUp:
    case Msg::RButtonDown:
    case Msg::RButtonUp:
    case Msg::MButtonDown:
    case Msg::MButtonUp:
    case Msg::XButtonDown:
    case Msg::XButtonUp:
    case Msg::MouseWheel:
    case Msg::MouseHover:
        if (input) app->GetMouse().ProcessMessage(message, wParam, lParam);
        break;

    case Msg::SysKeyDown:
        // Alt must be down and the key must not have been down before, so holding Alt+Enter
        // switches once instead of with every key repeat.
        if (wParam == Vk::Return && (lParam & (KeyAltDownBit | KeyPreviousDownBit)) == KeyAltDownBit)
        {
            if (app) app->OnToggleFullScreen();
        }
        else if (wParam == Vk::F4 && (lParam & KeyAltDownBit) != 0)
        {
            // Noted at the key press, so that the system command following it does not replace 2
            // with 1.
            CloseReason = 2;
        }
        if (input) app->GetKeyboard().ProcessMessage(message, wParam, lParam);
        break;

    case Msg::KeyDown:
    case Msg::KeyUp:
    case Msg::SysKeyUp:
        if (input) app->GetKeyboard().ProcessMessage(message, wParam, lParam);
        break;

    case Msg::SysCommand:
        // The low four bits of wParam belong to the system and are masked off before comparing.
        if ((wParam & 0xFFF0) == SysCommandClose && CloseReason != 2) CloseReason = 1;
        break;

    case Msg::InitMenuPopup:
        if (app) app->OnDeactivated();
        break;

    case Msg::MenuChar:
        return MenuCharClose;

    case Msg::PowerBroadcast:
        if (wParam == PowerQuerySuspend)
        {
            // A window that is already minimized has paused the application, so OnMinimize is not
            // called a second time.
            if (!InSuspend && app) app->OnMinimize();
            InSuspend = true;
            return 1;
        }
        if (wParam == PowerResumeSuspend)
        {
            // Waking while still minimized keeps the application paused; the Msg::Size that
            // restores the window resumes it later.
            if (!Minimized)
            {
                if (InSuspend && app) app->OnUnMinimize();
                InSuspend = false;
            }
            return 1;
        }
        break;

    case Msg::EnterSizeMove:
        InSizeMove = true;
        break;

    case Msg::ExitSizeMove:
        InSizeMove = false;
        if (app)
        {
            int width = 0, height = 0;
            // Size messages were held back during the drag, so the final size is asked for and
            // reported once here.
            GetClientSize(window, width, height);
            app->OnWindowSizeChanged(width, height);
        }
        break;

    default:
        break;
    }
    // Messages that leave the switch by break also get the default handling, so a close or a key
    // acts as usual after the application has seen it.
    return DefaultWindowProcedure(window, message, wParam, lParam);
}
