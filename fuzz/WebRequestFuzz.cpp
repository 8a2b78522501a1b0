// The web service's request parsing: the request head (request line, header lines,
// cookies, length), the form fields and the payload decoding. A refusal is an
// HttpError with a 4xx/5xx status; nothing else may escape. The body read as a JSON
// document (ParseJsonLimited, whose depth check runs before the parser) gives what the
// library's parser gives when it refuses the same depth itself, value or refusal.
#include "Core/JsonV1.h"
#include "StandIns/WebService/HttpRequest.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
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
        ours = ParseJsonLimited(body, 8);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        // The depth of an opening bracket is that of its container; the one inside counts.
        const nlohmann::json::parser_callback_t limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&)
        {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= 8)
                throw std::runtime_error("too deep");
            return true;
        };
        library = nlohmann::json::parse(body.begin(), body.end(), limit);
    }
    catch (const std::exception&)
    {
    }
    if (ours.has_value() != library.has_value() || (ours && *ours != *library)) __builtin_trap();
    const std::string escaped = EscapeHtml(body);
    if (escaped.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
    return 0;
}
