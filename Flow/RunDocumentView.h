// The components of a run document (the run engine's result, every value a string) as
// rows the component details windows can show before the web service has rated the
// run: the type from the component's family, the model as the description, and every
// numeric benchmark value as a column. Nothing here is rated: the status is 0 and the
// note says so.
//
//     auto text = DecodeResultFile(fileText);             // Core/ResultFile.h
//     if (text) OpenRunDocumentDetails(ComponentsOfRunDocument(*text), "local");
//
// Pure functions except OpenRunDocumentDetails, which fills ComponentDetailsWindows
// (main thread only).
#pragma once

#include "Flow/Widgets.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* NotRatedNote = "Not rated yet";

// Throws nlohmann::json::exception (a parse or type error) when the text is not a JSON object.
std::vector<RunComponent> ComponentsOfRunDocument(std::string_view documentText);

// "Run: {run} {type}", with "." and the ordinal from the second of a type on.
std::string RunComponentTitle(const std::string& run, const RunComponent& component);

// Opens a details window per component (replacing windows of the same title).
void OpenRunDocumentDetails(const std::vector<RunComponent>& components, const std::string& run);
