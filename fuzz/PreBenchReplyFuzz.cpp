// What the PreBench reads from outside: the "PBREP" reference values of the web
// service's reply, the documents the shell scripts print, and the kernel's process
// and graphics-client texts the load sampler parses. The first byte chooses.
#include "Core/EventTrail.h"
#include "Core/WebReplies.h"
#include "Flow/PowerShellSession.h"
#include "Flow/PreBench.h"
#include "Platform/LoadSources.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4)
    {
    case 0:
    {
        nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_discarded()) break;
        PreBenchReplyValues = {};
        ApplyPreBenchReply(reply);
        // Reference data must leave a chart with finite limits.
        if (PreBenchReplyValues.referenceData &&
            (!std::isfinite(PreBenchReplyValues.bandLow) || !std::isfinite(PreBenchReplyValues.bandHigh)))
            std::abort();
        break;
    }
    case 1:
    case 2:
    {
        PsResult result{data[0] % 4 == 1 ? ScriptMemoryModules : ScriptDrives, text, false};
        HandlePsResult(result);
        const nlohmann::ordered_json& document =
            result.id == ScriptMemoryModules ? PreBenchFlags.memoryModules : PreBenchFlags.drives;
        // A script's error object never stays as a document.
        if (document.is_object() && document.contains("ps_script_err_alpha")) std::abort();
        PreBenchFlags = {};
        break;
    }
    default:
        ParseProcessStat(text);
        ParseDrmFdinfo(text);
        break;
    }
    EventTrail::Take();
    return 0;
}
