// QRXDriveBench's request on its standard input, as read before anything touches a
// drive: any text is a request or a refusal with its reason. The lines that echo a
// request (the launch line, the measured rate) or a refusal are single lines; an
// accepted suite is one of the two; the target travels escaped and comes back whole.
#include "Core/JsonV1.h"
#include "Platform/SafeText.h"
#include "StandIns/QRXDriveBench/DriveBench.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
bool OneLine(std::string_view text)
{
    return text.find_first_of("\r\n") == std::string_view::npos;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<DriveBench::Request> request = DriveBench::ParseRequest(text, error);
    if (!request)
    {
        if (error.empty() || !OneLine(error)) std::abort();
        return 0;
    }
    if (request->suite != "Core" && request->suite != "SustainedWrite") std::abort();
    if (!OneLine(request->target) || !std::isfinite(request->measuredMBps)) std::abort();
    if (!OneLine(JsonV1Number(request->measuredMBps))) std::abort();
    const std::string target = UnescapePathName(request->target);
    if (UnescapePathName(EscapePathName(target)) != target || !OneLine(EscapePathName(target))) std::abort();
    return 0;
}
