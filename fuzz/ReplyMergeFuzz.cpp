// The merging of a benchmark child's reply into the run document, and the document
// becoming the result file: whatever a CPU or RAM child answers, the phase merges
// it or logs an error, and the run still gives a result file the launcher can read.
// The first byte picks the phase.
#include "Core/ResultFile.h"
#include "RunEngine/ComponentPhases.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/RunDocument.h"

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>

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
    const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

    RunState run;
    run.document.put("systemInfo.osName", std::string("Debian GNU/Linux 12"));
    if (data[0] % 2 == 0)
    {
        PropertyTree component;
        component.put("componentInfo.familyGroup", std::string("Processor"));
        RunGuarded(run, {"CPUBench", 503, 507}, reply, [&] { MergeCpuReply(reply, component); });
        run.components.push_back({"", component});
    }
    else
    {
        PropertyTree component;
        RunGuarded(run, {"RAMBench", 566, 573}, reply, [&] { MergeRamReply(reply, run, component); });
    }
    CompleteRunDocument(run, "42");
    // The run always ends in a result file: the document must serialise, survive the
    // file's encoding and read back as JSON.
    const std::string text = SerialiseRunDocument(run.document);
    const std::optional<std::string> back = DecodeResultFile(EncodeResultFile(text));
    if (!back || *back != text) std::abort();
    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) std::abort();
    ResetEngineLog();
    return 0;
}
