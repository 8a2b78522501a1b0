/*
 * Tracks which of a login's numbered datagrams were taken before its proof, and decides what its
 * next probe acknowledges and asks for. Take records a number in a sliding window, advances the
 * acknowledgement and may owe a probe; ProbeWent notes what that probe asked, which later calls of
 * Take use to space repeats. Gaps are measured against `newest`, which only NoteNewest moves, so
 * Take sees no gap that NoteNewest has not revealed.
 */
#include "StandIns/GameServer/ProvingLogin.h"

#include "Network/ReliableQueue.h"

#include <algorithm>
#include <limits>

namespace
{
// How far `a` lies past `b` (negative: behind it).
int Distance(std::uint16_t a, std::uint16_t b)
{
    // The difference wraps at 16 bits and is read as signed, so 2 lies 4 past 65534. This orders
    // numbers rightly only while they are less than 32768 apart.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}
} // namespace

void ProvingLogin::CameIn(std::uint64_t bytes)
{
    // Held at the 32-bit maximum, since a wrapped total would suddenly shrink what may be sent.
    bytesIn = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{bytesIn} + bytes, std::numeric_limits<std::uint32_t>::max()));
}

bool ProvingLogin::MaySend(std::size_t bytes, std::uint64_t factor) const
{
    // With a factor of 3 and 64 bytes in, 192 may go out: after 150, another 42 pass and 43 do
    // not.
    return std::uint64_t{bytesOut} + bytes <= factor * std::uint64_t{bytesIn};
}

bool ProvingLogin::NoteNewest(std::uint16_t sequence)
{
    if (!SequenceAhead(sequence, newest)) return false;
    newest = sequence;
    return true;
}

bool ProvingLogin::IsTaken(std::uint16_t sequence) const
{
    const int offset = Distance(sequence, through);
    return offset <= 0 ||
           (offset <= static_cast<int>(TakenWindow) && ahead.test(static_cast<std::size_t>(offset - 1)));
}

bool ProvingLogin::Missing(std::uint16_t sequence) const
{
    const int offset = Distance(sequence, through);
    if (offset <= 0 || offset > static_cast<int>(TakenWindow) ||
        ahead.test(static_cast<std::size_t>(offset - 1)))
        return false;
    if (untaken != 0 && Distance(sequence, untaken) >= 0) return false;
    return Distance(newest, sequence) >= 2;
}

std::optional<std::uint16_t> ProvingLogin::MissingAfter(std::uint16_t after) const
{
    for (auto sequence = static_cast<std::uint16_t>(after + 1);
         Distance(sequence, through) <= static_cast<int>(TakenWindow) && Distance(newest, sequence) >= 2;
         ++sequence)
        if (Missing(sequence)) return sequence;
    return std::nullopt;
}

