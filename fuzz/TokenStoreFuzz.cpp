// The token store: the registry key file ("name<TAB>type<TAB>hex" lines) and the
// stored and cookie forms of the client token read from it or from the settings.
#include "Core/ClientToken.h"
#include "Platform/Registry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The key file: what parses is written and parsed again unchanged.
    const auto values = Registry::ParseKeyFile(text);
    const auto again = Registry::ParseKeyFile(Registry::FormatKeyFile(values));
    if (again.size() != values.size()) std::abort();
    for (const auto& [name, value] : values)
    {
        const auto it = again.find(name);
        if (it == again.end() || it->second.type != value.type || it->second.bytes != value.bytes) std::abort();
        // A text value as ReadClientToken narrows it: each UTF-16 unit to its low byte,
        // up to the first NUL.
        std::string narrowed;
        for (std::size_t i = 0; i + 1 < value.bytes.size(); i += 2)
        {
            if (value.bytes[i] == 0 && value.bytes[i + 1] == 0) break;
            narrowed += static_cast<char>(value.bytes[i]);
        }
        DecodeStoredToken(narrowed);
    }

    // The settings' stored forms and the conversions.
    const std::string token = DecodeStoredToken(text);
    if (ScrambleToken(ScrambleToken(std::string(text))) != text) std::abort();
    if (DecodeStoredToken(EncodeStoredToken(text)) != text) std::abort();
    if (HexToBytes(text).size() != (text.size() + 1) / 2) std::abort();
    if (CookieFormOfToken(token).size() > CookieTokenLength) std::abort();
    return 0;
}
