// Run documents as the details windows read them: bytes in, component rows or a clear
// JSON error out.
#include "Flow/RunDocumentView.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const auto components =
            ComponentsOfRunDocument(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const RunComponent& component : components)
            if (component.ordinal < 1 || component.type.empty()) __builtin_trap();
    }
    catch (const nlohmann::json::exception&)
    {
    }
    return 0;
}
