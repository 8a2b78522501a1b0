// What a relayed position costs the stand-in game server on one core: a player's
// position read (tag check, queue, rate) and signed and kept for each of the other
// players, without the socket (the sending is the relay threads' sendmmsg, apart). One iteration is one position relayed to every other player of the state;
// the figure per datagram is the counter "per_datagram".
//
//     game_relay_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include "Network/Dictionary.h"
#include "Network/ReliableQueue.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Endpoint = GameServerCore::Endpoint;

struct Player
{
    Endpoint at;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    ReliableQueue queue;
};

// Signs the player's message as the client does, numbered and acknowledging what it heard.
template <typename M>
std::vector<std::uint8_t> Datagram(Player& player, M message, double now)
{
    player.queue.Stamp(message.header, now);
    message.header.mpid = player.id;
    std::vector<std::uint8_t> bytes = MessageBytes(message, {});
    return *SignDatagram(player.key, bytes);
}

// The players' datagrams from the server, read as the client reads them.
void Deliver(GameServerCore& core, std::vector<std::unique_ptr<Player>>& players, double now)
{
    for (const auto& out : core.TakeOutgoing())
        for (auto& player : players)
            if (player->at == out.to && CheckDatagram(*out.datagram, player->key) == DatagramCheck::Ok)
            {
                const QRXSeriC::MessageHeader h = HeaderOf(*out.datagram);
                if (h.mtype == SCLogin) player->id = h.mpid;
                player->queue.CheckReceive(h, now);
            }
}

// The i-th player logs in from an address of its own and proves its login.
void Join(GameServerCore& core, std::vector<std::unique_ptr<Player>>& players, int i, double now)
{
    auto player = std::make_unique<Player>();
    player->at =
        Endpoint(boost::asio::ip::make_address_v4(fmt::format("127.3.{}.{}", i / 250, i % 250 + 1)), 22000);
    const GuestCredentials guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
    player->key = DatagramKeyOf(guest.authTok);
    players.push_back(std::move(player));
    Player& p = *players.back();
    const std::vector<std::uint8_t> login = Datagram(p, BuildLogin(guest), now);
    for (int copy = 0; copy < 11; ++copy)
        core.HandleDatagram(p.at, login, now);
    Deliver(core, players, now);
    for (int probe = 0; probe < ProofProbes; ++probe)
    {
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        core.HandleDatagram(p.at, Datagram(p, ping, now), now);
        Deliver(core, players, now);
    }
}

void RelayedPosition(benchmark::State& state)
{
    UseDictionaryFile(QRX_BENCH_DICTIONARY);
    const auto count = static_cast<int>(state.range(0));
    GameServerCore core(GameServerOptions{});
    std::vector<std::unique_ptr<Player>> players;
    double now = 1.0;
    for (int i = 0; i < count; ++i)
        Join(core, players, i, now);
    if (core.ClientCount() != static_cast<std::size_t>(count)) throw std::runtime_error("the players did not get in");
    std::map<Endpoint, Player*> at;
    for (auto& player : players)
        at[player->at] = player.get();
    std::size_t turn = 0;
    std::size_t sent = 0;
    for (auto _ : state)
    {
        // Each player in turn, at its own pace: 1/30 s between its positions.
        Player& mover = *players[turn];
        turn = (turn + 1) % players.size();
        now += 1.0 / 30.0 / static_cast<double>(count);
        QRXSeriC::MPosition m;
        m.header.mtype = CSPos;
        const std::vector<std::uint8_t> datagram = Datagram(mover, m, now);
        core.HandleDatagram(mover.at, datagram, now);
        const std::vector<GameServerCore::Outgoing> out = core.TakeOutgoing();
        state.PauseTiming();
        sent += out.size();
        // The others read what they were sent and acknowledge it, as their pings would.
        for (const auto& o : out)
            at.at(o.to)->queue.CheckReceive(HeaderOf(*o.datagram), now);
        if (turn == 0)
            for (auto& player : players)
            {
                QRXSeriC::MPing ping;
                ping.header.mtype = CSPing;
                core.HandleDatagram(player->at, Datagram(*player, ping, now), now);
                for (const auto& pong : core.TakeOutgoing())
                    at.at(pong.to)->queue.CheckReceive(HeaderOf(*pong.datagram), now);
            }
        state.ResumeTiming();
    }
    if (core.ClientCount() != static_cast<std::size_t>(count)) throw std::runtime_error("a player was dropped");
    state.counters["per_datagram"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["datagrams"] = static_cast<double>(sent);
}

// A player whose every ping skips 16,382 of its numbers while the server's socket drops as
// many datagrams between two of its own (so the gap is not counted as its own): what each
// costs the server to read, signed and answered.
void JumpingPlayer(benchmark::State& state)
{
    UseDictionaryFile(QRX_BENCH_DICTIONARY);
    GameServerCore core(GameServerOptions{});
    std::vector<std::unique_ptr<Player>> players;
    double now = 1.0;
    Join(core, players, 0, now);
    Player& jumper = *players.front();
    std::uint16_t seq = jumper.queue.SendCounter();
    std::uint64_t dropped = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        now += 1.0 / 60.0;
        Deliver(core, players, now);
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        jumper.queue.Stamp(ping.header, now);
        ping.header.mrqseq = seq = static_cast<std::uint16_t>(seq + 16383);
        ping.header.mpid = jumper.id;
        std::vector<std::uint8_t> bytes = MessageBytes(ping, {});
        const std::vector<std::uint8_t> datagram = *SignDatagram(jumper.key, bytes);
        core.SocketDrops(dropped += 16382);
        state.ResumeTiming();
        core.HandleDatagram(jumper.at, datagram, now);
    }
    if (core.ClientCount() != 1) throw std::runtime_error("the jumping player was dropped");
    state.counters["missing"] = static_cast<double>(core.MissingCount());
}

