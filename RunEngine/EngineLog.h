// The run engine's log. Every line goes to one in-memory text, EngineLog, which
// becomes the "logs" array of the run document; lines of kind "B" also go to the
// console, which the launcher reads as progress. Kind "S" lines stay in the log.
//
//     WriteEngineLog("B", 473, "INFO: Starting CPU tests");
//     // log:     "B 473   0.02 INFO: Starting CPU tests\n"
//     // console: "INFO: Starting CPU tests\r\n"
//
// Control characters in a message are written as "\ooo" and invalid UTF-8 as
// U+FFFD (Core/SafeText.h LineSafe), on the log and the console alike: a text from
// outside can neither start a line of its own nor spoil the document's JSON.
//
// The number is the call-site number: fixed per logging statement, rising with the
// statement's place in the engine's source, and carrying no other meaning. The time
// is seconds since EngineStartTime, rounded to two decimals.
//
// Thread-safety: the job threads and the main thread log at the same time, so every
// line (log part and console part) is written under one hold of EngineLogMutex. The
// mutex is not recursive: nothing here may be called while the caller holds it.
// SetEngineClock and SetEngineConsole are for the start of the process (and tests),
// before any other thread exists.
#pragma once

#include "Core/Clock.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

extern std::ostringstream EngineLog; // guarded by EngineLogMutex
extern std::mutex EngineLogMutex;
extern double EngineStartTime; // engine clock at start-up, in milliseconds

// The engine's clock (TimeGetTime unless replaced) and console (std::cout unless replaced).
void SetEngineClock(std::function<std::uint32_t()> clock);
std::uint32_t EngineNow();
void SetEngineConsole(std::ostream& console);

void WriteEngineLog(std::string_view kind, int callSite, std::string_view message);

// One console line (the text and CR LF), written under EngineLogMutex.
void WriteConsoleLine(std::string_view text);
// The same without the mutex, for output made while no other thread can exist.
void WriteConsoleLineUnlocked(std::string_view text);

// A copy of the whole log text, taken under EngineLogMutex.
std::string CopyEngineLog();

// Empties the log and restarts its time stamps at the engine clock's present value.
void ResetEngineLog();

// Ends the process with `exitCode` at once (std::_Exit, no destructors), for a run
// whose job threads still log: takes EngineLogMutex first and never gives it back,
// so no line of a job thread is cut short on the console, then flushes the streams.
[[noreturn]] void ExitHoldingEngineLog(int exitCode);
