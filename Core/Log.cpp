/*
 * Stamps messages with the time since start and writes them to one file through TextModeFile,
 * which translates the line breaks. LogLastLine and LogMessage share the stamp format and LogFile,
 * and only the latter forwards errors.
 */
#include "Core/Log.h"

#include "Core/Clock.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

const std::int64_t ProgramStartTime = SteadyNanoseconds();
// Constant initialisation lets other files' static initialisers log before this file's own have
// run.
constinit TextModeFile LogFile;
constinit LogErrorCallbackFn LogErrorCallback = nullptr;

TextModeFile::~TextModeFile()
{
    close();
}

bool TextModeFile::open(const std::filesystem::path& path)
{
    close();
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_failed = m_fd < 0;
    return m_fd >= 0;
}

void TextModeFile::close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// "a\nb" goes out as "a\r\nb"; text that already has "\r\n" would get a second carriage return.
void TextModeFile::Write(std::string_view text)
{
    if (m_fd < 0)
    {
        m_failed = true;
        return;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text)
    {
        if (c == '\n') out += '\r';
        out += c;
    }
    std::size_t done = 0;
    // write may take only part of the text or be interrupted by a signal, so the loop goes on from
    // the first unwritten byte.
    while (done < out.size())
    {
        const ssize_t n = ::write(m_fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            m_failed = true;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool OpenLogFile(const std::filesystem::path& path)
{
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    return LogFile.open(path);
}

std::string FormatLogLine(float seconds, std::string_view message)
{
    return fmt::format("{:>7.3f} {}", seconds, message);
}

void LogLastLine(std::string_view message)
{
    if (!LogFile.is_open()) return;
    const float seconds = static_cast<float>(SteadyNanoseconds() - ProgramStartTime) / 1e9f;
    LogFile.Write(FormatLogLine(seconds, message) + "\n");
}

void LogMessage(std::string_view message)
{
    if (!LogFile.is_open()) return;
    const float seconds = static_cast<float>(SteadyNanoseconds() - ProgramStartTime) / 1e9f;
    std::string line = FormatLogLine(seconds, message);
    line += '\n';
    LogFile.Write(line);

    // The line is in the file before the callback runs. A callback that logs an "E:" message
    // itself would be called again without end.
    if (LogErrorCallback != nullptr && message.size() >= 2 && message[0] == 'E' && message[1] == ':')
    {
        std::string forwarded = "Error:";
        forwarded.append(message.substr(2));
        LogErrorCallback(forwarded);
    }
}
