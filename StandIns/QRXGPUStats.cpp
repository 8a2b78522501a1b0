// QRXGPUStats: the GPU statistics program the run engine asks about each display.
//
// Protocol (the engine's benchmark-program protocol): the request is one JSON
// object on standard input, ended by the end of the input, for example
//     {"GPUSTATS_TARGETDISPLAY":"card0-HDMI-A-1"}
// The answer is channel-prefixed lines ending in CR LF: "S: " log lines, then one
// "R: " line with a flat JSON object whose values are all strings:
//     GPUSTATS_EXIT_CODE  "0" found, "1" no such display
//     monHWName           the monitor's name from its EDID ("" when none)
//     monManufacturer     the monitor maker's three-letter id ("" when none)
//     gpuAdapterName      the description of the adapter driving the display
// A request that is not such an object gets a "B: " error line and no reply
// (exit code 2); an unknown display gets the reply with "1" (exit code 1). It takes
// no command word ("--help" shows the usage; any other word: exit code 2).
#include "Core/BenchProtocol.h"
#include "Core/JsonV1.h"
#include "Platform/CommandLine.h"
#include "Platform/Display.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace
{

void Line(std::string_view prefix, const std::string& text)
{
    std::string line(prefix);
    line += text;
    line += BenchProtocol::LineEnd;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> answered =
            AnswerRequestProgram("QRXGPUStats", {}, R"({"GPUSTATS_TARGETDISPLAY":"card0-HDMI-A-1"})",
                                 std::vector<std::string>(argv + 1, argv + argc), 2))
        return *answered;
    std::signal(SIGPIPE, SIG_IGN);
    const std::string request{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::string display;
    try
    {
        const nlohmann::json j = nlohmann::json::parse(request);
        display = j.at("GPUSTATS_TARGETDISPLAY").get<std::string>();
    }
    catch (const std::exception& e)
    {
        Line(BenchProtocol::BothPrefix, std::string("ERROR: QRXGPUStats bad request: ") + e.what());
        return 2;
    }
    Line(BenchProtocol::LogPrefix, "INFO: QRXGPUStats display " + display);

    const Display::DisplaySet set = Display::ListDisplays();
    nlohmann::json reply = nlohmann::json::object();
    for (const Display::DisplayRef& d : set.displays)
    {
        const Display::Output& out = set.Out(d);
        if (out.deviceName != display) continue;
        reply["GPUSTATS_EXIT_CODE"] = "0";
        reply["monHWName"] = out.monitorName;
        reply["monManufacturer"] = out.manufacturer;
        reply["gpuAdapterName"] = set.AdapterOf(d).description;
        Line(BenchProtocol::ReplyPrefix, DumpJsonV1(reply));
        return 0;
    }
    Line(BenchProtocol::BothPrefix, "ERROR: QRXGPUStats no display named " + display);
    reply["GPUSTATS_EXIT_CODE"] = "1";
    Line(BenchProtocol::ReplyPrefix, DumpJsonV1(reply));
    return 1;
}