// A player whose every datagram skips state.range(0) numbers, read by the server's queue:
// each gap is noted and, once far enough behind, let go. "heap_bytes": what the queue
// holds once the gaps fill its reach.
void JumpingNumbers(benchmark::State& state)
{
    const std::size_t heap = mallinfo2().uordblks;
    ReliableQueue queue(ReliableQueue::SendTimes::NotKept, ReliableQueue::Asking::InTurn);
    queue.log = [](const std::string&) {};
    const auto jump = static_cast<std::uint16_t>(state.range(0) + 1);
    std::uint16_t seq = 1;
    const auto next = [&]
    {
        const bool dropped = queue.CheckReceive({CSPing, 1, seq, 0, 0}, 1.0);
        seq = static_cast<std::uint16_t>(seq + jump);
        return dropped;
    };
    for (std::size_t i = 0; i < 2 * ReliableQueue::Capacity / jump + 2; ++i)
        next();
    state.counters["heap_bytes"] = static_cast<double>(mallinfo2().uordblks - heap);
    for (auto _ : state)
        benchmark::DoNotOptimize(next());
    if (queue.SyncError()) throw std::runtime_error("a jump was a sync error");
}

// A stamp by each rule (range 0: 0 the client's, 1 in turn) while the peer's numbers
// miss every other one: some 8,000 gaps of one number, what "heap_bytes" the queue holds.
void StampWithManyGaps(benchmark::State& state)
{
    const auto asking =
        state.range(0) ? ReliableQueue::Asking::InTurn : ReliableQueue::Asking::FurthestBehind;
    const std::size_t heap = mallinfo2().uordblks;
    ReliableQueue queue(ReliableQueue::SendTimes::NotKept, asking);
    const auto newest = static_cast<std::uint16_t>(ReliableQueue::Capacity);
    queue.CheckReceive({CSPing, 1, newest, 0, 0}, 1.0);
    for (std::uint16_t seq = 2; seq < newest; seq += 2)
        queue.CheckReceive({CSPing, 1, seq, 0, 0}, 1.0);
    state.counters["heap_bytes"] = static_cast<double>(mallinfo2().uordblks - heap);
    double now = 1.0;
    for (auto _ : state)
    {
        QRXSeriC::MessageHeader header{SCPing};
        queue.Stamp(header, now += 0.001);
        benchmark::DoNotOptimize(header);
    }
}
} // namespace

BENCHMARK(RelayedPosition)->Arg(100)->Arg(253)->Unit(benchmark::kMicrosecond);
BENCHMARK(JumpingPlayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(JumpingNumbers)->Arg(1)->Arg(1000)->Arg(16382)->Unit(benchmark::kMicrosecond);
BENCHMARK(StampWithManyGaps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
