// QRXGameServer: the stand-in game server on its own.
//
//   QRXGameServer [--address 127.0.0.1] [--script file] [--secret text] [--seed n]
//                 [--dictionary file] [--slots-per-address n]
//
// Serves port 1234 of the address until interrupted; its lines go to standard output.
// One address holds at most --slots-per-address players (1-255, default 8). A port
// that another program holds is said in one line, with exit code 1.
// The payload dictionary defaults to the program folder's "Media/QRX/QRXD1.dat".

#include "Network/Dictionary.h"
#include "Platform/CommandLine.h"
#include "Platform/Process.h"
#include "StandIns/GameServer/GameServer.h"

#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>

namespace
{
constexpr std::string_view Usage =
    "QRXGameServer [--address 127.0.0.1] [--script FILE] [--secret TEXT] [--seed N] [--dictionary FILE] "
    "[--slots-per-address N]";

// A command line the server does not take: said with the usage, exit code 2.
struct Refused : std::invalid_argument
{
    using std::invalid_argument::invalid_argument;
};

// A whole decimal number from `low` to `high`, as the whole value.
unsigned long WholeValue(const std::string& option, const std::string& value, unsigned long low, unsigned long high)
{
    std::size_t used = 0;
    unsigned long number = 0;
    try
    {
        number = std::stoul(value, &used);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    if (used == 0 || used != value.size() || !std::isdigit(static_cast<unsigned char>(value[0])) || number < low ||
        number > high)
        throw Refused("bad value for " + option + ": \"" + value + "\"");
    return number;
}
} // namespace

int main(int argc, char** argv)
{
    if (AsksForHelp(std::vector<std::string>(argv + 1, argv + argc))) return PrintUsage(Usage);
    GameServerOptions options;
    try
    {
        // The server lives in <program folder>/GameServer.
        UseDictionaryFile((Platform::ExecutableFolder().parent_path() / DictionaryFile).string());
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            const bool known = arg == "--address" || arg == "--secret" || arg == "--dictionary" || arg == "--seed" ||
                               arg == "--script" || arg == "--slots-per-address";
            if (!known) throw Refused("unknown option \"" + arg + "\"");
            if (i + 1 >= argc) throw Refused("missing value of " + arg);
            const std::string value = argv[++i];
            if (arg == "--address")
                options.address = value;
            else if (arg == "--secret")
                options.guestSecret = value;
            else if (arg == "--dictionary")
                UseDictionaryFile(value);
            else if (arg == "--seed")
                options.seed = static_cast<std::uint32_t>(WholeValue(arg, value, 0, 0xFFFFFFFFul));
            else if (arg == "--slots-per-address")
                options.slotsPerAddress = WholeValue(arg, value, 1, 255);
            else if (arg == "--script")
            {
                std::ifstream in(value);
                if (!in) throw std::invalid_argument("cannot read " + value);
                std::stringstream text;
                text << in.rdbuf();
                options.script = text.str();
            }
        }
        boost::asio::io_context io;
        StandInGameServer server(io, options);
        server.Core().log = [](const std::string& line) { std::cout << line << std::endl; };
        boost::asio::signal_set stop(io, SIGINT, SIGTERM);
        stop.async_wait([&](const boost::system::error_code&, int) { server.Stop(); io.stop(); });
        server.Start();
        std::cout << "I: game server on " << options.address << ":" << options.port << ", "
                  << options.slotsPerAddress << " slots per address" << std::endl;
        io.run();
        return 0;
    }
    catch (const Refused& e)
    {
        return RefuseCommandLine("QRXGameServer", e.what(), Usage, 2);
    }
    catch (const boost::system::system_error& e)
    {
        // The socket's own errors in one line, without the library's internals.
        if (e.code() == boost::system::errc::address_in_use)
            std::cerr << "QRXGameServer: port " << options.port << " of " << options.address
                      << " is in use by another program (another QRXGameServer?): start on another address with "
                         "--address A (and give Tarvoset the same in [gameserver] address of its settings.ini), or "
                         "stop the other one: see its process with ss -lunp 'sport = :"
                      << options.port << "' and end it with kill PID" << std::endl;
        else
            std::cerr << "QRXGameServer: cannot serve on " << options.address << ":" << options.port << ": "
                      << e.code().message() << std::endl;
        return 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "QRXGameServer: " << e.what() << std::endl;
        return 1;
    }
}
