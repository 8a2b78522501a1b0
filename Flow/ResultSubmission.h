// The text-level half of the result upload: a run document becomes the form body that
// goes to the web service. SessionFlow::SubmitResults and SubmitSelective use it; the
// fuzz target feeds it decoded result files.
//
//     auto body = UploadBodyOf(documentBytes, [](nlohmann::json& d) { d["x"] = "y"; });
//     if (body) ... "payload=" + the payload codec's text
//
// Pure function, callable from any thread (it logs the repair warning).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The document parsed (a document with invalid UTF-8 is repaired once, every bad
// sequence replaced by U+FFFD, after the warning "W: Parse main payload byte:..."),
// changed by `extend`, dumped with an indent of 4 and encoded: "payload=" + the
// payload codec's text. Nullopt when it is no JSON object even after the repair.
std::optional<std::string> UploadBodyOf(const std::vector<std::uint8_t>& document,
                                        const std::function<void(nlohmann::json&)>& extend);
