// The run engine's two ways of reading WMI-style rows (see Platform/WmiProvider.h):
//
//     std::vector<WmiRow> rows;
//     if (WmiQuery("select Name,Size from Win32_DiskDrive", "Name,Size", rows) == 0) ...
//
//     WmiFieldMap fields{{"Manufacturer", ""}, {"Product", ""}};
//     WmiQueryFields(fields, "Win32_BaseBoard");   // one text per field, rows joined by ", "
//
// WmiQuery turns every listed field of every returned object into text: a string
// as it is, a 32-bit integer as its unsigned decimal value (a uint32 of 3 GB reads
// 3221225472), anything else as "" with a warning in the engine log. Build literals
// of a query only through WqlQuote.
//
// Main thread and job threads may both query: the provider serialises queries, and
// the lines written here go through the engine log's mutex.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

using WmiRow = std::map<std::string, std::string>;
using WmiFieldMap = std::map<std::string, std::string>;

// 0 when the query yielded objects (one row each appended to `rows`), 1 when it
// failed or yielded none; `rows` is then unchanged.
int WmiQuery(std::string_view query, std::string_view fields, std::vector<WmiRow>& rows);

// "select <keys joined by ,> from <className>"; each row's trimmed value is stored in
// an empty field or appended to a filled one after ", ". A failed query leaves the
// map as it was.
void WmiQueryFields(WmiFieldMap& fields, std::string_view className);
