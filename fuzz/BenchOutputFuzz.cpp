// The line protocol: a benchmark child's output, read in blocks of any size, gives a
// reply of one line at most, whatever the child writes.
#include "RunEngine/BenchRunner.h"
#include "RunEngine/EngineLog.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>

namespace
{
class NullBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static NullBuffer nullBuffer;
    static std::ostream nullConsole(&nullBuffer);
    static const bool once = (SetEngineConsole(nullConsole), true);
    (void)once;
    if (size == 0) return 0;

    // The first byte sets how much each read returns, so that lines and CR LF pairs
    // are split across blocks in every way.
    const std::size_t step = 1 + data[0] % 64 * 67;
    const char* next = reinterpret_cast<const char*>(data + 1);
    const char* const end = reinterpret_cast<const char*>(data + size);
    const BenchOutputSource read = [&](char* buffer, std::size_t room) -> long
    {
        const std::size_t count = std::min({room, step, static_cast<std::size_t>(end - next)});
        std::memcpy(buffer, next, count);
        next += count;
        return static_cast<long>(count);
    };
    const std::string reply = ReadBenchOutput(read);
    if (reply.find('\n') != std::string::npos) std::abort();
    ResetEngineLog();
    return 0;
}
