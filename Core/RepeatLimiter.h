// Keeps a flood of alike log lines down to a few a second. A peer can make a program
// log one line per datagram or request it sends (a forged login, a bad tag); the
// limiter lets the first few lines of each kind through per window and counts the
// rest, which it then reports as one summary line.
//
//     RepeatLimiter limiter;                                  // 3 lines a second per kind
//     const auto verdict = limiter.Offer("hmac check failed", now);
//     if (!verdict.summary.empty()) Write(verdict.summary);   // the last window's count
//     if (verdict.write) Write(line);
//     for (const std::string& s : limiter.Due(now)) Write(s); // from a timer or a tick
//     for (const std::string& s : limiter.Drain()) Write(s);  // at the end
//
// A kind is a fixed text naming the line (never text a peer chose), so the kinds
// stay few. Time is the caller's, in seconds on any clock that does not go back (a
// reading earlier than a window's start starts a new window). A summary reads
//     W: 51592 more "hmac check failed" lines not logged in 12.0 s
//
// Pure logic: no clock, no output, no lock. A caller on several threads guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class RepeatLimiter
{
public:
    explicit RepeatLimiter(std::size_t linesPerWindow = 3, double windowSeconds = 1.0);

    struct Verdict
    {
        // Write the offered line.
        bool write = false;
        // The count of the kind's previous window, to be written before the line;
        // empty when nothing was held back.
        std::string summary;
    };
    Verdict Offer(std::string_view kind, double now);

    // Summaries of the windows that have ended by `now` with lines held back.
    std::vector<std::string> Due(double now);
    // When the earliest window holding lines back ends; nothing when none does.
    std::optional<double> NextDue() const;
    // Summaries of everything held back, whatever the time.
    std::vector<std::string> Drain();

    // The summary line of `count` lines of `kind` held back over `seconds`.
    static std::string Summary(std::string_view kind, std::uint64_t count, double seconds);

private:
    struct Window
    {
        double start = 0.0;
        std::size_t written = 0;
        std::uint64_t held = 0;
        double lastHeld = 0.0;
    };
    std::string Close(const std::string& kind, Window& window);

    std::size_t m_linesPerWindow;
    double m_windowSeconds;
    std::map<std::string, Window, std::less<>> m_windows;
};
