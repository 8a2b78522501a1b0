// The session's handler of the run engine's output lines: any line, in any state of
// the flow, shows itself (without an "INFO: " in front) as one console line, and
// moves the flow to a phase with its command only when it announces that phase; the
// only other command is the switch to the cubes game of a full run's waiting line.
#include "Core/TextRating.h"
#include "Flow/SessionFlow.h"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{
struct Phase
{
    std::string_view announcement;
    SessionState state;
    AppCommand command;
};
constexpr Phase Phases[] = {
    {"Starting CPU tests", SessionState::CPU, AppCommand::StartCPUBench},
    {"Starting RAM tests", SessionState::RAM, AppCommand::StartRAMBench},
    {"Starting drive tests", SessionState::SSD, AppCommand::StartSSDBench},
    {"Starting GPU Benchmarks", SessionState::GPU, AppCommand::StartGPUBench},
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static boost::asio::io_context io;
    static SessionFlow session(io, nullptr);
    if (size == 0) return 0;
    // The first byte picks the state the lines arrive in and whether the run is a full one.
    constexpr int States = static_cast<int>(SessionState::BenchmarksFailed) + 1;
    session.SetState(static_cast<SessionState>(data[0] % States));
    BenchSelection.gpu = data[0] / States % 2 == 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(start, end - start));
        start = end + 1;

        const SessionState before = session.state;
        session.statusLines.clear();
        session.commandQueue.clear();
        session.OnEngineLine(line);

        const Phase* phase = nullptr;
        for (const Phase& p : Phases)
            if (!phase && line.find(p.announcement) != std::string::npos) phase = &p;
        const bool waiting = !phase && line.find("Waiting for secondary benchmarks") != std::string::npos;
        if (waiting && session.commandQueue.empty())
            continue; // a partial run: the line is not even shown
        const std::string shown = line.starts_with("INFO: ") ? line.substr(6) : line;
        if (session.statusLines.size() != 1 || session.statusLines[0].kind != StatusConsole ||
            session.statusLines[0].text != shown)
            __builtin_trap();
        if (phase)
        {
            if (session.state != phase->state || session.commandQueue.size() != 1 ||
                session.commandQueue[0] != static_cast<std::int32_t>(phase->command))
                __builtin_trap();
        }
        else if (session.state != before ||
                 session.commandQueue.size() != (waiting ? 1u : 0u) ||
                 (waiting && session.commandQueue[0] != static_cast<std::int32_t>(AppCommand::SwitchToCubes)))
            __builtin_trap();
    }
    session.statusLines.clear();
    session.commandQueue.clear();
    return 0;
}
