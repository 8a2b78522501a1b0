// Compact JSON text as the benchmark programs and the run engine wrote it with the
// 1.x series of the JSON library: no white space, object members in byte order of
// their names, floating-point numbers with 15 significant digits in the default
// stream notation (12.0 as "12", 9.4 as "9.4", 1e+15, 5e-05), non-finite numbers
// as null. The benchmark replies and the run document's stored values depend on
// exactly this text, so both ends use this one writer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

std::string DumpJsonV1(const nlohmann::json& value);

// The number text alone ("%.15g"). A finite value whose 15-digit text would read
// back as infinity (beyond +-1.79769313486232e+308) is written with 17 digits instead.
std::string JsonV1Number(double value);

// How deep a reply or request may nest: objects and arrays inside each other.
inline constexpr int MaxJsonDepth = 64;

// Parses one JSON text as the benchmark replies and requests are read: the JSON
// library's parser, with nesting deeper than `maxDepth` refused as malformed (the
// writer above and the library's destructor recurse; a text 50,000 deep would
// overflow the stack). Throws the library's parse_error, or std::runtime_error
// "malformed JSON: nested deeper than N levels".
nlohmann::json ParseJsonLimited(std::string_view text, int maxDepth = MaxJsonDepth);

// A JSON number as an int, as the library's get<int>() reads it (a fraction is cut
// off), but a value outside int's range throws std::out_of_range instead of being
// converted undefinedly. Anything that is no number throws the library's type_error.
int JsonInt(const nlohmann::json& value);
