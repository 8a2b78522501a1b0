// QRXDriveBench: reads its request from standard input and answers on standard
// output (see DriveBench.h).
#include "Core/BenchProtocol.h"
#include "StandIns/QRXDriveBench/DriveBench.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

int main()
{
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
