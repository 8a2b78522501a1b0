// Result files: bytes in, the readable run document or a clear error out. What comes
// out is the file's document, indented: it ends with a line feed and reads back as
// the same JSON.
#include "Core/ResultFile.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string readable;
    try
    {
        readable = ReadableRunDocument(text);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    const std::optional<std::string> document = DecodeResultFile(text);
    if (!document || readable.empty() || readable.back() != '\n') __builtin_trap();
    const auto shown = nlohmann::ordered_json::parse(readable, nullptr, false);
    if (shown.is_discarded() || shown != nlohmann::ordered_json::parse(*document, nullptr, false)) __builtin_trap();
    return 0;
}
