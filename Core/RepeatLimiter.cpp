/*
 * Limits log lines separately for each kind, using windows that start with a line of that kind
 * rather than at fixed clock ticks. Offer opens or restarts the window and decides the line's
 * fate; Due and Drain collect the counts of kinds that have gone quiet. All three report through
 * Close, which zeroes the count, so a held line is never reported twice. They share m_windows, and
 * the caller passes in the time.
 */
#include "Core/RepeatLimiter.h"

#include <fmt/format.h>

RepeatLimiter::RepeatLimiter(std::size_t linesPerWindow, double windowSeconds)
    : m_linesPerWindow(linesPerWindow), m_windowSeconds(windowSeconds)
{
}

std::string RepeatLimiter::Summary(std::string_view kind, std::uint64_t count, double seconds)
{
    return fmt::format("W: {} more \"{}\" lines not logged in {:.1f} s", count, kind, seconds);
}

std::string RepeatLimiter::Close(const std::string& kind, Window& window)
{
    // An empty string means nothing was held; the callers test for that instead of writing a "0
    // more" line.
    if (window.held == 0) return {};
    // The span runs to the last held line, not to the window's end. With 3 lines per 1 s window
    // and offers at 0.0, 0.1, 0.2, 0.3 and 0.9, two are held and the summary says 0.9 s.
    std::string line = Summary(kind, window.held, window.lastHeld - window.start);
    window.held = 0;
    return line;
}

RepeatLimiter::Verdict RepeatLimiter::Offer(std::string_view kind, double now)
{
    auto it = m_windows.find(kind);
    if (it == m_windows.end()) it = m_windows.emplace(std::string(kind), Window{now, 0, 0, now}).first;
    Window& window = it->second;
    Verdict verdict;
    // A clock reading before the window's start cannot be placed in it: start afresh.
    if (now >= window.start + m_windowSeconds || now < window.start)
    {
        verdict.summary = Close(it->first, window);
        window = Window{now, 0, 0, now};
    }
    if (window.written < m_linesPerWindow)
    {
        ++window.written;
        verdict.write = true;
    }
    else
    {
        ++window.held;
        window.lastHeld = now;
    }
    return verdict;
}

std::vector<std::string> RepeatLimiter::Due(double now)
{
    std::vector<std::string> lines;
    for (auto it = m_windows.begin(); it != m_windows.end();)
    {
        Window& window = it->second;
        // The exact opposite of Offer's restart test, so both agree that a window is over at start
        // + m_windowSeconds itself.
        if (now < window.start + m_windowSeconds && now >= window.start)
        {
            ++it;
            continue;
        }
        if (std::string line = Close(it->first, window); !line.empty()) lines.push_back(std::move(line));
        // An ended window that held nothing back is forgotten: the next line of its
        // kind opens a new one anyway.
        it = m_windows.erase(it);
    }
    return lines;
}

std::optional<double> RepeatLimiter::NextDue() const
{
    std::optional<double> next;
    // Windows that hold nothing back are passed over, since waking up for them would yield no
    // summary.
    for (const auto& [kind, window] : m_windows)
        if (window.held > 0 && (!next || window.start + m_windowSeconds < *next)) next = window.start + m_windowSeconds;
    return next;
}

std::vector<std::string> RepeatLimiter::Drain()
{
    std::vector<std::string> lines;
    for (auto& [kind, window] : m_windows)
        if (std::string line = Close(kind, window); !line.empty()) lines.push_back(std::move(line));
    m_windows.clear();
    return lines;
}
