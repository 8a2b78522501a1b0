// Requests from outside to stop the program: SIGTERM, SIGINT and SIGHUP (a service
// manager, Ctrl+C, a closed terminal) and the display going away.
//
// Once InstallCloseSignals has run, each of the three signals counts one request; the
// window system's message pump turns requests into a close message for the main
// window (Platform/Window.h), so the program ends through its quit sequence. A third
// request ends the process at once, by the signal's default action.
//
// A program that sets a forced end is also held to time: unless its main thread has
// ended within StopLimit of the first request, the forced end runs on a thread of its
// own; and sooner, after StopGrace, while the main thread has neither begun to quit
// (QuitBegun) nor run a frame (FramesBegun: it is still starting). Once frames run,
// the request is taken at the next frame's message pump, however long the frame in
// hand takes (software rendering on a loaded machine can take seconds). The display going away (EndForLostDisplay, called from
// the window system's I/O error handler) runs it at once, on the thread that found
// the connection broken.
//
//     SetForcedEnd([](int signal) { ...last log line, files, children...; _exit(1); });
//     InstallCloseSignals();
//     ...
//     QuitBegun();   // the quit sequence starts (main thread)
//
// The forced end must not return, and may only do what is safe while the main thread
// stands anywhere (in a library call, holding a lock): write with plain system calls,
// remove files, signal processes, end the process. Its argument is the signal of the
// first request, or 0 when the display went away.
#pragma once

#include <chrono>

inline constexpr std::chrono::milliseconds StopGrace{1000};
inline constexpr std::chrono::milliseconds StopLimit{8000};

using ForcedEnd = void (*)(int signal);

// SIGTERM, SIGINT and SIGHUP become close requests. Counting towards the third request
// starts afresh with each call.
void InstallCloseSignals();
// Close requests received by the process so far (async-signal-safe to read).
int CloseRequestCount();
// The signal of the first request since InstallCloseSignals, 0 before any.
int FirstCloseSignal();
// True once a request has come since InstallCloseSignals: long work on the main thread
// (a walk over many files) asks this between its steps and leaves off, so that the
// frame ends and the request is taken within StopGrace.
bool CloseRequested();

// The program's forced end; null (the default) holds nothing to time.
void SetForcedEnd(ForcedEnd end);
// The main thread has begun its quit sequence; the forced end then waits for StopLimit.
void QuitBegun();
// The main thread runs frames (its message pump, once a frame): from now on a request
// is held to StopLimit only.
void FramesBegun();
// How long the main thread has to end after the first request: StopGrace while it is
// still starting, StopLimit once it runs frames or quits.
std::chrono::milliseconds StopTimeAllowed();

// The display connection broke: runs the forced end (0), or without one writes a line
// on standard error and ends the process with exit code 1. Never returns.
[[noreturn]] void EndForLostDisplay();
