// QRXWebService: the web service of this machine for Tarvoset (see WebService.h).
//
//     QRXWebService [--port 8443] [--data DIR] [--host NAME] ...
//
// The data folder is "Data" beside the program, or "~/.local/share/QRX/WebService"
// where that cannot be written (Platform/UserFolders.h).
//
// Prints its data folder, address and CA file once it listens, then serves until
// SIGINT or SIGTERM.
#include "Platform/CommandLine.h"
#include "Platform/Process.h"
#include "Platform/UserFolders.h"
#include "StandIns/WebService/WebService.h"

#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <pthread.h>

int main(int argc, char** argv)
{
    // Request bodies, replies and result pages of a megabyte or more are made and freed
    // on many threads. Above this size each is mapped on its own and given back when
    // freed; without a fixed bound glibc raises it after each such free, and the
    // thread's arena then keeps hundreds of megabytes it no longer uses.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const std::string& word : arguments)
        if (word == "--help" || word == "-h")
        {
            std::fputs(ServiceUsage().c_str(), stdout);
            return 0;
        }
    auto parsed = ParseServiceOptions(arguments);
    if (const auto* error = std::get_if<std::string>(&parsed))
    {
        // One line: what is wrong, and where the options are.
        return RefuseCommandLine("QRXWebService", *error, "QRXWebService [OPTION]... (--help lists them)", 2);
    }
    ServiceOptions& options = std::get<ServiceOptions>(parsed);
    // "Data" beside the program, or the user's own data folder where the program
    // folder cannot be written (an installed copy): Tarvoset looks for the CA file by
    // the same rule. Printed below either way.
    if (options.dataFolder.empty()) options.dataFolder = WebServiceDataFolder(Platform::ExecutableFolder());
    if (std::string reason; !PrepareUserFolder(options.dataFolder, reason))
    {
        std::fprintf(stderr, "QRXWebService: cannot write the data folder %s: %s\n", options.dataFolder.c_str(),
                     reason.c_str());
        return 1;
    }

    // The stop signals are taken by sigwait below, in no worker thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try
    {
        WebService service(options);
        service.Start();
        std::printf("QRXWebService: data folder %s\nQRXWebService: listening on https://%s:%u/ (bound to %s)\n"
                    "QRXWebService: CA file %s\n",
                    service.DataFolder().c_str(), options.host.c_str(), static_cast<unsigned>(service.Port()),
                    options.bind.c_str(), service.Certificates().caCertificate.c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stops, &signal);
        service.Stop();
        std::printf("QRXWebService: stopped, %lld runs stored\n", service.Store().RunCount());
    }
    catch (const boost::system::system_error& e)
    {
        if (e.code() != boost::system::errc::address_in_use)
        {
            std::fprintf(stderr, "QRXWebService: %s\n", e.what());
            return 1;
        }
        // Most often the build folder's service and an installed one, both on 8443.
        const unsigned port = options.port;
        std::fprintf(stderr,
                     "QRXWebService: port %u is in use by another program (another QRXWebService?): start on another "
                     "port with --port N (and give Tarvoset the same in [web] port of its settings.ini), or stop the "
                     "other one: scripts/webservice stop for a build folder's, else see its process with "
                     "ss -ltnp 'sport = :%u' and end it with kill PID\n",
                     port, port);
        return 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "QRXWebService: %s\n", e.what());
        return 1;
    }
    return 0;
}
