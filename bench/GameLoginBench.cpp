// The cost of a login to the stand-in game server on one core: the core handles login
// datagrams as the server's login work does, its outgoing datagrams taken and dropped.
//   - BM_NewLogin: a login of a credential of its own from an endpoint of its own (its
//     key derived, its tag checked, an id drawn, a place taken in the table of logins
//     still proving, the answer and the first probe signed); once the table is full,
//     each takes the place of another;
//   - BM_ReplayedLogin: one login signed once, from a new endpoint each time (its key
//     kept, its place one of its credential's own);
//   - BM_LoginCopy: a copy of a login still proving, from its endpoint.
// The server holds no players but the script's bot, so the answer's list is one name.
//
//     game_login_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
using Endpoint = GameServerCore::Endpoint;

// Made once: a login of each of `count` credentials of their own.
const std::vector<std::vector<std::uint8_t>>& Logins(std::size_t count)
{
    static std::vector<std::vector<std::uint8_t>> logins;
    while (logins.size() < count)
    {
        const GuestCredentials guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        QRXSeriC::MLogin login = BuildLogin(guest);
        login.header.mrqseq = 1;
        std::vector<std::uint8_t> bytes = MessageBytes(login, {});
        logins.push_back(*SignDatagram(DatagramKeyOf(guest.authTok), bytes));
    }
    return logins;
}

// The n-th endpoint of 2^40, none twice within a run.
Endpoint EndpointOf(std::uint64_t n)
{
    return Endpoint(boost::asio::ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(n % 0x1000000)),
                    static_cast<std::uint16_t>(1024 + n / 0x1000000));
}

GameServerOptions Options()
{
    UseDictionaryFile(QRX_BENCH_DICTIONARY);
    GameServerOptions options;
    options.script = "0 bot 7 Robin 3\n";
    return options;
}

void BM_NewLogin(benchmark::State& state)
{
    // More credentials than the server keeps keys of, so each derives its key.
    const auto& logins = Logins(4 * ProvingPlaces);
    GameServerCore core(Options());
    std::uint64_t n = 0;
    double now = 1.0;
    for (auto _ : state)
    {
        core.HandleDatagram(EndpointOf(n), logins[n % logins.size()], now);
        benchmark::DoNotOptimize(core.TakeOutgoing());
        ++n;
        now += 1e-6;
    }
    state.counters["derived"] = static_cast<double>(core.KeysDerived());
    state.counters["proving"] = static_cast<double>(core.UnprovenLoginCount());
}
BENCHMARK(BM_NewLogin);

void BM_ReplayedLogin(benchmark::State& state)
{
    const auto& login = Logins(1).front();
    GameServerCore core(Options());
    std::uint64_t n = 0;
    double now = 1.0;
    for (auto _ : state)
    {
        core.HandleDatagram(EndpointOf(n), login, now);
        benchmark::DoNotOptimize(core.TakeOutgoing());
        ++n;
        now += 1e-6;
    }
    state.counters["derived"] = static_cast<double>(core.KeysDerived());
    state.counters["proving"] = static_cast<double>(core.UnprovenLoginCount());
}
BENCHMARK(BM_ReplayedLogin);

void BM_LoginCopy(benchmark::State& state)
{
    const auto& login = Logins(1).front();
    GameServerCore core(Options());
    const Endpoint from = EndpointOf(0);
    core.HandleDatagram(from, login, 1.0);
    core.TakeOutgoing();
    for (auto _ : state)
    {
        core.HandleDatagram(from, login, 1.0);
        benchmark::DoNotOptimize(core.TakeOutgoing());
    }
}
BENCHMARK(BM_LoginCopy);
} // namespace

BENCHMARK_MAIN();
