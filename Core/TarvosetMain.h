// Start and end of Tarvoset: the single-instance rule, the command words, the choice
// and backup of the log, RunApplication (the application object, the window, the
// frame loop with its exception net, the teardown), the window procedure, and the
// crash boxes with their exit codes.
//
//     int main(int argc, char** argv) -> TarvosetMain({argv, argv + argc});
//
// Exit codes: 0 after a clean exit (a stop signal taken by the quit sequence among
// them) or when another instance already runs (it is brought forward), 1 after a
// std::exception (the hundredth exception out of a frame among them), with no display
// to show the window on (said on standard error; the previous log is left alone), or
// for a command line it does not take, 2 after any other exception. A stop that the
// program could not take in time, or the display going away, ends it through
// TarvosetForcedEnd. The log is "User/Tarvoset.log" (the
// previous one kept as "User/Tarvoset.log_old"), or "User/TarvosetR.log" and
// "User/TarvosetL.log" for the "monr" and "monl" words, relative to the current
// folder, which main() sets to the program's folder; or in the user's own folders
// when that cannot be written (Core/UserFiles.h).
//
// Main thread only.
#pragma once

#include "Platform/SingleInstance.h"
#include "Platform/Window.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QRXGPUBench;

// What a caller may change about the start; the defaults are the program's own.
struct EntryOptions
{
    std::filesystem::path instanceFolder = DefaultInstanceFolder();
    std::function<void(std::string_view title, std::string_view text)> showErrorBox;
    // Runs on the application object right after it is made (diagnostics and tests).
    std::function<void(QRXGPUBench&)> prepareApplication;
};

// Process-wide state of the start and the window procedure.
extern std::unique_ptr<SingleInstance> InstanceMutex;
extern std::uint32_t InstanceLaunchedMessage;
extern bool RightMonitorMode;
extern bool LeftMonitorMode;
extern bool HeadlessMode;
extern bool ManifestMode;
extern bool ProcessElevated;
extern int CloseReason;
extern int UnexpectedErrorCount;
extern bool InSuspend;
extern bool Minimized;
extern bool InSizeMove;

inline constexpr std::string_view InstanceName = "TarvosetInstMutex";
inline constexpr std::string_view InstanceLaunchedName = "TarvosetInstLaunchedMsg";
inline constexpr int FrameErrorLimit = 100;

// The command words, as "--help" and a refused command line show them, with the file
// "genManifest" writes for this copy (the program folder's "User/manifest.dat" when it
// can be written, else the manifest in the user's data folder).
std::string TarvosetUsage();

int TarvosetMain(const std::vector<std::string>& arguments, const EntryOptions& options = {});

// The end for a stop that cannot wait for the main thread (Platform/StopRequests.h):
// the log's last lines, the run engine and its benchmarks ended, the instance's
// socket and lock file removed; then the process ends, by the signal that asked
// (0: the display went away, exit code 1). Safe from any thread; never returns.
[[noreturn]] void TarvosetForcedEnd(int signal);

bool AcquireInstanceMutex();
void ReleaseInstanceMutex();
// False only when the manifest of "genManifest" was not written (said on standard
// error, with the reason, and in the log).
bool RunApplication(const EntryOptions& options);
// Repeats `tick` until it returns true. A std::exception out of a frame is logged and
// counted; the hundredth is thrown on as "Multiple unexpected errors: ..., aborting".
void RunFrameLoop(const std::function<bool()>& tick);
void ForwardErrorToConsole(const std::string& text);
// Queues WM_CLOSE for the main window (an installed update ends the run this way).
void PostMainWindowClose();
std::intptr_t MainWindowProc(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                             std::int64_t lParam);
