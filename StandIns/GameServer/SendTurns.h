// What the game server's socket could not take yet: each player's datagrams wait in the
// order they were made, and go by fair turns between the players when the socket has
// room again (GameServerCore.h: Sending).
//
//     SendTurns waiting;
//     waiting.Push(out);                                // out.player's, behind its others
//     std::span<const OutgoingDatagram> batch = waiting.Next(64, fill);
//     waiting.Went(sent);                               // the first `sent` of it left
//     waiting.Forget(id);                               // the player left
//
// Turns: deficit round robin in bytes on the link (each datagram with its headers, so
// that a flood of small answers costs what it takes of the link) over the players by id;
// 0, the datagrams of no player (logins' answers and probes), takes a turn as a player
// does. A player's turn adds TurnBytes to what it may send, and sends its datagrams while
// they fit; a player with nothing waiting keeps nothing. A player whose line is empty
// when its turn comes, or empties during it, may be given more then (`fill`: the
// positions it has not had, Relay.h), and goes on with its turn. So every player that has
// datagrams waiting, or more to be given, gets as many bytes as any other within a
// datagram and a turn (MaximumDatagramSize + DatagramHeaders + TurnBytes), however many
// it has waiting or however large they are, and one that wants less gets all it wants.
// What a batch holds that did not leave waits again at the head of its player's line, and
// the turns stand where they stood when the first of it was taken (what `fill` gave
// stays in its line, behind it).
//
// Bounds: a player's datagrams waiting are its reliable channel's, kept until
// acknowledged (ReliableChannel.h: one copy of each waits at most), within its
// MaxUnacknowledgedBytes; a line takes no more than PlayerWaitingBytes (twice that),
// nor those of no player more than OthersWaitingBytes: Push refuses the rest.
//
// One thread: the server's (a relay round's parts read Empty and Waiting on threads of
// their own while the server's thread waits for them).
#pragma once

#include "StandIns/GameServer/Relay.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// What a player's turn adds to the bytes it may send: a few positions, less than what a
// player has to be given at a turn under a saturated uplink (the newest of each of the
// others), so that the turns, not the sizes of the datagrams, share the bytes out; a
// datagram larger than a turn waits for as many turns as it takes. What a datagram's
// IPv4 and UDP headers add on the link.
inline constexpr std::size_t TurnBytes = 512;
inline constexpr std::size_t DatagramHeaders = 28;
// The bytes that may wait for a player, and for no player (logins, whose answers go again
// when they are lost).
inline constexpr std::size_t PlayerWaitingBytes = 2 * MaxUnacknowledgedBytes;
inline constexpr std::size_t OthersWaitingBytes = 64 * 1024;

class SendTurns
{
public:
    // `out` waits behind what waits for its player (out.player; 0: no player's); false
    // when its line is full (it does not wait).
    bool Push(const OutgoingDatagram& out);
    bool Empty() const { return m_count == 0; }
    // Datagrams waiting, in all and for player `id`; their bytes in all.
    std::size_t Count() const { return m_count; }
    std::size_t Waiting(std::uint8_t id) const { return m_lines[id].datagrams.size(); }
    std::size_t Bytes() const { return m_bytes; }
    // Player `id`'s line is empty at its turn: what it may be given now is Pushed.
    using Fill = std::function<void(std::uint8_t id)>;
    // The next `most` datagrams at most, by turns (with `fill` for empty lines); valid
    // until the next call. Went follows it before any other call.
    std::span<const OutgoingDatagram> Next(std::size_t most, const Fill& fill = {});
    // The first `count` of the last Next left; the rest wait again where they were.
    void Went(std::size_t count);
    // Player `id` left: nothing waits for it any more.
    void Forget(std::uint8_t id);

private:
    struct Line
    {
        std::deque<OutgoingDatagram> datagrams;
        std::size_t bytes = 0;
        // What it may still send in its turn.
        std::size_t deficit = 0;
    };
    // Where the turns stand: whose turn it is, and whether that turn has begun.
    struct Turn
    {
        std::size_t at = 0;
        bool begun = false;
    };
    // The next datagram by turns (none: every line is empty and `fill` gives none more).
    std::optional<OutgoingDatagram> Take(const Fill& fill);
    // A line's deficit changes, noted so that Went can undo it.
    void SetDeficit(std::size_t id, std::size_t deficit);
    void PutBack(const OutgoingDatagram& out);

    std::array<Line, 256> m_lines;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
    Turn m_turn;
    // The last Next's batch; the turns as they stood before each of its datagrams was
    // taken, and where the deficits' changes stood then (m_changes: each line's deficit
    // before a change, in order).
    std::vector<OutgoingDatagram> m_batch;
    std::vector<std::pair<Turn, std::size_t>> m_before;
    std::vector<std::pair<std::size_t, std::size_t>> m_changes;
};
