// The turns of page views waiting for a page thread or on one (their page is to be
// made, or another view is making it): at most `most` in all, and of those one address
// a quarter, never fewer than LeastPlacesPerAddress (8; all of them, when there are
// fewer), so that one address's views cannot take every turn. An address is counted at
// each of its prefixes (PeerAddress.h: of IPv6 its /48, /56 and /64), each held to that
// part: one customer's prefix takes no more turns for using many /64s. With the
// service's 4 page threads (MaxPagesPerThread each: 16 turns), that is 8 of the 16, a
// half: two addresses can take every turn; a quarter only from 32 turns (8 page threads)
// on. A view that gets no turn is refused at once (Connections.h); views of kept pages
// take none.
//
//     PageTurns turns(MaxPagesPerThread * pageThreads);
//     if (!turns.Take(address)) ... refuse with 503;
//     ... the view is answered on a page thread, then
//     turns.Give(address);
//
// Thread-safe.
#pragma once

#include "StandIns/WebService/PeerAddress.h"

#include <mutex>
#include <unordered_map>

class PageTurns
{
public:
    explicit PageTurns(int most) : m_most(most) {}

    // A turn for a view from `address`; false when none is left for it.
    bool Take(const AddressKey& address);
    // The turn of a view from `address` that was answered.
    void Give(const AddressKey& address);
    // Turns taken now.
    int Taken() const;
    // What one address may take.
    int PerAddress() const;

private:
    const int m_most;
    mutable std::mutex m_mutex;
    int m_taken = 0;
    // The turns each prefix of each level holds (an IPv4 address: the same at every level).
    std::unordered_map<AddressKey, int, AddressKeyHash> m_byPrefix[AddressLevels];
};
