/*
 * Builds the event text piece by piece and hands it over as one wrapped record. Each event is
 * timed from the one before, while a take is timed from the previous take, so the two clocks are
 * kept apart and both restart when the text is taken.
 */
#include "Core/EventTrail.h"

#include "Core/Clock.h"

#include <cmath>
#include <fmt/format.h>
#include <stdexcept>

namespace
{
constexpr std::size_t MaxTakenLength = 3000;
}

EventTrailRecord::EventTrailRecord(Clock clock)
    : m_clock(std::move(clock)), m_lastEventTime(m_clock()), m_startTime(m_lastEventTime)
{
}

float EventTrailRecord::WholeSecondsSince(std::int64_t earlier, std::int64_t now) const
{
    // Single precision on purpose: the trail has always counted this way, and
    // std::round sends halves away from zero.
    return std::round(static_cast<float>(now - earlier) / 1e9f);
}

void EventTrailRecord::Add(std::string_view code)
{
    // The heading is written with the first event, so an empty text means that nothing has
    // happened; Take relies on that.
    if (m_text.empty()) m_text = fmt::format("Log_{}", m_takeCount);
    const std::int64_t now = m_clock();
    const float seconds = WholeSecondsSince(m_lastEventTime, now);
    m_lastEventTime = now;
    m_text += fmt::format(":{},{}", seconds, code);
    ++m_eventCount;
}

std::string EventTrailRecord::Take()
{
    if (m_text.empty()) return {};
    Add("R");
    // Add counted the closing "R", which must not show in the total.
    --m_eventCount;

    const std::int64_t now = m_clock();
    const float total = WholeSecondsSince(m_startTime, now);
    ++m_takeCount;
    const char group = m_group == 0 ? 'U' : (m_group < 0 ? 'A' : 'B');
    std::string result = fmt::format("CEV{{{}s{}e{}", total, m_eventCount, group);
    result += m_text;
    result += '}';

    m_text.clear();
    m_eventCount = 0;
    m_lastEventTime = now;
    m_startTime = now;

    if (result.size() > MaxTakenLength)
    {
        // The cut also drops the closing brace, and the result is 3006 characters long.
        result.resize(MaxTakenLength);
        result += "_TRUNC";
    }
    return result;
}

void EventTrailRecord::SetGroupFromToken(std::vector<std::uint8_t> token)
{
    if (token.empty()) throw std::out_of_range("invalid vector subscript");
    m_group = (token[0] & 0x80) != 0 ? 1 : -1;
}

EventTrailRecord& EventTrail::Record()
{
    // StartTrail below makes the first use happen during static initialisation,
    // so the first event counts from program start.
    static EventTrailRecord record(SteadyNanoseconds);
    return record;
}

namespace
{
[[maybe_unused]] const EventTrailRecord& StartTrail = EventTrail::Record();
} // namespace
