/*
 * Builds addresses of the web service's pages and opens them in the user's browser. OpenBrowser
 * masks tokens for the log, then asks IsServiceAddress, and only an address that passes reaches
 * BrowserStarter. Host and port are read from WebSession at each call, so a change there applies
 * to the next address.
 */
#include "Network/Browser.h"

#include "Core/Log.h"
#include "Network/WebSession.h"
#include "Platform/Desktop.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace
{
std::string Lower(std::string_view text)
{
    std::string out(text);
    // Changes ASCII letters only, independent of the process locale.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Decimal digits naming a TCP port, or nothing.
std::optional<unsigned> PortNumber(std::string_view text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "443x", "+443", an empty text and 65536 are refused, while
    // "0443" gives 443.
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return value;
}
} // namespace

bool IsServiceAddress(std::string_view address)
{
    constexpr std::string_view Scheme = "https://";
    // Once this has passed, the address has at least 8 characters, so the substr below cannot
    // throw.
    if (Lower(address.substr(0, Scheme.size())) != Scheme) return false;
    // No blanks, control characters or backslashes anywhere.
    if (std::any_of(address.begin(), address.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127 || c == '\\'; }))
        return false;
    const std::string_view rest = address.substr(Scheme.size());
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // Text before an '@' is user information and not the host, so such an address is refused
    // outright.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    // Without a port (or with an empty one) the browser goes to https's own.
    std::string_view port = "443";
    // For "host:8443/x" the authority is "host:8443", giving host "host" and port "8443"; "host:"
    // keeps 443.
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos)
    {
        host = authority.substr(0, colon);
        if (colon + 1 < authority.size()) port = authority.substr(colon + 1);
    }
    const auto number = PortNumber(port);
    // Ports are compared as numbers, so "0443" equals "443". A configured port that is no valid
    // number matches nothing.
    return !host.empty() && Lower(host) == Lower(WebSession.host) && number &&
           number == PortNumber(WebSession.port);
}

std::string ServiceAddress(std::string_view path)
{
    return "https://" + WebSession.host + ":" + WebSession.port + std::string(path);
}

std::string MaskAddressTokens(std::string_view address)
{
    std::string out(address);
    for (std::size_t at = out.find("tag="); at != std::string::npos; at = out.find("tag=", at + 4))
    {
        // Only a whole parameter name counts: "?tag=abc&x=1" becomes "?tag=***&x=1", while
        // "?mytag=abc" stays as it is.
        if (at > 0 && out[at - 1] != '?' && out[at - 1] != '&') continue;
        const std::size_t from = at + 4;
        const std::size_t end = std::min(out.find_first_of("&#", from), out.size());
        out.replace(from, end - from, "***");
    }
    return out;
}

bool OpenBrowser(const std::string& address)
{
    if (address.empty()) return false;
    const std::string shown = MaskAddressTokens(address);
    LogLine("I: Open browser:{}", shown);
    if (!IsServiceAddress(address))
    {
        LogLine("E: Open browser:{} refused: not an https address on {}", shown, WebSession.host);
        return false;
    }
    if (!BrowserStarter(address))
    {
        // Saved at once, because the logging call may change errno.
        const int error = errno;
        LogLine("E: Open browser:{} failed code:{} {}", shown, error, std::strerror(error));
        return false;
    }
    return true;
}

std::function<bool(const std::string& address)> BrowserStarter = [](const std::string& address)
{ return Platform::OpenWithDesktop(address); };