bool ProvingLogin::Take(const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body, double now)
{
    const std::uint16_t sequence = header.mrqseq;
    const int offset = Distance(sequence, through);
    bool taken = false;
    if (offset > 0 && offset <= static_cast<int>(TakenWindow) &&
        !ahead.test(static_cast<std::size_t>(offset - 1)))
    {
        taken = header.mtype == CSPing;
        // The count is checked before the entry is added, which keeps the insertion below within
        // `spawns`; the body is read only once it is whole.
        if (header.mtype == CSSpawn && BodyIsWhole(body) && spawnCount < ProvingSpawns)
        {
            taken = true;
            const QRXSeriC::MSpawn m = MessageAs<QRXSeriC::MSpawn>(body);
            if (m.shipType < ShipTypeCount)
            {
                // Kept in the order of their numbers: one asked for again comes late.
                auto at = spawns.begin() + spawnCount++;
                for (; at != spawns.begin() && SequenceAhead((at - 1)->number, sequence); --at)
                    *at = *(at - 1);
                *at = {sequence, m.shipType, m.despawn != 0};
            }
        }
        // Of the numbers refused, the lowest is kept, whatever order they came in.
        if (taken)
            ahead.set(static_cast<std::size_t>(offset - 1));
        else if (untaken == 0 || SequenceAhead(untaken, sequence))
            untaken = sequence;
    }
    // Closes the gap: with `through` at 10 and 12 and 13 in, taking 11 moves it to 13.
    while (ahead.test(0))
    {
        ahead >>= 1;
        ++through;
    }
    // What it acknowledges moves on over what is taken (never over one not taken).
    if (SequenceAhead(through, told)) told = through;
    // This matters once a number was passed over: `told` is then past `through` and steps over
    // what was taken beyond it.
    while (Distance(static_cast<std::uint16_t>(told + 1), through) > 0 &&
           IsTaken(static_cast<std::uint16_t>(told + 1)))
        ++told;
    const auto next = static_cast<std::uint16_t>(told + 1);
    if (Missing(next))
    {
        // Held long enough: a later one missing is asked for, this one passed over.
        if (askedFor == next && now - askSince >= AskHoldSeconds && asks >= AskHoldProbes)
            if (const std::optional<std::uint16_t> later = MissingAfter(next))
                told = static_cast<std::uint16_t>(*later - 1);
        // Worked out again, as `told` may just have moved: with 5 passed over and 8 the next
        // missing, `told` is 7 and 8 is asked for at once. The same number again waits 0.075 s, or
        // 0.25 s after three asks.
        const auto asking = static_cast<std::uint16_t>(told + 1);
        if (askedFor != asking || now - probeTime >= (asks < AskHoldProbes ? AskAgainSeconds : ProbeInterval))
            OweProbe();
    }
    else if (askedFor != 0)
        OweProbe();
    return taken;
}

void ProvingLogin::OweProbe()
{
    // A probe owed already (a new one) carries it; else the oldest in flight goes again.
    if (probeOwed || Oldest() >= drawn) return;
    owedProbe = static_cast<std::uint8_t>(Oldest());
    probeOwed = true;
}

int ProvingLogin::Oldest() const
{
    int i = 0;
    while (i < drawn && Acked(i))
        ++i;
    return i;
}

std::vector<std::uint16_t> ProvingLogin::Taken(std::uint16_t except) const
{
    std::vector<std::uint16_t> taken;
    // Starts at 2, as 1 is the login itself; with `through` still 1 the loop adds nothing.
    for (auto sequence = static_cast<std::uint16_t>(2); sequence != static_cast<std::uint16_t>(through + 1);
         ++sequence)
        if (sequence != except) taken.push_back(sequence);
    for (std::size_t i = 0; i < TakenWindow; ++i)
        if (const auto sequence = static_cast<std::uint16_t>(through + 1 + i);
            ahead.test(i) && sequence != except)
            taken.push_back(sequence);
    return taken;
}

bool ProvingLogin::AnswerLost(double now, double again, int most) const
{
    // An answer held or still owed is not lost, as it is yet to go.
    return !held && !heard && !answerOwed && answers < most && now - answerTime >= again;
}

void ProvingLogin::AnswerWent(double now, const std::bitset<256>& listed, std::uint64_t arrivals)
{
    answerOwed = false;
    answerTime = now;
    // The client keeps the first answer that reaches it, which may be any of those sent:
    // the players each named are told of if they are not the ones named when the first
    // was made.
    if (answers == 0) answerArrivals = arrivals;
    named |= listed;
    ++answers;
}

void ProvingLogin::ProbeWent(double now)
{
    probeOwed = false;
    probeTime = now;
    // Judged as the probe goes, not when it was owed, so it must match what the probe's header was
    // given.
    const std::uint16_t asking = Asks() ? static_cast<std::uint16_t>(told + 1) : std::uint16_t{0};
    // A new number restarts both hold measures, so time and probes spent on one never count for
    // the next.
    if (asking != askedFor)
    {
        askSince = now;
        asks = 0;
    }
    askedFor = asking;
    // Stops at AskHoldProbes, as Take only tests whether that many went.
    if (asking != 0 && asks < AskHoldProbes) ++asks;
}
