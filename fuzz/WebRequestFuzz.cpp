// The web service's request parsing: the request head (request line, header lines,
// cookies, length), the form fields and the payload decoding. A refusal is an
// HttpError with a 4xx/5xx status; nothing else may escape. The body read as a JSON
// document gives what the library's depth-limited parser gives, value or refusal.
#include "Core/JsonV1.h"
#include "StandIns/WebService/HttpRequest.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t end = text.find("\r\n\r\n");
    const std::string_view head = end == std::string_view::npos ? text : text.substr(0, end + 4);
    const std::string_view body = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);
    try
    {
        const RequestHead request = ParseRequestHead(head, 1 << 16);
        if (request.contentLength > (1u << 16)) __builtin_trap();
        if (request.target.empty() || request.target.front() != '/') __builtin_trap();
    }
    catch (const HttpError& refused)
    {
        if (refused.status < 400 || refused.status > 599) __builtin_trap();
    }
    for (const auto& [name, value] : ParseForm(body))
    {
        try
        {
            const std::string decoded = DecodePayload(value, 1 << 20);
            if (decoded.size() > (1u << 20)) __builtin_trap();
        }
        catch (const HttpError& refused)
        {
            if (refused.status != 400 && refused.status != 413) __builtin_trap();
        }
    }
    std::optional<nlohmann::json> ours, library;
    try
    {
        ours = ParseJsonDocument(body, 8);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        library = ParseJsonLimited(body, 8);
    }
    catch (const std::exception&)
    {
    }
    if (ours.has_value() != library.has_value() || (ours && *ours != *library)) __builtin_trap();
    const std::string escaped = EscapeHtml(body);
    if (escaped.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
    return 0;
}
