/*
 * Turns the raw text of a request into owned strings and maps, and escapes text on its way back
 * out into HTML. The steps feed one another: the parsed head gives the body length, the body
 * splits into form fields, and a field can be decoded into the bytes it packs. Views into the
 * caller's buffer are used only while parsing; what is returned is copied. Malformed heads and
 * streams are refused by throwing HttpError, whereas cookie and form pieces without a name or '='
 * are skipped silently.
 */
#include "StandIns/WebService/HttpRequest.h"

#include "Core/PayloadCodec.h"

#include <algorithm>
#include <charconv>
#include <zlib.h>

namespace
{
// Changes only ASCII A to Z, whatever the locale; other bytes pass through unchanged.
std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Returns a view into the same storage. Only spaces and tabs go, so a stray CR stays in the value
// for HasControl to find.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool IsTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    // A space is already refused above, so a header written "Host : x" fails on its name "Host ".
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool HasControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c)
                       {
                           // Plain char may be signed; without the cast, bytes from 128 up could
                           // be negative and count as control characters.
                           const auto u = static_cast<unsigned char>(c);
                           return (u < 32 && c != '\t') || u == 127;
                       });
}

// "a=1; b=2=3; junk" gives a as "1" and b as "2=3", and skips junk. A later cookie of the same
// name replaces the earlier.
void ParseCookies(std::string_view text, std::map<std::string, std::string>& cookies)
{
    while (!text.empty())
    {
        const std::size_t semi = text.find(';');
        const std::string_view part = Trim(text.substr(0, semi));
        const std::size_t equals = part.find('=');
        if (equals != std::string_view::npos && equals > 0)
            cookies[std::string(part.substr(0, equals))] = std::string(part.substr(equals + 1));
        // Must come before the removal: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
}
} // namespace

RequestHead ParseRequestHead(std::string_view block, std::size_t maxBody)
{
    if (block.size() > MaxRequestHeadBytes) throw HttpError(431, "Request Header Fields Too Large");
    // This ending guarantees that each search for a line end below finds one.
    if (!block.ends_with("\r\n\r\n")) throw HttpError(400, "Bad Request");
    RequestHead head;

    std::size_t lineEnd = block.find("\r\n");
    const std::string_view requestLine = block.substr(0, lineEnd);
    const std::size_t first = requestLine.find(' ');
    // A missing first space is passed on as npos, since first + 1 would wrap to 0 and search from
    // the start.
    const std::size_t second = first == std::string_view::npos ? first : requestLine.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        requestLine.find(' ', second + 1) != std::string_view::npos)
        throw HttpError(400, "Bad Request");
    head.method = std::string(requestLine.substr(0, first));
    // For "GET /a?x=1 HTTP/1.1", first is 3 and second is 10, so the target is the 6 characters
    // "/a?x=1", cut to "/a" below.
    std::string_view target = requestLine.substr(first + 1, second - first - 1);
    head.version = std::string(requestLine.substr(second + 1));
    if (head.version != "HTTP/1.0" && head.version != "HTTP/1.1") throw HttpError(505, "HTTP Version Not Supported");
    if (head.method != "GET" && head.method != "POST") throw HttpError(405, "Method Not Allowed");
    if (target.empty() || target.front() != '/' || HasControl(target)) throw HttpError(400, "Bad Request");
    target = target.substr(0, target.find('?'));
    head.target = std::string(target);

    std::size_t at = lineEnd + 2;
    while (at < block.size())
    {
        lineEnd = block.find("\r\n", at);
        const std::string_view line = block.substr(at, lineEnd - at);
        at = lineEnd + 2;
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) throw HttpError(400, "Bad Request");
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), IsTokenChar)) throw HttpError(400, "Bad Request");
        const std::string_view value = Trim(line.substr(colon + 1));
        if (HasControl(value)) throw HttpError(400, "Bad Request");
        const std::string key = Lower(name);
        // Other repeated headers keep the last value, but a second length is refused even when
        // equal, so the body's end is never a choice between two.
        if (key == "content-length" && head.headers.contains(key)) throw HttpError(400, "Bad Request");
        // Cookies of several such headers gather in one map, while the headers map keeps only the
        // last line.
        if (key == "cookie") ParseCookies(value, head.cookies);
        head.headers[key] = std::string(value);
    }

    // The body's size is taken from Content-Length alone, so any other framing is refused.
    if (head.headers.contains("transfer-encoding")) throw HttpError(400, "Bad Request");
    const auto length = head.headers.find("content-length");
    // A GET may announce a length only as exactly "0"; even "00" is refused.
    if (head.method == "POST")
    {
        // A request without a body (a version check with nothing to report) announces
        // no length; it is read as empty.
        if (length != head.headers.end())
        {
            const std::string& text = length->second;
            std::size_t value = 0;
            // Takes digits only, with no sign or space. "12x" stops before its end and an
            // overflowing number sets error, so both are refused.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size())
                throw HttpError(400, "Bad Request");
            if (value > maxBody) throw HttpError(413, "Payload Too Large");
            head.contentLength = value;
        }
    }
    else if (length != head.headers.end() && length->second != "0")
        throw HttpError(400, "Bad Request");
    return head;
}

// Pieces are split like cookies but not trimmed: "a=1&&b=" gives a as "1" and b as an empty
// string.
std::map<std::string, std::string> ParseForm(std::string_view body)
{
    std::map<std::string, std::string> fields;
    while (!body.empty())
    {
        const std::size_t amp = body.find('&');
        const std::string_view part = body.substr(0, amp);
        const std::size_t equals = part.find('=');
        if (equals != std::string_view::npos && equals > 0)
            fields[std::string(part.substr(0, equals))] = std::string(part.substr(equals + 1));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return fields;
}

std::string DecodePayload(std::string_view text, std::size_t limit)
{
    const std::string compressed = DecodeBase64Url(text);
    // Zeroed, so that zlib uses its default allocators.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw HttpError(500, "Internal Server Error");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char chunk[16384];
    int result = Z_OK;
    while (result == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        // Checked after each chunk, so a small input that inflates enormously is stopped at most
        // 16384 bytes past the limit. The stream is ended before throwing because z_stream has no
        // destructor.
        if (out.size() > limit)
        {
            inflateEnd(&stream);
            throw HttpError(413, "Payload Too Large");
        }
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    // A truncated input stops making progress and a corrupt one reports an error; both leave the
    // loop without Z_STREAM_END.
    if (result != Z_STREAM_END) throw HttpError(400, "Bad Request");
    return out;
}

// Apply once only: text already escaped is escaped again, "&amp;" becoming "&amp;amp;".
std::string EscapeHtml(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Shown, so that a text holding one does not look like the text before it.
        case '\0': out += "&#x2400;"; break;
        default: out += c;
        }
    }
    return out;
}
