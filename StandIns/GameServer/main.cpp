// QRXGameServer: the stand-in game server on its own.
//
//   QRXGameServer [--address 127.0.0.1] [--script file] [--secret text] [--seed n]
//                 [--dictionary file]
//
// Serves port 1234 of the address until interrupted; its lines go to standard output.
// The payload dictionary defaults to the program folder's "Media/QRX/QRXD1.dat".

#include "Network/Dictionary.h"
#include "Platform/CommandLine.h"
#include "Platform/Process.h"
#include "StandIns/GameServer/GameServer.h"

#include <boost/asio/signal_set.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

namespace
{
constexpr std::string_view Usage =
    "QRXGameServer [--address 127.0.0.1] [--script FILE] [--secret TEXT] [--seed N] [--dictionary FILE]";

// A command line the server does not take: said with the usage, exit code 2.
struct Refused : std::invalid_argument
{
    using std::invalid_argument::invalid_argument;
};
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
                               arg == "--script";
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
            {
                std::size_t used = 0;
                unsigned long seed = 0;
                try
                {
                    seed = std::stoul(value, &used);
                }
                catch (const std::exception&)
                {
                    used = 0;
                }
                if (used == 0 || used != value.size() || seed > 0xFFFFFFFFul)
                    throw Refused("bad value for --seed: \"" + value + "\"");
                options.seed = static_cast<std::uint32_t>(seed);
            }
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
        std::cout << "I: game server on " << options.address << ":" << options.port << std::endl;
        io.run();
        return 0;
    }
    catch (const Refused& e)
    {
        return RefuseCommandLine("QRXGameServer", e.what(), Usage, 2);
    }
    catch (const std::exception& e)
    {
        std::cerr << "QRXGameServer: " << e.what() << std::endl;
        return 1;
    }
}
