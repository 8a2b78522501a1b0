// The web-service and game-server settings of "User/settings.ini" after the file is
// read: any file sets only what the settings allow. The host is a host name, the
// port a number from 1 to 65535 and the game server an IPv4 literal, so that the
// addresses and request lines built from them are what they look like; a value the
// settings refuse leaves the default.
#include "Core/IniFile.h"
#include "Network/GameServerSettings.h"
#include "Network/NetClient.h"
#include "Network/WebSession.h"
#include "Network/WebSettings.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
bool HostName(const std::string& text)
{
    return !text.empty() && text.size() <= 253 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
               std::string::npos;
}

bool Port(const std::string& text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Never destroyed: its sockets would close after the I/O context's services.
    static QRXNetClient& client = *new QRXNetClient();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    IniStructure settings;
    ParseIniText(text, settings);

    WebSession = {};
    client.serverAddress = "127.0.0.1";
    ApplyWebServiceSettings(settings);
    ApplyGameServerSettings(settings, client);

    if (!HostName(WebSession.host) || WebSession.serviceDomain != WebSession.host || !Port(WebSession.port))
        std::abort();
    in_addr parsed{};
    if (inet_pton(AF_INET, client.serverAddress.c_str(), &parsed) != 1 ||
        client.serverAddress.find('\0') != std::string::npos)
        std::abort();
    const std::string authority = WebSession.host + ":" + WebSession.port;
    if (authority.find_first_of(std::string("\r\n\0 /\\@?#", 9)) != std::string::npos) std::abort();
    // A setting the file names goes in as written, or not at all.
    if (const IniSection* web = settings.Find("web"))
        if (const std::string* host = web->Find("host"); host && *host != WebSession.host && HostName(*host))
            std::abort();
    return 0;
}
