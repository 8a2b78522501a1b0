// The event trail: a compact record of what the user and the program did, sent to
// the web service. Each event appends ":" + whole seconds since the previous event
// + "," + a short code to a text that starts "Log_<take count>":
//
//     EventTrail::Add("TLBen");
//     std::string text = EventTrail::Take();   // "CEV{12s3eULog_0:2,TLPre:...:5,R}"
//
// Take() closes the trail with the event "R" (not counted), wraps it as
// "CEV{" + seconds since the trail began + "s" + event count + "e" + group letter
// + trail + "}", cuts a result longer than 3000 characters to 3000 and appends
// "_TRUNC", and starts the next trail. With no event since the last take it returns
// the empty text and changes nothing. The group letter is "U" until a client token
// sets it ("A" or "B").
//
// EventTrail:: is the one process-wide trail, built at static initialisation on the
// steady clock. EventTrailRecord is the same record on a clock of the caller's
// choice, for tests. Main thread only: nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class EventTrailRecord
{
public:
    // Nanoseconds on a steady clock.
    using Clock = std::function<std::int64_t()>;

    // Takes the clock's current reading as the start of the first trail.
    explicit EventTrailRecord(Clock clock);

    void Add(std::string_view code);
    std::string Take();
    // Group B when the first byte has its highest bit set, else A. An empty token
    // throws std::out_of_range("invalid vector subscript").
    void SetGroupFromToken(std::vector<std::uint8_t> token);

    const std::string& Text() const { return m_text; }
    int EventCount() const { return m_eventCount; }
    int TakeCount() const { return m_takeCount; }
    // 0 not set, -1 group A, +1 group B.
    int Group() const { return m_group; }

private:
    float WholeSecondsSince(std::int64_t earlier, std::int64_t now) const;

    Clock m_clock;
    std::string m_text;
    int m_eventCount = 0;
    std::int64_t m_lastEventTime;
    std::int64_t m_startTime;
    int m_takeCount = 0;
    int m_group = 0;
};

namespace EventTrail
{
// The process-wide trail behind the functions below.
EventTrailRecord& Record();

inline void Add(std::string_view code)
{
    Record().Add(code);
}
inline std::string Take()
{
    return Record().Take();
}
inline void SetGroupFromToken(std::vector<std::uint8_t> token)
{
    Record().SetGroupFromToken(std::move(token));
}
// Events added since the last take.
inline int EventCount()
{
    return Record().EventCount();
}
} // namespace EventTrail
