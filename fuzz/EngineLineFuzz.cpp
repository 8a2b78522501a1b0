// The session's handler of the run engine's output lines: any line, in any state of
// the flow, moves the flow, queues a command or shows a status line, nothing else.
#include "Core/TextRating.h"
#include "Flow/SessionFlow.h"

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>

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
        session.OnEngineLine(std::string(text.substr(start, end - start)));
        start = end + 1;
    }
    session.statusLines.clear();
    session.commandQueue.clear();
    return 0;
}
