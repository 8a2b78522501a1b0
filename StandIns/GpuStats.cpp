/*
 * Answers one JSON request for the hardware names behind a display. The request is parsed and its
 * display name checked before anything is echoed, then the displays are listed and searched for
 * that name. Both outcomes of the search write a reply whose exit code text agrees with the
 * returned number, while a bad request returns 2 with an error line and no reply.
 */
#include "StandIns/GpuStats.h"

#include "Core/BenchProtocol.h"
#include "Core/JsonV1.h"
#include "Platform/SafeText.h"

#include <nlohmann/json.hpp>

int AnswerGpuStats(std::string_view request, const std::function<Display::DisplaySet()>& listDisplays,
                   const std::function<void(const std::string&)>& line)
{
    const auto emit = [&](std::string_view prefix, const std::string& text) { line(std::string(prefix) + text); };
    std::string display;
    try
    {
        // Malformed JSON, a missing key and a value that is not text all throw here, so one
        // handler covers the three.
        const nlohmann::json j = nlohmann::json::parse(request);
        display = j.at("GPUSTATS_TARGETDISPLAY").get<std::string>();
    }
    catch (const std::exception& e)
    {
        emit(BenchProtocol::BothPrefix, std::string("ERROR: QRXGPUStats bad request: ") + e.what());
        return 2;
    }
    // The name is echoed on the lines below: a line break in it would plant a line.
    // No display's name holds a control character.
    if (HasControlCharacter(display))
    {
        emit(BenchProtocol::BothPrefix, "ERROR: QRXGPUStats bad request: the display name holds a control character");
        return 2;
    }
    emit(BenchProtocol::LogPrefix, "INFO: QRXGPUStats display " + display);

    const Display::DisplaySet set = listDisplays();
    nlohmann::json reply = nlohmann::json::object();
    for (const Display::DisplayRef& d : set.displays)
    {
        const Display::Output& out = set.Out(d);
        // The match is exact, letter case included, and the first one ends the search.
        if (out.deviceName != display) continue;
        reply["GPUSTATS_EXIT_CODE"] = "0";
        reply["monHWName"] = out.monitorName;
        reply["monManufacturer"] = out.manufacturer;
        reply["gpuAdapterName"] = set.AdapterOf(d).description;
        emit(BenchProtocol::ReplyPrefix, DumpJsonV1(reply));
        return 0;
    }
    emit(BenchProtocol::BothPrefix, "ERROR: QRXGPUStats no display named " + display);
    reply["GPUSTATS_EXIT_CODE"] = "1";
    emit(BenchProtocol::ReplyPrefix, DumpJsonV1(reply));
    return 1;
}
