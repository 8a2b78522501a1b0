// QRXDriveBench: reads its request from standard input and answers on standard
// output (see DriveBench.h). It takes no command word.
#include "Core/BenchProtocol.h"
#include "Platform/CommandLine.h"
#include "StandIns/QRXDriveBench/DriveBench.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (const std::optional<int> answered =
            AnswerRequestProgram("QRXDriveBench", {},
                                 R"({"DRIVE_TARGETDRIVE":"/","DRIVE_TESTSUITE":"Core","DRIVE_RUNFAST_DEV":true})",
                                 std::vector<std::string>(argv + 1, argv + argc), 2))
        return *answered;

    // The engine may go away while we still write to its pipe.
    std::signal(SIGPIPE, SIG_IGN);

    std::string request;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0)
        {
            // A request is a few hundred bytes; more than this is not one.
            if (request.size() < (64u << 10)) request.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }

    return DriveBench::Run(request,
                           [](const std::string& line)
                           {
                               const std::string out = line + std::string(BenchProtocol::LineEnd);
                               std::fwrite(out.data(), 1, out.size(), stdout);
                               std::fflush(stdout);
                           });
}
