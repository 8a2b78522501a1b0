// QRXGPUStats' answer to any request on its standard input, over a machine of two
// displays: whole lines each with a channel prefix, at most one "R: " reply line, and
// that reply a JSON object of texts, so that the request cannot plant lines of its own.
#include "StandIns/GpuStats.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
Display::DisplaySet TwoDisplays()
{
    Display::DisplaySet set;
    Display::Adapter adapter;
    adapter.description = "Example Graphics 7000";
    Display::Output hdmi;
    hdmi.deviceName = "card0-HDMI-A-1";
    hdmi.monitorName = "Monitor <One>";
    hdmi.manufacturer = "EXM";
    Display::Output dp = hdmi;
    dp.deviceName = "card0-DP-1";
    adapter.outputs = {hdmi, dp};
    set.adapters.push_back(adapter);
    set.displays = {{0, 0}, {0, 1}};
    return set;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Display::DisplaySet displays = TwoDisplays();
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    int replies = 0;
    AnswerGpuStats(request, [] { return displays; },
                   [&](const std::string& line)
                   {
                       if (line.find_first_of("\r\n") != std::string::npos) std::abort();
                       if (!line.starts_with("S: ") && !line.starts_with("B: ") && !line.starts_with("R: "))
                           std::abort();
                       if (!line.starts_with("R: ")) return;
                       ++replies;
                       const nlohmann::json reply = nlohmann::json::parse(line.substr(3), nullptr, false);
                       if (!reply.is_object()) std::abort();
                       for (const auto& [key, value] : reply.items())
                           if (!value.is_string()) std::abort();
                   });
    if (replies > 1) std::abort();
    return 0;
}
