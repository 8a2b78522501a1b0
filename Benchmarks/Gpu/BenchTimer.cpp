#include "Benchmarks/Gpu/BenchTimer.h"

#include "Core/ReplaceFile.h"

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <locale>
#include <sstream>

BenchTimer::BenchTimer(std::string name, BenchTimerHooks hooks, float durationSeconds)
    : m_name(std::move(name)), m_duration(durationSeconds), m_hooks(std::move(hooks))
{
}

void BenchTimer::Debug(const std::string& text) const
{
    if (m_hooks.debugOutput) m_hooks.debugOutput(text);
}

bool BenchTimer::Tick()
{
    bool over = false;
    if (m_checkCommandLine && m_hooks.commandLine.find("forcehal") == std::string::npos)
    {
        m_checkCommandLine = false;
        m_aborted = true;
        Debug("invalid commandline aborting");
        over = true;
    }
    const std::uint32_t now = m_hooks.milliseconds();
    if (!m_started)
    {
        m_started = true;
        m_start = m_lastSample = now;
    }
    // Unsigned differences stay right across a wrap of the counter.
    if (static_cast<float>(now - m_start) > m_duration * 1000.0f) over = true;
    if (now - m_lastSample > 333)
    {
        m_sampleLog += fmt::format("{:.1f} ", m_hooks.framesPerSecond());
        Debug(m_sampleLog + "\n");
        m_lastSample = now;
    }
    return over;
}

std::string FormatStreamFloat(float value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

int BenchTimer::WriteResult(float framesPerSecond, const std::string& frameStats,
                            const std::string& deviceStats)
{
    if (m_aborted) return 1;
    const std::filesystem::path path = m_hooks.folder / (m_name + ".dat");
    // The texts went through a 500-unit buffer: at most 499 bytes each.
    const std::string line2 = frameStats.substr(0, 499), line3 = deviceStats.substr(0, 499);
    // Lines end in CR LF, as the text-mode stream of the design wrote them.
    const std::string text =
        FormatStreamFloat(framesPerSecond) + "\r\n" + line2 + "\r\n" + line3 + "\r\n" + m_sampleLog + "\r\n";
    // MOXEN.dat.tmp has a fixed name: created exclusively, never through a link.
    std::string error;
    if (!WriteFileReplacing(path, text, error)) return 1;
    // Said only once the result is there to read.
    Debug(fmt::format("{} Completed Successfully {:.1f} fps\n", m_name, framesPerSecond));
    return 0;
}
