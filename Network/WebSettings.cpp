#include "Network/WebSettings.h"

#include "Core/IniFile.h"
#include "Core/Log.h"
#include "Network/WebSession.h"

#include <charconv>

void ApplyWebServiceSettings(IniStructure& settings)
{
    if (!settings.Has("web")) return;
    IniSection& web = settings["web"];
    if (web.Has("host"))
    {
        const std::string host = web["host"];
        if (!host.empty() && host.find_first_of(" /\\:\r\n") == std::string::npos)
            WebSession.host = host;
        else
            LogLine("W: Setting web host refused: {}", host);
    }
    if (web.Has("port"))
    {
        const std::string port = web["port"];
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535)
            WebSession.port = port;
        else
            LogLine("W: Setting web port refused: {}", port);
    }
    if (web.Has("cafile")) WebSession.caFile = web["cafile"];
}
