// The benchmark child runner: starts one benchmark program on two pipes, sends it
// its request, relays its output and returns its reply.
//
//     std::string reply = RunBenchProcess(folder / "QRXCPUBench", "{\"CPU_RUNFAST_DEV\":false}");
//
// The child's output is a stream of lines ending in CR LF, each led by a channel
// prefix (Core/BenchProtocol.h): "C: " console, "S: " log, "B: " both, "R: " reply
// (the last one counts), "Q: " stop reading; no line may exceed 1 MiB. The reply is that of the last "R: "
// line, or one of the two default replies with the key BENCHRUNNER_ERROR when the
// child could not be started or fed, or printed no "R: " line. Nothing here throws
// for a failing child: every failure is a log line and a default reply.
//
// There is no time limit: RunBenchProcess returns when the child closes its output
// or sends "Q: ". The child's exit code is only logged. A child that stops reading
// before it has its whole request is stopped and reaped at once.
//
// Thread-safety: RunBenchProcess keeps its state local and may run on several
// threads at once; it shares only the engine log and the console (RunEngine/EngineLog.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Reads up to `size` bytes: the count, 0 at the end of the output, -1 on an error
// with errno set.
using BenchOutputSource = std::function<long(char* buffer, std::size_t size)>;

// Runs `program` (an explicit path; its folder is the child's working folder) with
// `request` as its whole standard input and returns the reply text.
std::string RunBenchProcess(const std::filesystem::path& program, std::string_view request);

// Consumes a child's output as it arrives in blocks of 4096 bytes and acts on each
// line by its prefix; returns the reply text (the "No results" default when no "R: "
// line came). A piece after the last line feed is dropped. A line longer than
// BenchProtocol::MaxLineBytes ends the reading with a log line and the
// MalformedReply default. Each block is searched once: the work is linear in the output.
std::string ReadBenchOutput(const BenchOutputSource& read);
