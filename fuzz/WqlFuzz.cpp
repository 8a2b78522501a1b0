// WQL: any query text parses or gives a reason, and any text quoted by WqlQuote comes
// back from the parser as the same literal, so that text from a result cannot change
// what a query asks.
#include "Platform/WmiProvider.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string error;
    if (!ParseWql(text, &error) && error.empty()) std::abort();

    const std::string quoted = WqlQuote(text);
    const auto select = ParseWql("select Name,Size from Win32_DiskDrive where DeviceID=" + quoted + " and Index=0");
    if (!select || select->where.size() != 2 || select->where[0].value != WmiValue::String(std::string(text)))
        std::abort();
    const auto associators = ParseWql("ASSOCIATORS OF {Win32_DiskDrive.DeviceID=" + quoted +
                                      "} WHERE ResultClass=Win32_DiskPartition");
    if (!associators || associators->keyValue != WmiValue::String(std::string(text)) ||
        associators->resultClass != "Win32_DiskPartition")
        std::abort();
    return 0;
}
