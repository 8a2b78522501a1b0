// Compact JSON text as the benchmark programs and the run engine wrote it with the
// 1.x series of the JSON library: no white space, object members in byte order of
// their names, floating-point numbers with 15 significant digits in the default
// stream notation (12.0 as "12", 9.4 as "9.4", 1e+15, 5e-05), non-finite numbers
// as null. The benchmark replies and the run document's stored values depend on
// exactly this text, so both ends use this one writer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

std::string DumpJsonV1(const nlohmann::json& value);

// The number text alone ("%.15g").
std::string JsonV1Number(double value);
