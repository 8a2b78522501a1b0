/*
 * Runs shell scripts one at a time in a long-lived child process, away from the caller's thread.
 * Submit queues an id; Worker takes it and lets RunCommand write the script plus a command that
 * prints the end marker, then read through MarkerReader until that marker appears. The text or an
 * error code waits in m_results until TakeResults collects it. While the worker lives it alone
 * uses the pipes, so Stop joins it before it talks to the shell.
 */
#include "Flow/PowerShellSession.h"

#include "Core/EventTrail.h"
#include "Core/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <stdexcept>

std::unique_ptr<PowerShellSession> ShellSession;

std::string TrimRight(std::string text)
{
    const auto end = text.find_last_not_of(" \t\n\r");
    // Text of nothing but blanks finds no last character and is erased from 0, which leaves it
    // empty.
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::optional<PsResult> MarkerReader::Feed(std::string_view bytes)
{
    // Checked before appending, so the held text never grows past the limit; reaching it exactly
    // is still allowed.
    if (m_text.size() + bytes.size() > m_limit) return PsResult{0, "ovr", true};
    // The marker may straddle two reads: search only where a new match can begin.
    const std::size_t from = m_text.size() >= PsEndMarker.size() ? m_text.size() - PsEndMarker.size() + 1 : 0;
    m_text.append(bytes);
    const std::size_t at = m_text.find(PsEndMarker, from);
    if (at == std::string::npos) return std::nullopt;
    // The id stays 0 here because the reader does not know the command; RunCommand fills it in.
    PsResult result{0, TrimRight(m_text.substr(0, at)), false};
    m_text.clear();
    return result;
}

PowerShellSession::PowerShellSession(PsSessionOptions options) : m_options(std::move(options))
{
    if (m_options.scripts.empty()) m_options.scripts.assign(PsScripts().begin(), PsScripts().end());
    const Platform::StartResult started = m_shell.Start(m_options.program, m_options.arguments, {});
    if (started == Platform::StartResult::PipeFailed) throw std::runtime_error("cpi");
    if (started != Platform::StartResult::Started) throw std::runtime_error(fmt::format("cpr_{}", errno));
    try
    {
        // Started in the body, when every member exists: m_busy and m_results are declared after
        // m_worker, and the thread uses them.
        m_worker = std::thread([this] { Worker(); });
    }
    catch (...)
    {
        // The destructor does not run for a constructor that throws, so the shell just started has
        // to be ended here.
        m_shell.Kill();
        m_shell.WaitForExit(std::chrono::milliseconds(50));
        throw;
    }
}

PowerShellSession::~PowerShellSession()
{
    Stop();
}

void PowerShellSession::Stop()
{
    // Only the first call does the work; the flag also ends the worker's wait and RunCommand's
    // read loop.
    if (m_stopping.exchange(true)) return;
    try
    {
        {
            // Taking the lock for a moment closes a gap: a worker that tested the condition before
            // the flag was set is surely waiting once the lock is free, so the notification cannot
            // be lost.
            std::lock_guard lock(m_queueMutex);
        }
        m_wake.notify_one();
        if (m_worker.joinable()) m_worker.join();
        // A shell still busy with a script reads "exit" only after it, so it may miss the 50 ms
        // and be killed.
        if (ShellRunning()) m_shell.WriteInput("\nexit\n");
        if (ShellRunning() && !m_shell.WaitForExit(std::chrono::milliseconds(50)))
        {
            m_shell.Kill();
            m_shell.WaitForExit(std::chrono::milliseconds(1000));
        }
        m_shellEnded = true;
        LogLine("D: Ps exit");
    }
    catch (const std::exception& e)
    {
        LogLine("E: Ps exit {}", e.what());
    }
    m_shell.ReapInBackground();
}

bool PowerShellSession::ShellRunning()
{
    // The child is reaped by the first call that sees its end: remember it.
    if (m_shellEnded || m_shell.Id() <= 0) return false;
    if (m_shell.WaitForExit(std::chrono::milliseconds(0))) m_shellEnded = true;
    return !m_shellEnded;
}

bool PowerShellSession::Submit(std::int64_t id, std::uint32_t timeoutMs)
{
    {
        std::lock_guard lock(m_queueMutex);
        // An id counts as a duplicate whether it is running or waiting; the time-out of the
        // refused call is dropped with it.
        if (m_busy && m_currentId == id) return false;
        if (std::any_of(m_queue.begin(), m_queue.end(), [id](const PsCommand& c) { return c.id == id; }))
            return false;
        m_queue.push_back({id, timeoutMs});
    }
    m_wake.notify_one();
    return true;
}

bool PowerShellSession::IsPending(std::int64_t id)
{
    if (m_stopping) return false;
    std::lock_guard lock(m_queueMutex);
    if (m_busy && m_currentId == id) return true;
    return std::any_of(m_queue.begin(), m_queue.end(), [id](const PsCommand& c) { return c.id == id; });
}

std::vector<PsResult> PowerShellSession::TakeResults()
{
    std::vector<PsResult> taken;
    std::lock_guard lock(m_resultsMutex);
    taken.swap(m_results);
    return taken;
}

void PowerShellSession::PushResult(std::int64_t id, std::string text, bool isError)
{
    std::lock_guard lock(m_resultsMutex);
    m_results.push_back({id, std::move(text), isError});
}

void PowerShellSession::Worker()
{
    std::vector<char> buffer(4096);
    for (;;)
    {
        PsCommand command;
        {
            std::unique_lock lock(m_queueMutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Tested before the queue is touched, so commands still waiting at the stop are
            // dropped without a result.
            if (m_stopping) return;
            command = m_queue.front();
            m_queue.pop_front();
            // The id moves from the queue to m_currentId under one lock, so Submit and IsPending
            // always find it in one of the two places.
            m_currentId = command.id;
            m_busy = true;
        }
        const std::optional<PsResult> result = RunCommand(command, buffer);
        // A time-out or a dead shell leaves the pipes in an unknown state: late output
        // of this script must not become the next one's result, so the worker ends.
        const bool fatal = result && result->isError &&
                           (result->text == "nru" || result->text == "tim" || result->text == "exi" ||
                            result->text == "pee" || result->text == "rea" || result->text == "EOF" ||
                            result->text == "ovr");
        // Stored before m_busy is cleared: once IsPending no longer reports the id as running, its
        // result can already be taken. The isError test above keeps a script that merely prints
        // "tim" from ending the worker.
        if (result) PushResult(command.id, result->text, result->isError);
        {
            std::lock_guard lock(m_queueMutex);
            m_busy = false;
        }
        if (fatal) return;
    }
}

std::optional<PsResult> PowerShellSession::RunCommand(const PsCommand& command, std::vector<char>& buffer)
{
    const auto fail = [&command](const char* code) { return PsResult{command.id, code, true}; };
    if (!ShellRunning()) return fail("nru");
    // Nothing has been written for an unknown id, and "wri" is not among the fatal codes, so the
    // worker goes on with the next command.
    if (command.id < 0 || command.id >= static_cast<std::int64_t>(m_options.scripts.size()))
        return fail("wri");
    const PsScript& script = m_options.scripts[static_cast<std::size_t>(command.id)];
    // The shell works through its input in order, so the marker follows the script's own output.
    // The single quotes keep the shell from reading the marker's < and > as redirections.
    const std::string text = fmt::format("{}\nprintf '%s\\n' '{}'\n", script.text, PsEndMarker);
    if (!m_shell.WriteInput(text)) return fail("wri");

    MarkerReader reader(m_options.outputLimit);
    const auto start = std::chrono::steady_clock::now();
    while (!m_stopping)
    {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Tested every round, even while output arrives, so the time-out limits the script's whole
        // run and not just its silence.
        if (command.timeoutMs != 0 && elapsed.count() > static_cast<long long>(command.timeoutMs))
            return fail("tim");
        // The short wait lets the loop notice a stop or a time-out soon, even when the script
        // prints nothing.
        const int ready = m_shell.WaitForOutput(std::chrono::milliseconds(10));
        if (ready < 0) return fail("pee");
        if (ready == 0) continue;
        const long got = m_shell.ReadOutput(buffer.data(), buffer.size() - 1);
        if (got < 0) return fail("rea");
        // The session holds no write end of the output: its end means the shell ended.
        if (got == 0)
        {
            // The pipe reports its end a moment before the shell can be reaped.
            if (!m_shellEnded && m_shell.WaitForExit(std::chrono::milliseconds(200))) m_shellEnded = true;
            // "EOF" means that the output was closed but the shell had not ended within the 200
            // ms.
            return fail(m_shellEnded ? "exi" : "EOF");
        }
        if (std::optional<PsResult> done = reader.Feed({buffer.data(), static_cast<std::size_t>(got)}))
        {
            done->id = command.id;
            return done;
        }
    }
    // Reached only when the session is stopping; the worker then stores no result.
    return std::nullopt;
}

void SubmitScript(std::int64_t id)
{
    if (!ShellSession) return;
    try
    {
        ShellSession->Submit(id);
    }
    catch (const std::exception& e)
    {
        ReportPsFatal(fmt::format("{}_Submit_{}", ScriptName(id), e.what()));
    }
}

void ReportPsFatal(const std::string& text)
{
    EventTrail::Add(fmt::format("EPS_F_{}", text));
    LogLine("D: Ps fatal {}", text);
    // Runs the destructor, which joins the worker, so this must not be called from the worker
    // thread. The caller may wait for the shell's end, over a second if it has to be killed.
    ShellSession.reset();
}

void ReportPsSoftError(std::string_view name, const std::string& message)
{
    EventTrail::Add(fmt::format("EPS_S_{}_{}", name, message));
    LogLine("D: Ps {} softerr: {}", name, message);
}

bool CheckScriptError(nlohmann::ordered_json& document, std::string_view name)
{
    // The key is tested first because operator[] on a document that is not const would insert it.
    if (!document.is_object() || !document.contains("ps_script_err_alpha")) return false;
    const nlohmann::ordered_json& value = document["ps_script_err_alpha"];
    // A value that is no string is reported as JSON text, 5 as "5". The reference points into the
    // document, so the report comes before the clear.
    ReportPsSoftError(name, value.is_string() ? value.get<std::string>() : value.dump());
    document.clear();
    return true;
}
