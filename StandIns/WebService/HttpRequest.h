// What the web service reads from a request: the head (request line and header
// lines), the form fields of a body and the payloads inside them.
//
//     RequestHead head = ParseRequestHead(block);       // throws HttpError
//     std::map<std::string, std::string> form = ParseForm(body);
//     std::string json = DecodePayload(form.at("payload"), limit);   // throws HttpError
//     nlohmann::json value = ParseJsonLimited(json);   // Core/JsonV1.h
//
// Every refusal is an HttpError carrying the status the service answers with (400
// malformed, 405 method, 411 length required, 413 too large, 431 headers too large,
// 505 version). Header names are kept in lower case. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct HttpError : std::runtime_error
{
    HttpError(int code, const std::string& reason) : std::runtime_error(reason), status(code) {}
    int status;
};

struct RequestHead
{
    std::string method; // "GET" or "POST"
    std::string target; // the path as sent, without a query
    std::string version;
    std::map<std::string, std::string> headers; // lower-case names
    std::map<std::string, std::string> cookies;
    // POST: the announced body length (0 for GET).
    std::size_t contentLength = 0;
    // The address of the connection's peer as the connection saw it (no header is
    // taken for it); empty for a request made in-process.
    std::string peer;
};

inline constexpr std::size_t MaxRequestHeadBytes = 16 * 1024;

// `block` is everything up to and including the first "\r\n\r\n". maxBody caps the
// announced Content-Length.
RequestHead ParseRequestHead(std::string_view block, std::size_t maxBody);

// "a=1&b=2": fields by name; a later field of the same name replaces an earlier one.
// No percent-decoding: the payload alphabet needs none.
std::map<std::string, std::string> ParseForm(std::string_view body);

// The payload codec's text back to what was encoded (base64url with "*" fill, then a
// zlib stream), refusing a text that is not a complete stream or inflates beyond
// `limit` bytes (413).
std::string DecodePayload(std::string_view text, std::size_t limit);

// The text with &, <, >, " and ' replaced by their character references, and a NUL
// by that of the symbol for it (U+2400).
std::string EscapeHtml(std::string_view text);
