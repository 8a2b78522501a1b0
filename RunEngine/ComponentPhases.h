// The component phases: each sends one request to a benchmark program in the engine's
// folder (RunEngine/BenchRunner.h) and merges the reply into a component tree of the
// run state.
//
// A reply is one JSON object whose "componentInfo", "benchmarks" and (RAM)
// "stateData" members are lists of one-member objects. A value is stored either as
// JSON text (its compact 1.x JSON text: 97.5, "x" with its quotes, 2500.0 as 2500) or
// as string (its content; any other type fails the phase). A key is a name: one
// holding "." is kept whole. Replies are parsed with a depth limit
// (ParseJsonLimited, Core/JsonV1.h). Each phase catches its own errors: it logs them with the child's
// reply, sets clientCrashed and lets the run go on; what was merged before the
// failure stays.
//
// Main-thread only.
#pragma once

#include "RunEngine/RunState.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

inline constexpr std::string_view CpuBenchProgram = "QRXCPUBench";
inline constexpr std::string_view RamBenchProgram = "QRXRAMBench";

// Logs "INFO: Starting CPU tests", runs QRXCPUBench and appends the CPU component
// (the collector's processor facts, the reply's facts and benchmarks as JSON text)
// to run.components, also when the run failed.
void RunCpuPhase(RunState& run);

// Logs "INFO: Starting RAM tests", runs QRXRAMBench; appends a state record for a
// reply with "stateData", and the RAM component (facts as strings, benchmarks as
// JSON text) only when the reply has "benchmarks".
void RunRamPhase(RunState& run);

// What the CPU and RAM phases do with the reply text once their child has answered:
// the phases' text-level entries, also for the fuzz targets. They throw what the
// phases' work throws, which RunGuarded catches there.
void MergeCpuReply(const std::string& reply, PropertyTree& component);
void MergeRamReply(const std::string& reply, RunState& run, PropertyTree& component);

// The error lines of one benchmark program, with their call-site numbers.
struct PhaseErrorLines
{
    std::string_view bench; // "CPUBench", "RAMBench", "DriveBench"
    int failedSite;         // "ERROR: <bench> failed with error: <what> (<reply>)"
    int fatalSite;          // "ERROR: <bench> fatal error: <reply>", for exceptions of no standard type
};

// Runs a phase's own work. An exception leaving it is logged with `reply` (the text
// the work has received from its child so far) and marks the run crashed; returns
// false then.
bool RunGuarded(RunState& run, const PhaseErrorLines& lines, const std::string& reply,
                const std::function<void()>& work);

// Puts `value` under `name` (a whole key, never a path) as its compact JSON text.
void PutJsonText(PropertyTree& tree, const std::string& name, const nlohmann::json& value);
// Puts the content of `value`, which must be a JSON string, under `name`.
void PutString(PropertyTree& tree, const std::string& name, const nlohmann::json& value);

using PutReplyValue = void (*)(PropertyTree& tree, const std::string& name, const nlohmann::json& value);

// Sets the data of the first child named `name` (the whole text, "." included), or
// appends one: a key from a reply can reach no other node, and every node it makes
// is a leaf, so the document stays writable whatever the keys.
void PutWhole(PropertyTree& tree, const std::string& name, const std::string& data);
// The first child named `name` (a whole key), appended empty when there is none.
PropertyTree& ChildNode(PropertyTree& tree, const std::string& name);

// Puts every member of every element of the reply's list `listKey` into `tree`'s
// child `node` ("" for `tree` itself; made with the first member), stored by `put`
// (PutJsonText or PutString) under the member's key, in order: the elements
// (the values, when the list is an object), each one's members in key order. A null
// element (or an empty array) gives nothing; any other element that is no object
// throws the JSON library's error, as does `put`. False when the reply has no such
// list (or is no object).
bool MergeReplyList(const nlohmann::json& reply, const std::string& listKey, PropertyTree& tree,
                    const std::string& node, PutReplyValue put);

// The exception's text as the error lines carry it: the JSON library's own messages
// lose their "[json.exception.type_error.302] " tag.
std::string ErrorLineText(const std::exception& error);
