// A connection's standing (Connections.h says who gives way by it): the rate at which
// its peer has moved bytes over the latest StandingWindowSeconds of the time the
// service has waited on it.
//
//     Standing standing;
//     standing.WaitBegins(t0);            // a read or write on the socket begins
//     standing.WaitEnds(t1);              // ... and ends
//     standing.Moved(t1, 1400);           // with bytes from the peer
//     double rate = standing.At(now, roundTrip);
//
// Waited: the time during which a read or write was under way, as told (the service's
// own work on the connection does not count). A move counts its bytes over the time
// waited since the peer's move before it (since the accept for the first), at most at
// full speed: a burst is worth no more than full speed over the time it took to come,
// so what arrives all at once (a hello that was there at the accept, a head sent in
// one piece after the handshake, a reply's first window taken by the peer's system)
// is worth next to nothing, and what keeps coming is worth its rate. Bytes that
// answer a move (the service's handshake, once the peer's answer to it has come) join
// that move and count over its time.
//
// At a time, the rate is taken over the window that ends at the peer's latest move or
// one round trip ago, whichever is later (the service cannot hold against a peer the
// round trip its next bytes need to come), and begins StandingWindowSeconds before (at
// the accept, when it is younger), and over LeastSpanSeconds at least (what a
// connection moves in its first moments is no rate yet: a first byte read some
// microseconds after the accept would otherwise stand at full speed). A peer that stops
// falls towards 0 from one round trip after its latest move and is at 0 one window
// later, whatever it moved before: from then on it has stalled (StalledFor), until it
// moves again.
//
// Times are seconds on a steady clock, from any origin at or before the first call.
// Not thread-safe: its connection guards it.
#pragma once

#include <array>
#include <cstdint>

// The standing from which on a connection may not be asked to go for a place (when it
// holds it over at least a round trip), and the most any move counts at.
inline constexpr double FullSpeedBytesPerSecond = 16384.0;
// The window of waited time a standing is the rate over.
inline constexpr double StandingWindowSeconds = 1.0;
// The least round trip a peer is given to answer what the service sent it, and what
// it is given beyond its measured round trip (ConnectionRank.h): a frame of a client
// that polls its network once a frame and a loaded machine's delays, more than a
// loopback or local network round trip measures.
inline constexpr double RoundTripFloorSeconds = 0.1;
// The most: a peer that holds back its acknowledgements (or is that far away) gets no
// more time to answer than this; a client behind a satellite link (0.6-0.7 s) gets its
// round trip and the floor. What a longer round trip buys a peer counts only among the
// connections of its own address (Places.h) and in the memory room's ranking.
inline constexpr double RoundTripMostSeconds = 0.8;
// The shortest span a rate is taken over.
inline constexpr double LeastSpanSeconds = 0.01;

class Standing
{
public:
    void WaitBegins(double now);
    void WaitEnds(double now);
    // The time waited on the peer until `now`.
    double Waited(double now) const;

    // The peer has moved `bytes`, seen at `now`.
    void Moved(double now, double bytes);
    // `bytes` answered by the peer's latest move: they count over that move's time.
    void JoinLatest(double bytes);

    // The rate at `now` when a round trip takes `roundTrip` seconds.
    double At(double now, double roundTrip) const;
    // At full speed, measured over at least one round trip.
    bool AtFullSpeed(double now, double roundTrip) const;
    // Whether its peer has moved anything yet.
    bool AnyMove() const { return m_latestBytes > 0; }
    // How long it has stood at 0 at `now`: the time waited since its peer's latest move
    // (since the accept, when it has moved nothing) beyond a round trip and a window; 0
    // or below while it has not stalled.
    double StalledFor(double now, double roundTrip) const
    {
        return Waited(now) - m_latest - roundTrip - StandingWindowSeconds;
    }

private:
    // Credits over (from, to] at `rate` (bytes a second) into the slots.
    void Spread(double from, double to, double rate);
    // The end of the window at `now`.
    double WindowEnd(double now, double roundTrip) const;

    static constexpr int Slots = 32;
    static constexpr double SlotSeconds = StandingWindowSeconds / Slots;
    // The bytes counted in each slot of waited time (slot n: [n, n + 1) * SlotSeconds),
    // a ring over the window and the slots either end of it.
    struct Slot
    {
        std::int64_t index = -1;
        double bytes = 0;
    };
    std::array<Slot, Slots + 2> m_slots{};

    double m_waited = 0;      // before the wait under way
    double m_since = -1;      // when the wait under way began; below 0: none
    double m_latest = 0;      // waited, at the latest move
    double m_latestFrom = 0;  // waited, at the move before it
    double m_latestBytes = 0; // the latest move's bytes (with those that joined it)
    double m_latestRate = 0;  // and the rate they count at
};
