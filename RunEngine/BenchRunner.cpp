#include "RunEngine/BenchRunner.h"

#include "Core/BenchProtocol.h"
#include "Core/TextUtils.h"
#include "Platform/Process.h"
#include "RunEngine/EngineLog.h"

#include <cerrno>
#include <optional>
#include <vector>

namespace
{
// A child's output pipe reports its end a moment before the ended child can be
// reaped; waiting this long turns an ending child into its exit code, while a child
// that keeps running past its output is still only logged.
constexpr auto ExitGrace = std::chrono::milliseconds(1000);

constexpr std::size_t ReadBufferSize = 4096;

bool StartsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// A child that did not get its whole request cannot answer it: it is stopped and
// reaped, so that it neither runs beside the next measurement nor stays a zombie.
void AbandonChild(Platform::ChildProcess& child)
{
    child.Close();
    child.Kill();
    child.WaitForExit();
}

enum class LineAction
{
    Continue,
    Quit,
};

LineAction ActOnLine(const std::string& line, std::string& reply)
{
    using namespace BenchProtocol;
    const std::string_view message = std::string_view(line).substr(std::min<std::size_t>(3, line.size()));
    if (StartsWith(line, ConsolePrefix))
        WriteConsoleLine(message);
    else if (StartsWith(line, LogPrefix))
        WriteEngineLog("S", 96, message);
    else if (StartsWith(line, BothPrefix))
        WriteEngineLog("B", 100, message);
    else if (StartsWith(line, ReplyPrefix))
        reply = message;
    else if (StartsWith(line, QuitPrefix))
        return LineAction::Quit;
    else
        WriteEngineLog("S", 108, "ERROR UNKNOWN CLIENT MESSAGE TYPE: " + line);
    return LineAction::Continue;
}
} // namespace

std::string ReadBenchOutput(const BenchOutputSource& read)
{
    std::string reply(BenchProtocol::NoResultsReply);
    std::string carry;
    std::vector<char> buffer(ReadBufferSize);
    std::vector<std::string> lines;
    long got = 0;
    while ((got = read(buffer.data(), buffer.size())) > 0)
    {
        // Only the new bytes are searched for line feeds: the carry holds none.
        std::string_view block(buffer.data(), static_cast<std::size_t>(got));
        bool overlong = false;
        lines.clear();
        for (std::size_t end = block.find('\n'); end != std::string_view::npos; end = block.find('\n'))
        {
            carry.append(block.substr(0, end));
            block.remove_prefix(end + 1);
            if (carry.size() > BenchProtocol::MaxLineBytes)
            {
                overlong = true;
                break;
            }
            // The children end their lines in CR LF; the character before the line
            // feed is dropped whatever it is.
            if (!carry.empty()) carry.pop_back();
            lines.push_back(std::move(carry));
            carry.clear();
        }
        if (!overlong)
        {
            carry.append(block);
            overlong = carry.size() > BenchProtocol::MaxLineBytes;
        }

        for (const std::string& line : lines)
            if (ActOnLine(line, reply) == LineAction::Quit) return reply;
        if (overlong)
        {
            WriteEngineLog("B", 136,
                           "ERROR: malformed reply: a line longer than " +
                               std::to_string(BenchProtocol::MaxLineBytes) + " bytes");
            return std::string(BenchProtocol::MalformedReply);
        }
    }
    // A read of 0 bytes is the end of the output (the writer closed the pipe); only a
    // failing read is an error.
    if (got < 0) WriteEngineLog("B", 137, "ERROR: failed to read results: " + WindowsErrorText());
    return reply;
}

std::string RunBenchProcess(const std::filesystem::path& program, std::string_view request)
{
    std::string reply(BenchProtocol::LaunchFailedReply);
    const std::string command = program.filename().string();

    Platform::ChildProcess child;
    switch (child.Start(program, {command}, program.parent_path()))
    {
    case Platform::StartResult::Started:
        break;
    case Platform::StartResult::PipeFailed:
        WriteEngineLog("B", 158, "ERROR: CreatePipe failed: " + WindowsErrorText());
        return reply;
    case Platform::StartResult::SpawnFailed:
        WriteEngineLog("B", 175, "ERROR: CreateProcess failed: " + WindowsErrorText());
        return reply;
    }

    if (!child.WriteInput(request))
    {
        WriteEngineLog("B", 183, "ERROR: Dispatch command failed: " + WindowsErrorText());
        AbandonChild(child);
        return reply;
    }
    // Closing the input lets the child see the end of its request.
    if (!child.CloseInput())
    {
        WriteEngineLog("B", 191, "ERROR: Close pipe handle failed: " + WindowsErrorText());
        AbandonChild(child);
        return reply;
    }

    reply =
        ReadBenchOutput([&child](char* buffer, std::size_t size) { return child.ReadOutput(buffer, size); });

    const std::optional<int> exitCode = child.WaitForExit(ExitGrace);
    if (!exitCode)
    {
        WriteEngineLog("S", 203, "INFO: " + command + " Still running");
        // Not waited for, but not left a zombie either (also a child that sent "Q: ").
        child.ReapInBackground();
    }
    else if (*exitCode != 0)
    {
        const std::string error = WindowsErrorText();
        WriteEngineLog("S", 208,
                       "ERROR: " + command + " Abnormal child exit code: (" + std::to_string(*exitCode) +
                           ") Last error: " + error);
    }

    if (!child.Close())
        WriteEngineLog("S", 215,
                       "ERROR: " + command + " Failed to close non critical handles: " + WindowsErrorText());
    return reply;
}
