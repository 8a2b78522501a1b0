#include "Core/TarvosetMain.h"

#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/StartupTables.h"
#include "Network/Update.h"
#include "Network/WebSession.h"
#include "Platform/MessageBox.h"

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
int CloseReason = 0;
int UnexpectedErrorCount = 0;
bool InSuspend = false;
bool Minimized = false;
bool InSizeMove = false;

namespace
{
std::filesystem::path InstanceFolder;
WindowHandle MainWindow = nullptr;

constexpr int HeadlessWidth = 1280;
constexpr int HeadlessHeight = 720;

bool ProcessorSupported()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0 || eax < 1) return false;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    return (edx & (1u << 25)) != 0 && (edx & (1u << 26)) != 0;
}

void ResetProcessState()
{
    InstanceMutex.reset();
    RightMonitorMode = LeftMonitorMode = HeadlessMode = ManifestMode = ProcessElevated = false;
    CloseReason = 0;
    UnexpectedErrorCount = 0;
    InSuspend = Minimized = InSizeMove = false;
    MainWindow = nullptr;
}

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
    if (InstanceMutex->Acquire(InstanceLaunchedName)) return true;
    InstanceMutex.reset();
    return false;
}

void ReleaseInstanceMutex()
{
    if (!InstanceMutex) return;
    InstanceMutex->Release();
    InstanceMutex.reset();
}

void ForwardErrorToConsole(const std::string& text)
{
    if (AppOwner) AppOwner->ShowConsoleText(text, false);
}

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
            if (++UnexpectedErrorCount >= FrameErrorLimit)
            {
                const std::string message = fmt::format("Multiple unexpected errors: {}, aborting", e.what());
                LogLine("E: {}", message);
                throw std::runtime_error(message);
            }
        }
    }
}

void RunApplication(const EntryOptions& options)
{
    if (!ProcessorSupported()) throw std::runtime_error("CPU not supported");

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

        if (RightMonitorMode)
            MoveAppWindow(MainWindow, 1920, 0, 1920, 1080);
        else if (LeftMonitorMode)
            MoveAppWindow(MainWindow, -1920, 0, 1920, 1080);

        int width = 0, height = 0;
        GetClientSize(MainWindow, width, height);
        FocusWindow(MainWindow);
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
    else if (!RunUpdate(app, true, nullptr, nullptr))
    {
        throw std::runtime_error("Manifest not written (see User/Tarvoset.log)");
    }

    LogLine("D: Application exit s:{} me:{}", static_cast<long long>(app.SecondsAlive()),
            app.m_rawInputCount);
    AppOwner.reset();
    LogLine("D: Released core resources ok");
}

void PostMainWindowClose()
{
    if (MainWindow != nullptr) PostWindowMessage(MainWindow, Msg::Close);
}

int TarvosetMain(const std::vector<std::string>& arguments, const EntryOptions& options)
{
    ResetProcessState();
    InstanceFolder = options.instanceFolder;
    const auto showBox = options.showErrorBox ? options.showErrorBox : ShowErrorBox;

    InstanceLaunchedMessage = RegisterWindowMessage(InstanceLaunchedName);
    if (!AcquireInstanceMutex()) return 0;

    int code = 0;
    try
    {
        for (std::size_t i = 1; i < arguments.size(); ++i)
        {
            const std::string& word = arguments[i];
            if (word == "monr")
            {
                RightMonitorMode = true;
                OpenLogFile("User/TarvosetR.log");
                LogLine("W: Running on right monitor");
            }
            else if (word == "monl")
            {
                LeftMonitorMode = true;
                OpenLogFile("User/TarvosetL.log");
                LogLine("W: Running on left monitor");
            }
            else if (word == "headless")
                HeadlessMode = true;
            else if (word == "genManifest")
                ManifestMode = true;
        }

        if (!RightMonitorMode && !LeftMonitorMode)
        {
            const std::filesystem::path log(LogFilePath);
            std::error_code backupError;
            if (std::filesystem::is_regular_file(log))
                std::filesystem::copy_file(log, std::string(LogFilePath) + "_old",
                                           std::filesystem::copy_options::overwrite_existing, backupError);
            OpenLogFile(log);
            if (backupError) LogLine("E: Failed to backup logfile: {}", backupError.message());
            LogLine("I: Running on primary monitor");
        }
        if (!InstanceMutex->LastError().empty())
            LogLine("W: Single instance check unavailable: {}", InstanceMutex->LastError());

        RunApplication(options);
        LogLine("D: Tarvoset clean exit!");
    }
    catch (const std::exception& e)
    {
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
    LogErrorCallback = nullptr;
    ReleaseInstanceMutex();
    return code;
}

std::intptr_t MainWindowProc(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                             std::int64_t lParam)
{
    auto* app = static_cast<QRXGPUBench*>(GetWindowUserData(window));
    const bool input = app != nullptr && app->HasInput();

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
            app->OnWindowSizeChanged(LowWord(static_cast<std::uint64_t>(lParam)),
                                     HighWord(static_cast<std::uint64_t>(lParam)));
        }
        break;

    case Msg::Close:
        if (app)
        {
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
        auto* info = reinterpret_cast<MinMaxInfo*>(lParam);
        info->minTrackWidth = HeadlessWidth;
        info->minTrackHeight = HeadlessHeight;
        return 0;
    }

    case Msg::Input:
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
        if (wParam == Vk::Return && (lParam & (KeyAltDownBit | KeyPreviousDownBit)) == KeyAltDownBit)
        {
            if (app) app->OnToggleFullScreen();
        }
        else if (wParam == Vk::F4 && (lParam & KeyAltDownBit) != 0)
        {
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
            if (!InSuspend && app) app->OnMinimize();
            InSuspend = true;
            return 1;
        }
        if (wParam == PowerResumeSuspend)
        {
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
            GetClientSize(window, width, height);
            app->OnWindowSizeChanged(width, height);
        }
        break;

    default:
        break;
    }
    return DefaultWindowProcedure(window, message, wParam, lParam);
}
