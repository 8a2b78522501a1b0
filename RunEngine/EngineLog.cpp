#include "RunEngine/EngineLog.h"

#include "Core/Clock.h"
#include "Core/SafeText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>

namespace
{
std::function<std::uint32_t()> EngineClock = TimeGetTime;
std::ostream* Console = &std::cout;

void PutConsoleLine(std::string_view text)
{
    // The launcher reads the console through a pipe line by line: every line goes
    // out whole and at once, and a line break inside a text (a mount point, a
    // child's message) must not start a line of its own.
    *Console << LineSafe(text) << "\r\n" << std::flush;
}
} // namespace

std::ostringstream EngineLog;
std::mutex EngineLogMutex;
double EngineStartTime = static_cast<double>(TimeGetTime());

void SetEngineClock(std::function<std::uint32_t()> clock)
{
    EngineClock = std::move(clock);
}

std::uint32_t EngineNow()
{
    return EngineClock();
}

void SetEngineConsole(std::ostream& console)
{
    Console = &console;
}

void WriteEngineLog(std::string_view kind, int callSite, std::string_view message)
{
    // The log becomes JSON text and is read line by line: one valid line per entry.
    const std::string safe = LineSafe(message);
    std::lock_guard lock(EngineLogMutex);
    // The time is taken under the lock, so that the lines of several threads stand in
    // the order of their times.
    const double seconds = (static_cast<double>(EngineNow()) - EngineStartTime) / 1000.0;
    const double rounded = std::floor(seconds * 100.0 + 0.5) / 100.0;
    // The default floating format of the stream: six significant digits, no trailing zeros.
    EngineLog << kind << ' ' << std::left << std::setw(5) << callSite << ' ' << std::setw(4) << rounded << ' '
              << safe << '\n';
    if (kind == "B") PutConsoleLine(safe);
}

void WriteConsoleLine(std::string_view text)
{
    std::lock_guard lock(EngineLogMutex);
    PutConsoleLine(text);
}

void WriteConsoleLineUnlocked(std::string_view text)
{
    PutConsoleLine(text);
}

std::string CopyEngineLog()
{
    std::lock_guard lock(EngineLogMutex);
    return EngineLog.str();
}

void ResetEngineLog()
{
    const double now = static_cast<double>(EngineNow());
    std::lock_guard lock(EngineLogMutex);
    EngineLog.str("");
    EngineLog.clear();
    EngineStartTime = now;
}

void ExitHoldingEngineLog(int exitCode)
{
    // Never unlocked: a job thread that wants to write after this waits until the
    // process is gone, instead of leaving half a line.
    EngineLogMutex.lock();
    Console->flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(exitCode);
}
