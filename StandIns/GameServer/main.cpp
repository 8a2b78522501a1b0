// QRXGameServer: the stand-in game server on its own.
//
//   QRXGameServer [--address 127.0.0.1] [--script file] [--secret text] [--seed n]
//
// Serves port 1234 of the address until interrupted; its lines go to standard output.

#include "StandIns/GameServer/GameServer.h"

#include <boost/asio/signal_set.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv)
{
    GameServerOptions options;
    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            if (i + 1 >= argc) throw std::invalid_argument("missing value of " + arg);
            const std::string value = argv[++i];
            if (arg == "--address")
                options.address = value;
            else if (arg == "--secret")
                options.guestSecret = value;
            else if (arg == "--seed")
                options.seed = static_cast<std::uint32_t>(std::stoul(value));
            else if (arg == "--script")
            {
                std::ifstream in(value);
                if (!in) throw std::invalid_argument("cannot read " + value);
                std::stringstream text;
                text << in.rdbuf();
                options.script = text.str();
            }
            else
                throw std::invalid_argument("unknown option " + arg);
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
    catch (const std::exception& e)
    {
        std::cerr << "QRXGameServer: " << e.what() << std::endl;
        return 1;
    }
}
