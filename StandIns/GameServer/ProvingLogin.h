// One login still proving that its address receives (its table and the proof's steps:
// ProvingLogins.h): what the proof needs, the bytes its address sent and was sent, and
// what the login sent meanwhile.
//
//     login.CameIn(bytes);                     // what may go to its address grows
//     if (login.MaySend(size, factor)) ...     // the answer, a probe
//     login.Take(header, body, now);           // its own datagram, short of its proof
//     probe.header = {SCPing, id, probe, login.Asks(), login.Acknowledged()};
//     login.ProbeWent(now);
//     channel.Open(login.loginTime, login.Taken(proof), now);   // once it is a player
//
// What it sent meanwhile: a login takes its pings and the spawns and despawns it asks for
// (ProvingSpawns of them: the client asks for one once answered) as they come, numbered
// within TakenWindow past the last it took without a gap (Take). Anything else it sent (a
// logout, a text) is not taken: what it acknowledges stops before it, and once it is a
// player it is asked for again and read. Each probe that goes acknowledges how far the
// login's numbers are taken without a gap, and asks for the first missing, as a player's
// datagrams do (the client sends the one asked for again once a frame, at most every
// ResendInterval, while the datagram that asks is the last it received): what the client
// was acknowledged then is its link's lag, which its own watchdog judges.
//
// Asked for in turn, so that a far, lossy link's losses are made good in parallel and not
// one a round trip: the probe goes again at once to ask for a number missing that the
// last probe did not ask for (or, once what it asked for came, to tell so); once it has
// asked for one in AskHoldProbes probes and for AskHoldSeconds (the client has sent it
// again some four times by then, unless all those probes were lost) and a later one is
// missing too, it asks for that, acknowledging the one before it, which is then passed
// over: the client answers no ask behind what it was acknowledged, so it is not asked for
// again, but is taken when it comes. What it asks for again waits AskAgainSeconds after
// the probe last went while fewer than AskHoldProbes probes asked for it, ProbeInterval
// once as many did. Nothing is asked for that is a single
// place behind its newest (probably overtaken), nor at or past one it sent and that was
// not taken (the client would never send that one again).
//
// One thread: the server's core.
#pragma once

#include "Network/GameMessages.h"

#include <array>
#include <bitset>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// How many probes the proof takes, one after the other.
inline constexpr int ProofProbes = 3;
// The probe goes again when the login acknowledges only what came before it this long
// after it, and asks again for what it asked for this long after.
inline constexpr double ProbeInterval = 0.25;
// How many of its numbers past the last it has taken without a gap a login notes while it
// proves itself (some two seconds of the client's datagrams), and how many of the spawns
// and despawns it asks for meanwhile it keeps.
inline constexpr std::size_t TakenWindow = 128;
inline constexpr std::size_t ProvingSpawns = 4;
// The third probe goes with this many datagrams of the login's after the one that passed
// the first (ProvingLogins.h: Probes).
inline constexpr std::uint16_t PipelineDatagrams = 2;
// How long, and in how many probes, a number is asked for before a later one missing is;
// its probes go AskAgainSeconds apart until as many went.
inline constexpr double AskHoldSeconds = 0.15;
inline constexpr int AskHoldProbes = 3;
inline constexpr double AskAgainSeconds = AskHoldSeconds / (AskHoldProbes - 1);

