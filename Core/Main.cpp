// Tarvoset's entry point: the process-level set-up that has to happen before
// anything else, then the program itself.

#include "Core/TarvosetMain.h"
#include "Network/Update.h"
#include "Platform/StopRequests.h"

#include <csignal>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv)
{
    // Children's pipes may close under us; a write to one must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop request is held to time, also while starting or in a long frame.
    SetForcedEnd(TarvosetForcedEnd);
    InstallCloseSignals();
    // Data, log and user files are found relative to the install folder.
    std::error_code ignored;
    std::filesystem::current_path(InstallDirectory(), ignored);
    return TarvosetMain(std::vector<std::string>(argv, argv + argc));
}
