// The game-server stand-in's script: any text parses to steps or throws
// std::invalid_argument naming its line; a script that parses runs. It runs on a
// server with one client logged in (its login proved by pings and its spawn request,
// each acknowledging the probe that came last) and spawned, ticked at each step's
// time and shortly after it (at most 64 steps), with the client never dropped as
// silent: it pings before each step, acknowledging what it has received.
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

// The one client: it acknowledges what it has received in each datagram it sends, as
// the game's client does, so the server keeps it.
struct Client
{
    Endpoint at{boost::asio::ip::make_address_v4("127.0.0.2"), 4000};
    GuestCredentials guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
    std::vector<std::uint8_t> key = DatagramKeyOf(guest.authTok);
    std::uint8_t id = 0;
    std::uint16_t sequence = 0;
    std::uint16_t received = 0;

    // What the server sent: nothing may be empty (an empty datagram ends the link).
    // Like the game's client, it acknowledges the number of the last datagram that
    // came, a repeat included: so the login's probe, which proves the login.
    void Take(GameServerCore& core)
    {
        for (const auto& out : core.TakeOutgoing())
        {
            if (out.datagram->empty()) __builtin_trap();
            const QRXSeriC::MessageHeader h = HeaderOf(*out.datagram);
            if (out.to != at) continue;
            if (h.mtype == SCLogin) id = h.mpid;
            received = h.mrqseq;
        }
    }
    template <typename M>
    void Send(GameServerCore& core, M message, double now)
    {
        message.header.mpid = id;
        message.header.mrqseq = ++sequence;
        message.header.mrqlastokseq = received;
        std::vector<std::uint8_t> bytes = MessageBytes(message, {});
        core.HandleDatagram(at, *SignDatagram(key, bytes), now);
        Take(core);
    }
};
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
    Client client;
    const double start = 100.0;
    client.Send(core, BuildLogin(client.guest), start);
    QRXSeriC::MPing ping;
    ping.header.mtype = CSPing;
    for (int probe = 0; probe < ProofProbes - 1; ++probe)
        client.Send(core, ping, start);
    QRXSeriC::MSpawn spawn;
    spawn.header.mtype = CSSpawn;
    spawn.shipType = 1;
    client.Send(core, spawn, start);
    if (core.ClientCount() != 1) __builtin_trap();

    std::size_t ticks = 0;
    for (const GameScriptStep& step : steps)
    {
        if (++ticks > 64) break;
        const double at = start + std::max(0.0, step.at);
        client.Send(core, ping, at);
        core.Tick(at);
        client.Take(core);
        core.Tick(at + 0.05);
        client.Take(core);
    }
    return 0;
}
