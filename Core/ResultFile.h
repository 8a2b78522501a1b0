// The run engine's result file "rawresults.dat": "rawBenchData=" followed by the
// payload codec's text (Core/PayloadCodec.h) of the run document, no line end. The run
// engine encodes it; the launcher and the tests decode it with the pair below.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view ResultFileName = "rawresults.dat";
inline constexpr std::string_view ResultFilePrefix = "rawBenchData=";

// The whole file content for a document text.
std::string EncodeResultFile(std::string_view documentText);

// The largest document a result file may hold once inflated; a run's document is
// well below 1 MiB.
inline constexpr std::size_t MaxResultDocumentBytes = std::size_t(64) << 20;

// The document text of a file content; nullopt when the prefix is missing, the
// payload does not inflate completely, or it would inflate to more than
// MaxResultDocumentBytes (inflating stops there).
std::optional<std::string> DecodeResultFile(std::string_view fileText);

// The document of a file content, indented for reading (QRXRunDocument prints it).
// Throws std::runtime_error saying what is wrong with a content that is not a
// result file or whose document is not JSON.
std::string ReadableRunDocument(std::string_view fileText);
