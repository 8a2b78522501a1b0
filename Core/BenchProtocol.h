// The line protocol between the run engine and the benchmark programs it starts.
//
// The engine writes one JSON request (no line end) to the child's standard input
// and closes it. The child answers with lines, each ending in CR LF and starting
// with a three-character channel prefix; the engine drops each line's last
// character, so every writer must end its lines with LineEnd. The text after the
// last "R: " is the reply, normally one compact JSON object (see Core/JsonV1.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace BenchProtocol
{
inline constexpr std::string_view ConsolePrefix = "C: "; // shown on the console only
inline constexpr std::string_view LogPrefix = "S: ";     // engine log only
inline constexpr std::string_view BothPrefix = "B: ";    // log and console
inline constexpr std::string_view ReplyPrefix = "R: ";   // the reply; a later one replaces it
inline constexpr std::string_view QuitPrefix = "Q: ";    // stop reading at once
inline constexpr std::string_view LineEnd = "\r\n";

// Default replies of the engine when a child gives none.
inline constexpr std::string_view LaunchFailedReply =
    "{\"BENCHRUNNER_ERROR\":\"Failed to launch child process correctly\"}";
inline constexpr std::string_view NoResultsReply = "{\"BENCHRUNNER_ERROR\":\"No results retured from child\"}";
inline constexpr std::string_view ErrorKey = "BENCHRUNNER_ERROR";

// The longest line a child may write, line feed not counted. A longer one is a
// malformed reply: the engine stops reading and uses MalformedReply, so a child that
// writes without line ends cannot grow the engine without limit.
inline constexpr std::size_t MaxLineBytes = std::size_t(1) << 20;
inline constexpr std::string_view MalformedReply = "{\"BENCHRUNNER_ERROR\":\"Malformed reply from child\"}";
} // namespace BenchProtocol