// A login still proving that its address receives. Its fields are written through its
// own functions and its table's.
struct ProvingLogin
{
    boost::asio::ip::udp::endpoint endpoint;
    // The keyed hash of its credential: its bucket, and with its endpoint how its copies
    // are known.
    std::uint64_t credential = 0;
    std::array<std::uint8_t, DatagramKeySize> key{};
    std::array<char, PlayerNameLimit + 1> name{};
    std::int32_t loginId = 0;
    double loginTime = 0.0;
    // When it is timed from: its login, or its answer (the first after it was held, or one
    // that went again).
    double since = 0.0;
    // When it was first told its id (its login, or its answer after it was held): of the
    // logins that hold their ids no longer, or give them by the rule by address, the one
    // told first gives its id first (ProvingLogins.h: Ids), however often its answer went
    // again.
    double toldAt = 0.0;
    // When the oldest probe not acknowledged yet was drawn, when the newest was, and when a
    // probe last went.
    double probeSince = 0.0;
    double lastDrawn = 0.0;
    double probeTime = 0.0;
    // The last round trip measured (0: none yet).
    double roundTrip = 0.0;
    // Its number in the table.
    std::uint32_t place = 0;
    // The probes' numbers, `drawn` of them so far; `passed` of them acknowledged (those set
    // in `acked`), the last of them `lastAcked` (the answer's number before any); the one
    // to go when a probe is owed.
    std::array<std::uint16_t, ProofProbes> probes{};
    std::uint8_t drawn = 0;
    std::uint8_t passed = 0;
    std::uint8_t acked = 0;
    std::uint8_t owedProbe = 0;
    std::uint16_t lastAcked = 0;
    // The number of the datagram of the login's that acknowledged the last probe passed.
    std::uint16_t passedWith = 0;
    std::uint8_t id = 0;
    bool used = false;
    // Its answer waits for a slot of its address; it is counted against its address's slots.
    bool held = false;
    bool counted = false;
    // Its own numbers taken (Take), which count as received once it is a player: 2 to
    // `through` all (1 is the login), and of the TakenWindow numbers after it those set in
    // `ahead` (bit i: through + 1 + i). `told`: what its probes acknowledge (2 to `told`
    // taken or passed over); `newest`: its newest number read; `untaken`: the first that
    // came and was not taken (0: none); `askedFor`: what the last probe asked for (0:
    // nothing), asked for since `askSince` in `asks` probes.
    std::uint16_t through = 1;
    std::uint16_t told = 1;
    std::uint16_t newest = 1;
    std::uint16_t untaken = 0;
    std::uint16_t askedFor = 0;
    double askSince = 0.0;
    std::uint8_t asks = 0;
    std::bitset<TakenWindow> ahead;
    // The spawns and despawns it asked for and that were taken, by their numbers.
    struct SpawnRequest
    {
        std::uint16_t number = 0;
        std::uint8_t shipType = 0;
        bool despawn = false;
    };
    std::array<SpawnRequest, ProvingSpawns> spawns{};
    std::uint8_t spawnCount = 0;
    // What waits for more bytes in from the address: the answer, then the probe.
    bool answerOwed = false;
    bool probeOwed = false;
    // Whether a datagram carrying its id came (the answer reached it), when the answer
    // last went, and how many times it went.
    bool heard = false;
    std::uint8_t answers = 0;
    double answerTime = 0.0;
    // The bytes from and to the address.
    std::uint32_t bytesIn = 0;
    std::uint32_t bytesOut = 0;
    // The ids its answer's list named, and how many players had come when it was made:
    // those of them that leave before its proof are told of once it is a player.
    std::bitset<256> named;
    std::uint64_t answerArrivals = 0;

    // `bytes` more came from its address (its own datagrams, a copy counted as often as it
    // came): what may be sent there before its proof grows by UnprovenReplyFactor times as
    // much (GameServerCore.h).
    void CameIn(std::uint64_t bytes);
    // Whether `bytes` more may go to its address now, `factor` times what came in at most;
    // and that they went.
    bool MaySend(std::size_t bytes, std::uint64_t factor) const;
    void Sent(std::size_t bytes) { bytesOut += static_cast<std::uint32_t>(bytes); }
    // A datagram with its id came at `now`: its answer reached it, and the time since its
    // answer last went is its first measure of its round trip.
    void Heard(double now)
    {
        if (!heard && roundTrip == 0.0 && answers > 0) roundTrip = now - answerTime;
        heard = true;
    }
    // Whether its datagram numbered `sequence` is its newest (past all it sent before),
    // noted so.
    bool NoteNewest(std::uint16_t sequence);
    // Takes its datagram (`body` without the tag) when it is a ping, or a whole spawn or
    // despawn while fewer than ProvingSpawns are kept (one of a ship type the server does
    // not know is taken and not kept, as a player's is ignored), numbered within
    // TakenWindow past `through`; anything else it sent is not taken. Then owes the probe
    // when it is to ask, or to tell that what it asked for came (above). False when the
    // datagram is not taken now (a repeat included).
    bool Take(const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body, double now);
    // Whether its probe `i` is acknowledged; the oldest drawn that is not (`drawn`: none).
    bool Acked(int i) const { return (acked >> i & 1) != 0; }
    int Oldest() const;
    // What its probe acknowledges, and whether it asks for the number after it.
    std::uint16_t Acknowledged() const { return told; }
    bool Asks() const { return Missing(static_cast<std::uint16_t>(told + 1)); }
    // Its numbers taken, but `except`, oldest first.
    std::vector<std::uint16_t> Taken(std::uint16_t except) const;
    // Whether its answer may have been lost: nothing with its id came `again` seconds
    // after it went, and fewer than `most` went; it goes again, with the probe, when owed.
    bool AnswerLost(double now, double again, int most) const;
    void OweAnswerAgain()
    {
        answerOwed = probeOwed = true;
        owedProbe = static_cast<std::uint8_t>(Oldest());
    }
    // Its answer went now, its list naming `listed` when `arrivals` players had come.
    void AnswerWent(double now, const std::bitset<256>& listed, std::uint64_t arrivals);
    // Its probe went now (asking for what Asks tells).
    void ProbeWent(double now);

private:
    // Whether its number `sequence` is taken (at or behind `through`, or set in `ahead`).
    bool IsTaken(std::uint16_t sequence) const;
    // A probe is to go, with what it acknowledges and asks for.
    void OweProbe();
    // Whether `sequence` is one to ask for: not taken, within the window, two or more
    // places behind its newest, and before any it sent that was not taken.
    bool Missing(std::uint16_t sequence) const;
    // The first number after `after` that is one to ask for.
    std::optional<std::uint16_t> MissingAfter(std::uint16_t after) const;
};
