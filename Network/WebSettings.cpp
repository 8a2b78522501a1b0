/*
 * Copies the values of section "web" into the shared WebSession, one key at a time, so a refused
 * value leaves its own field alone and does not stop the others. The checks look at the text only:
 * no name is resolved and no file is opened here.
 */
#include "Network/WebSettings.h"

#include "Core/IniFile.h"
#include "Core/Log.h"
#include "Network/WebSession.h"

#include <charconv>

namespace
{
bool IsHostName(const std::string& text)
{
    if (text.empty() || text.size() > 253) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

bool IsPort(const std::string& text)
{
    unsigned value = 0;
    // from_chars takes no sign or leading space and stops at the first non-digit, so the end check
    // refuses "443x"; "70000" parses but fails the range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}
} // namespace

void ApplyWebServiceSettings(const IniStructure& settings)
{
    const IniSection* web = settings.Find("web");
    if (!web) return;
    if (const std::string* host = web->Find("host"))
    {
        if (IsHostName(*host))
        {
            WebSession.host = *host;
            // The reinstall advice then names the new host too.
            WebSession.serviceDomain = *host;
        }
        else
            LogLine("W: Setting web/host ignored: not a host name");
    }
    if (const std::string* port = web->Find("port"))
    {
        if (IsPort(*port))
            WebSession.port = *port;
        else
            LogLine("W: Setting web/port ignored: not a port number");
    }
    if (const std::string* ca = web->Find("cafile"))
    {
        if (!ca->empty())
            WebSession.caFile = *ca;
        else
            LogLine("W: Setting web/cafile ignored: empty");
    }
}
