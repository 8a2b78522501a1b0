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
// A request that is not such an object, or whose display name holds a control
// character, gets a "B: " error line and no reply (exit code 2); an unknown display
// gets the reply with "1" (exit code 1). It takes no command word ("--help" shows the
// usage; any other word: exit code 2).
#include "Core/BenchProtocol.h"
#include "Platform/CommandLine.h"
#include "Platform/Display.h"
#include "StandIns/GpuStats.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (const std::optional<int> answered =
            AnswerRequestProgram("QRXGPUStats", {}, R"({"GPUSTATS_TARGETDISPLAY":"card0-HDMI-A-1"})",
                                 std::vector<std::string>(argv + 1, argv + argc), 2))
        return *answered;
    std::signal(SIGPIPE, SIG_IGN);
    const std::string request{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    return AnswerGpuStats(request, [] { return Display::ListDisplays(); },
                          [](const std::string& text)
                          {
                              const std::string line = text + std::string(BenchProtocol::LineEnd);
                              std::fwrite(line.data(), 1, line.size(), stdout);
                              std::fflush(stdout);
                          });
}
