#include "RunEngine/EngineLog.h"

#include "Core/Clock.h"

#include <cmath>
#include <iomanip>
#include <iostream>

namespace
{
std::function<std::uint32_t()> EngineClock = TimeGetTime;
std::ostream* Console = &std::cout;

void PutConsoleLine(std::string_view text)
{
    // The launcher reads the console through a pipe line by line: every line goes
    // out whole and at once.
    *Console << text << "\r\n" << std::flush;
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
    const double seconds = (static_cast<double>(EngineNow()) - EngineStartTime) / 1000.0;
    const double rounded = std::floor(seconds * 100.0 + 0.5) / 100.0;
    std::lock_guard lock(EngineLogMutex);
    // The default floating format of the stream: six significant digits, no trailing zeros.
    EngineLog << kind << ' ' << std::left << std::setw(5) << callSite << ' ' << std::setw(4) << rounded << ' '
              << message << '\n';
    if (kind == "B") PutConsoleLine(message);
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
