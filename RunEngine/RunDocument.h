// The run document and its result file. The document is a JSON object, every leaf a
// string, made from the run state by Boost.PropertyTree's JSON writer (pretty form):
//
//     systemInfo    the collector's entries, then userRunDurationSecs and clientCrashed
//     systemStates  the state records; present only when there is one
//     components    the components in the order appended; "" when there is none
//     logs          every line of the engine log
//
// The result file "rawresults.dat" in the engine's folder holds it encoded (Core/ResultFile.h).
// A stale file is removed when a run starts, and the new one is written to a temporary
// file and renamed, so the launcher never reads an old or half-written run.
//
// Main-thread only; the log is copied under its mutex, as job threads may still write it.
#pragma once

#include "RunEngine/RunState.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Whole seconds from runStartMs to nowMs, in unsigned 32-bit milliseconds (so across
// the clock's wrap), truncated.
std::uint32_t RunDurationSeconds(std::uint32_t runStartMs, std::uint32_t nowMs);

// Attaches systemStates (when not empty), components and logs to the document, then
// adds userRunDurationSecs and clientCrashed to its systemInfo. A component or state
// record that the JSON writer refuses is left out first, with an error line, and
// marks the run crashed: the others still reach the result file.
void CompleteRunDocument(RunState& run, const std::string& durationSecs);

// The document text: the writer's pretty form and one line feed. Throws the writer's
// error for a tree that cannot be JSON (a node with both data and children).
std::string SerialiseRunDocument(const PropertyTree& document);

// Removes a result file left by an earlier run; a missing file is no error.
void RemoveStaleResultFile(const std::filesystem::path& folder);

// Writes the result file for `documentText` into `folder`. Throws std::runtime_error
// when it cannot be written; no file, old or partial, is left under the final name
// then.
void WriteResultFile(const std::filesystem::path& folder, std::string_view documentText);
