// The shell session's output as the pipe delivers it: any bytes in any pieces. The
// reader must give the text before the first end marker with its trailing blanks
// removed, never a marker, or "ovr" once the limit is passed, and nothing else.
#include "Flow/PowerShellSession.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    // First byte: the piece size (1-64), second: the limit in units of 64 bytes.
    const std::size_t piece = (data[0] % 64) + 1;
    const std::size_t limit = (static_cast<std::size_t>(data[1]) + 1) * 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    MarkerReader reader(limit);
    std::optional<PsResult> result;
    std::size_t fed = 0;
    while (!result && fed < text.size())
    {
        const std::string_view chunk = text.substr(fed, piece);
        result = reader.Feed(chunk);
        fed += chunk.size();
    }
    const std::size_t marker = text.find(PsEndMarker);
    if (!result)
    {
        // Nothing yet: no whole marker may have been fed within the limit.
        if (marker != std::string_view::npos && marker + PsEndMarker.size() <= fed && fed <= limit) std::abort();
        return 0;
    }
    if (result->isError)
    {
        if (result->text != "ovr" || fed <= limit) std::abort();
        return 0;
    }
    if (marker == std::string_view::npos || marker + PsEndMarker.size() > fed) std::abort();
    if (result->text != TrimRight(std::string(text.substr(0, marker)))) std::abort();
    if (result->text.find(PsEndMarker) != std::string::npos) std::abort();
    return 0;
}
