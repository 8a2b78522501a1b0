// Tarvoset's log: one file, one line per message, each stamped with the seconds
// since the process started:
//
//     LogLine("D: Quit post {}ms", 120);   // "  12.500 D: Quit post 120ms\r\n"
//
// The first characters of a message give its level by convention ("E: ", "W: ",
// "I: ", "D: ", "C: "). Messages beginning "E:" also go to LogErrorCallback with
// "E:" replaced by "Error:". While LogFile is closed every message is dropped
// unformatted. Lines end in CR LF; every line is written through at once, so the
// file is complete if the process dies.
//
// Main thread only: nothing here takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>

// A file written as the Windows text-mode stream wrote it: every "\n" goes out as
// "\r\n". Constant-initialised, so it may be used during static initialisation.
class TextModeFile
{
public:
    constexpr TextModeFile() = default;
    ~TextModeFile();
    TextModeFile(const TextModeFile&) = delete;
    TextModeFile& operator=(const TextModeFile&) = delete;

    // Creates or truncates the file. Returns false (and stays closed) on failure.
    bool open(const std::filesystem::path& path);
    void close();
    bool is_open() const { return m_fd >= 0; }
    bool good() const { return m_fd >= 0 && !m_failed; }
    void clear() { m_failed = false; }

    // Writes the text with line breaks translated; write errors set the failed
    // state and are otherwise ignored.
    void Write(std::string_view text);

private:
    int m_fd = -1;
    bool m_failed = false;
};

// Nanoseconds on the steady clock at static initialisation.
extern const std::int64_t ProgramStartTime;
extern TextModeFile LogFile;
using LogErrorCallbackFn = void (*)(const std::string& text);
extern LogErrorCallbackFn LogErrorCallback;

// Opens LogFile at `path`, creating its folder first. Returns false when the file
// cannot be opened; the log then stays off.
bool OpenLogFile(const std::filesystem::path& path);

// One log line: "{:>7.3f} {}" of the stamp in seconds and the message, without the
// line break.
std::string FormatLogLine(float seconds, std::string_view message);

// Writes one already formatted message (stamp, line, flush, error forwarding).
void LogMessage(std::string_view message);

// The last lines of a program that ends at once (Core/TarvosetMain.h): stamped and
// written like any line, without the error callback; safe from any thread.
void LogLastLine(std::string_view message);

template <typename... Args>
void LogLine(fmt::format_string<Args...> pattern, Args&&... args)
{
    if (!LogFile.is_open()) return;
    LogMessage(fmt::format(pattern, std::forward<Args>(args)...));
}
