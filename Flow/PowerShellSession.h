// The PreBench's shell session: one `/bin/sh` child kept alive for the whole PreBench,
// fed scripts of our own table over its standard input, each script's output read up
// to an end marker by one worker thread, so that the main thread never waits for it.
//
//     ShellSession = std::make_unique<PowerShellSession>();   // throws "cpi", "cpr_{errno}"
//     SubmitScript(ScriptMemoryModules);                       // queued once
//     for (PsResult& r : ShellSession->TakeResults()) ...      // once a frame
//     ShellSession.reset();                                    // "exit", 50 ms, then killed
//
// The table ("MM" memory modules, "DD" drives, "SI" system summary, "SPIN" a five
// second busy loop) prints the JSON documents the PreBench shows. Failures come back
// as results with a short code and isError set ("nru" the shell was not running,
// "wri" the script could not be written, "tim" no marker within the time-out, "pee"
// waiting for output failed, "exi" the shell ended, "rea" a read failed, "ovr" more
// than 1 MiB). After "tim", "exi" or "nru" the worker ends: the shell may still
// write the late output of the timed-out script, which must never be read as the
// next script's result, so the owner ends the session (ReportPsFatal).
//
// Threads: the queue and the current command are guarded by one mutex, the results
// by another; the two are never held together, and neither is held while the pipes
// are used.
#pragma once

#include "Platform/Process.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

inline constexpr std::string_view PsEndMarker = "<YXH_QJDPII_EGXS_2x4411Y5EA>";
inline constexpr std::size_t PsOutputLimit = 1048576;
inline constexpr std::uint32_t PsTimeoutMs = 10000;

enum PsScriptId : std::int64_t
{
    ScriptMemoryModules = 0, // "MM"
    ScriptDrives = 1,        // "DD"
    ScriptSystem = 2,        // "SI"
    ScriptSpin = 3,          // "SPIN"
};

struct PsScript
{
    std::string_view name;
    std::string_view text;
};
// Our Linux table, in id order.
std::span<const PsScript> PsScripts();
// The row's name; "" for an id outside the table.
std::string_view ScriptName(std::int64_t id);

struct PsCommand
{
    std::int64_t id = 0;
    std::uint32_t timeoutMs = 0; // 0: no time-out
};

struct PsResult
{
    std::int64_t id = 0;
    std::string text;
    bool isError = false;
};

// Gathers one script's output up to the marker. Feed returns the finished text
// (the marker and everything after it dropped, trailing blanks removed), "ovr" as an
// error once more than the limit arrived, or nothing while the marker is still to come.
class MarkerReader
{
public:
    explicit MarkerReader(std::size_t limit = PsOutputLimit) : m_limit(limit) {}
    std::optional<PsResult> Feed(std::string_view bytes);
    void Reset() { m_text.clear(); }

private:
    std::size_t m_limit;
    std::string m_text;
};

// Removes trailing blanks, tabs, line feeds and carriage returns.
std::string TrimRight(std::string text);

struct PsSessionOptions
{
    std::string program = "/bin/sh";
    std::vector<std::string> arguments = {"sh", "-s"};
    // The table the ids index; the built-in one when empty (tests bring their own).
    std::vector<PsScript> scripts;
    std::size_t outputLimit = PsOutputLimit;
};

class PowerShellSession
{
public:
    explicit PowerShellSession(PsSessionOptions options = {});
    ~PowerShellSession();
    PowerShellSession(const PowerShellSession&) = delete;
    PowerShellSession& operator=(const PowerShellSession&) = delete;

    // Queues a script unless it runs or waits already. False when it was not queued.
    bool Submit(std::int64_t id, std::uint32_t timeoutMs = PsTimeoutMs);
    bool IsPending(std::int64_t id);
    std::vector<PsResult> TakeResults();
    void PushResult(std::int64_t id, std::string text, bool isError);

    // The shell's process id (tests end it from outside).
    int ShellId() const { return static_cast<int>(m_shell.Id()); }

private:
    void Worker();
    std::optional<PsResult> RunCommand(const PsCommand& command, std::vector<char>& buffer);
    bool ShellRunning();
    void Stop();

    PsSessionOptions m_options;
    Platform::ChildProcess m_shell;
    bool m_shellEnded = false; // worker only, then the destructor after the join
    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::deque<PsCommand> m_queue;
    std::atomic<bool> m_stopping{false};
    std::thread m_worker;
    std::int64_t m_currentId = -1;
    bool m_busy = false;
    std::mutex m_resultsMutex;
    std::vector<PsResult> m_results;
};

// The one session of the PreBench.
extern std::unique_ptr<PowerShellSession> ShellSession;

// Queues `id` with the 10 s time-out; nothing without a session.
void SubmitScript(std::int64_t id);
// Trail "EPS_F_{}", log "D: Ps fatal {}", the session ended.
void ReportPsFatal(const std::string& text);
// Trail "EPS_S_{}_{}", log "D: Ps {} softerr: {}"; the session stays.
void ReportPsSoftError(std::string_view name, const std::string& message);
// A script's own error object {"ps_script_err_alpha": ...}: reported, the document
// emptied, true. Anything else: false, unchanged.
bool CheckScriptError(nlohmann::ordered_json& document, std::string_view name);
