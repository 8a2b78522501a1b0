// For the reliable queue's tests: a received header, and the numbers a queue misses.
#pragma once

#include "Network/ReliableQueue.h"

#include <cstdint>
#include <set>

inline QRXSeriC::MessageHeader Received(std::uint16_t seq, std::uint16_t lastOk = 0, std::uint8_t resend = 0)
{
    return {SCPing, 1, seq, resend, lastOk};
}

// The numbers the queue misses, read from its ranges.
inline std::set<std::uint16_t> MissingSet(const ReliableQueue& q)
{
    std::set<std::uint16_t> missing;
    for (auto [number, last] : q.MissingRanges())
    {
        for (; number != last; ++number)
            missing.insert(number);
        missing.insert(last);
    }
    return missing;
}
