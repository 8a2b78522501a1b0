// The request line of the console benchmarks: whatever the engine (or anyone on the
// program's standard input) sends, the program answers in whole CR LF lines, with
// one "R: " reply line at most, so the request cannot plant lines of its own.
#include "Benchmarks/Common/BenchFramework.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace
{
BenchProgram FuzzProgram()
{
    BenchProgram p;
    p.requestKey = "CPU_RUNFAST_DEV";
    p.jsondebugLine = "C: jsondebug";
    p.invalidRequestLine = "B: ERROR: invalid request";
    p.launchLine = "B: INFO: launched";
    p.fastModeLine = "S: WARN: fast";
    p.exitLine = "B: INFO: exit";
    p.unexpectedPrefix = "B: ERROR: unexpected: ";
    p.unknownExceptionLine = "B: ERROR: unknown";
    p.measure = [](nlohmann::json& reply, BenchConsole&, bool fast, bool, bool&)
    {
        AppendReplyEntry(reply, "benchmarks", "fast", fast);
        return 0;
    };
    return p;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const BenchProgram program = FuzzProgram();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    BenchConsole console(out);
    RunBenchMain(program, {}, in, console);

    const std::string text = out.str();
    int replies = 0;
    std::size_t start = 0;
    while (start < text.size())
    {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) std::abort(); // an unterminated line
        const std::string_view line(text.data() + start, end - start);
        if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();
        if (line.starts_with("R: ")) ++replies;
        start = end + 2;
    }
    if (replies > 1) std::abort();
    return 0;
}
