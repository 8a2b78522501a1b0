/*
 * Looks locales up by name in a cache that is filled on first use.
 */
#include "Core/Locale.h"

#include "Core/Log.h"

#include <map>
#include <stdexcept>

const std::locale& NamedLocale(const std::string& name)
{
    // Map nodes do not move, so returned references stay valid as names are added. Failed names
    // are stored too, which prevents repeated logging.
    static std::map<std::string, std::locale> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    std::locale locale = std::locale::classic();
    try
    {
        locale = std::locale(name);
    }
    catch (const std::runtime_error&)
    {
        LogLine("W: Locale \"{}\" is not installed, using the classic locale", name);
    }
    return made.emplace(name, locale).first->second;
}

const std::locale& UserDefaultLocale()
{
    return NamedLocale("");
}
