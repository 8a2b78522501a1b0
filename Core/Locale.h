// Named locales for the interface's number texts ("{:L}" with fmt): made once per
// name and kept for the program's run. A name this machine lacks (a minimal system
// has only C, C.UTF-8 and POSIX) gives the classic locale and one log line, never
// an exception, so a window that formats every frame keeps drawing.
//
//     fmt::format(NamedLocale("en_US.UTF-8"), "{:L}", 1000)    // "1,000", or "1000"
//     fmt::format(UserDefaultLocale(), "{:L}", 1000)           // the user's settings
//
// Main thread only (the cache is not locked).
#pragma once

#include <locale>
#include <string>

const std::locale& NamedLocale(const std::string& name);
// The locale of the user's settings (the empty name).
const std::locale& UserDefaultLocale();
