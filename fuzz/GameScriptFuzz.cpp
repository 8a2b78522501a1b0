// The game-server stand-in's script: any text parses to steps or throws
// std::invalid_argument naming its line; a script that parses runs. It runs on a
// server with one client logged in (its login proved by its spawn request) and
// spawned, ticked at each step's time and shortly after it (at most 64 steps), with
// the client never dropped as silent.
#include "FuzzDictionary.h"
#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{
using Endpoint = GameServerCore::Endpoint;

// Sends `message` with the given header fields; returns the id of a login answer
// among what the server sends back (0 when none).
template <typename M>
std::uint8_t Send(GameServerCore& core, const Endpoint& from, const std::vector<std::uint8_t>& key, M message,
                  QRXSeriC::MessageHeader header, double now)
{
    header.mtype = message.header.mtype;
    message.header = header;
    std::vector<std::uint8_t> bytes = MessageBytes(message, {});
    core.HandleDatagram(from, *SignDatagram(key, bytes), now);
    std::uint8_t id = 0;
    for (const auto& out : core.TakeOutgoing())
        if (HeaderOf(*out.datagram).mtype == SCLogin) id = HeaderOf(*out.datagram).mpid;
    return id;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PrepareFuzzDictionary();
    GameServerOptions options;
    options.script.assign(reinterpret_cast<const char*>(data), size);
    options.silenceSeconds = std::numeric_limits<double>::infinity();
    std::vector<GameScriptStep> steps;
    try
    {
        steps = ParseGameScript(options.script);
    }
    catch (const std::invalid_argument& refused)
    {
        if (!std::string(refused.what()).starts_with("script line ")) __builtin_trap();
        return 0;
    }

    GameServerCore core(options);
    const Endpoint client(boost::asio::ip::make_address_v4("127.0.0.2"), 4000);
    const GuestCredentials guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
    const std::vector<std::uint8_t> key = DatagramKeyOf(guest.authTok);
    const double start = 100.0;
    const std::uint8_t id = Send(core, client, key, BuildLogin(guest), {CSLogin, 0, 1, 0, 0}, start);
    QRXSeriC::MSpawn spawn;
    spawn.header.mtype = CSSpawn;
    spawn.shipType = 1;
    Send(core, client, key, spawn, {CSSpawn, id, 2, 0, 1}, start);
    if (core.ClientCount() != 1) __builtin_trap();

    std::size_t ticks = 0;
    for (const GameScriptStep& step : steps)
    {
        if (++ticks > 64) break;
        const double at = start + std::max(0.0, step.at);
        core.Tick(at);
        core.Tick(at + 0.05);
        for (const auto& out : core.TakeOutgoing())
            if (out.datagram->empty()) __builtin_trap();
    }
    return 0;
}
