// SMBIOS tables as the firmware hands them over (/sys/firmware/dmi/tables): any
// bytes walk to the last whole structure, and the memory description the RAM
// benchmark makes of them is a reply the run engine can read back.
#include "Benchmarks/Common/MemoryDescription.h"
#include "Core/JsonV1.h"
#include "Platform/Smbios.h"
#include "Platform/SmbiosStructures.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

namespace
{
void Describe(const std::vector<std::uint8_t>& raw)
{
    std::ostringstream out;
    BenchConsole console(out);
    nlohmann::json reply;
    ReadRamConfiguration(reply, console, [&] { return raw; });
    // The engine reads the reply with the JSON library: it must parse.
    const std::string text = DumpJsonV1(reply);
    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The structure walk of the system description.
    for (const SmbiosStructure& s : ParseSmbiosStructures(bytes))
        for (std::size_t field = 0; field < s.formatted.size(); ++field)
            s.String(s.Byte(field));

    // The input as an entry point, then as the whole raw table (header included).
    RawSmbiosHeader(std::span<const std::uint8_t>(data, size), static_cast<std::uint32_t>(size));
    std::vector<std::uint8_t> raw(data, data + size);
    Describe(raw);

    // The input as the structures behind a valid 3.4 header, so that the walk is reached.
    const auto length = static_cast<std::uint32_t>(size);
    raw = {0, 3, 4, 0, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
           static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    raw.insert(raw.end(), data, data + size);
    Describe(raw);
    return 0;
}
