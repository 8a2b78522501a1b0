// What a connection is ranked by, on its own: how long the service awaits its peer's
// answer to its hello as the socket's acknowledgements come (a peer on loopback, one
// whose hello came late, one 300 ms away, one behind a satellite link, ones that
// acknowledge nothing), and the round trip each is given.
#include "StandIns/WebService/ConnectionRank.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <utility>
#include <vector>

namespace
{
// The socket's view at a time: the bytes acknowledged in all and the least round trip
// measured, in microseconds.
struct SocketAt
{
    double at;
    std::uint64_t acked;
    std::uint32_t leastMicroseconds;
};

// A handshake on loopback: the hello there at the accept, the key exchange a
// millisecond after the service's answer, which its system acknowledges at once.
void ShakenOnLoopback(ConnectionRank& rank)
{
    rank.WaitBegins(0.0);
    rank.Read(0.00002, 250);
    rank.HelloAnswered(0.001);
    rank.HandshakeSent(0.001, 900);
    rank.SocketSeen(900, 50);
    rank.Read(0.002, 100);
    rank.HandshakeSent(0.003, 50);
    rank.Shaken();
}
} // namespace

TEST(WebServiceConnectionRankTest, ThePeersAnswerIsAwaitedForTheRoundTripItsSystemAcknowledgesIn)
{
    constexpr double Answered = 0.001; // the service answers a hello that was there at the accept
    const struct
    {
        const char* peer;
        std::vector<SocketAt> socket;
        double roundTrip;                             // given once acknowledged (else the floor)
        std::vector<std::pair<double, bool>> awaited; // at, awaited then
    } cases[] = {
        // Loopback: acknowledged some 50 us after the answer; the floor.
        {"loopback",
         {{0.0, 0, 30}, {Answered + 0.0001, 900, 50}},
         RoundTripFloorSeconds,
         {{0.05, true}, {Answered + 0.099, true}, {Answered + 0.101, false}}},
        // Its hello 2 s after its connect: the kernel's first measure is that wait, the
        // acknowledgement of the answer its round trip.
        {"late hello",
         {{0.0, 0, 2'000'000}, {Answered + 0.0001, 900, 50}},
         RoundTripFloorSeconds,
         {{0.05, true}, {Answered + 0.101, false}}},
        // 300 ms away: awaited until its system acknowledges the answer, then for that
        // round trip and the moment its own answer takes.
        {"300 ms away",
         {{0.0, 0, 300'000}, {Answered + 0.2, 0, 300'000}, {Answered + 0.301, 900, 300'000}},
         0.3 + RoundTripFloorSeconds,
         {{Answered + 0.15, true},
          {Answered + 0.299, true},
          {Answered + 0.35, true},
          {Answered + 0.39, true},
          {Answered + 0.41, false}}},
        // Nothing acknowledged: awaited for as long as the kernel's measure before the
        // accept allows, its hello's lateness; the most a peer is given at most, and
        // when the kernel measured nothing (its SYN-ACK sent again).
        {"acknowledging nothing, its hello at once",
         {{0.0, 0, 30}, {Answered + 0.05, 0, 30}},
         RoundTripFloorSeconds,
         {{Answered + 0.099, true}, {Answered + 0.101, false}}},
        {"acknowledging nothing, its hello 0.25 s late",
         {{0.0, 0, 250'000}},
         RoundTripFloorSeconds,
         {{Answered + 0.34, true}, {Answered + 0.36, false}}},
        {"acknowledging nothing, its hello 0.6 s late",
         {{0.0, 0, 600'000}, {Answered + 0.3, 0, 600'000}},
         RoundTripFloorSeconds,
         {{Answered + 0.2, true}, {Answered + 0.69, true}, {Answered + 0.71, false}}},
        {"acknowledging nothing, nothing measured",
         {{0.0, 0, UINT32_MAX}},
         RoundTripFloorSeconds,
         {{Answered + RoundTripMostSeconds - 0.01, true}, {Answered + RoundTripMostSeconds + 0.01, false}}},
        // Behind a satellite link: its key exchange, 0.7 s after the answer, comes while
        // it is awaited.
        {"700 ms away",
         {{0.0, 0, 700'000}, {Answered + 0.701, 900, 700'000}},
         0.7 + RoundTripFloorSeconds,
         {{Answered + 0.49, true}, {Answered + 0.69, true}, {Answered + 0.79, true}, {Answered + 0.81, false}}},
        // Farther than the most a peer is given: the most.
        {"1 s away",
         {{0.0, 0, 1'000'000}, {Answered + 1.001, 900, 1'000'000}},
         RoundTripMostSeconds,
         {{Answered + RoundTripMostSeconds - 0.01, true},
          {Answered + RoundTripMostSeconds + 0.01, false},
          {Answered + 1.01, false}}},
    };
    for (const auto& peer : cases)
    {
        ConnectionRank rank;
        // The service waits on the peer all the time: a read or write is always under way.
        rank.WaitBegins(0.0);
        rank.Read(0.00002, 250);
        rank.HelloAnswered(Answered);
        rank.HandshakeSent(Answered, 900);
        std::size_t seen = 0;
        for (const auto& [at, awaited] : peer.awaited)
        {
            while (seen < peer.socket.size() && peer.socket[seen].at <= at)
            {
                rank.SocketSeen(peer.socket[seen].acked, peer.socket[seen].leastMicroseconds);
                ++seen;
            }
            EXPECT_EQ(rank.AwaitsAnswer(at), awaited) << peer.peer << " at " << at;
        }
        EXPECT_NEAR(rank.RoundTrip(), peer.roundTrip, 1e-3) << peer.peer;
    }
}

TEST(WebServiceConnectionRankTest, AnUpload300MsAwayStandsByItsPaceNotByTheRoundTripsOfItsHandshake)
{
    // Its key exchange comes 300 ms after the service's answer, with the handshake it
    // answers; its request head a round trip after the service's last handshake bytes,
    // then its body at 8 KiB/s in pieces every 50 ms. Beside it, a peer whose hello was
    // answered and that said nothing more, and an older one (on loopback) trickling a
    // body at 3 KiB/s. The distant upload never stands below the trickle, and from its
    // head on it stands above it by more than a step: the round trips it could not move
    // in are not held against it.
    ConnectionRank distant;
    distant.WaitBegins(0.0);
    distant.Read(0.00002, 250);
    distant.HelloAnswered(0.001);
    distant.SocketSeen(0, 300'000);
    distant.HandshakeSent(0.001, 900);
    distant.SocketSeen(900, 300'000);
    distant.Read(0.302, 100);
    distant.Shaken();
    distant.HandshakeSent(0.303, 50);
    ConnectionRank stalled;
    stalled.WaitBegins(0.0);
    stalled.Read(0.00002, 250);
    stalled.HelloAnswered(0.001);
    stalled.HandshakeSent(0.001, 900);
    stalled.SocketSeen(900, 50);
    // Accepted 5 s before it.
    ConnectionRank trickle;
    trickle.WaitBegins(0.0);
    for (double at = 0.05; at <= 7.0; at += 0.05)
        trickle.Read(at, 154);
    double piece = 0.603;
    for (double at = 0.31; at < 2.0; at += 0.01)
    {
        // Its head, then its body.
        for (; piece <= at; piece += 0.05)
            distant.Read(piece, piece < 0.61 ? 200 : 410);
        const double trickling = trickle.Rate(at + 5.0);
        EXPECT_GE(distant.Rate(at), trickling) << at;
        if (at > 0.603)
        {
            EXPECT_GT(distant.Rate(at), trickling + RankStep) << at;
        }
        EXPECT_LT(stalled.Rate(at), RankStep) << at;
    }
}

TEST(WebServiceConnectionRankTest, APeerRefusedRenegotiationsStandsByWhatItMovesNotBelowAnUploadAt2KiB)
{
    // Both shake hands on loopback; then one sends a renegotiation hello (33 bytes) every
    // 0.1 s, each answered by the service's refusal (31 bytes), and the other its head
    // and body at 2 KiB/s. The pauses between the hellos are the peer's own: it stands
    // by its 330 bytes a second, below the upload, all through its first second.
    ConnectionRank hellos;
    ConnectionRank upload;
    ShakenOnLoopback(hellos);
    ShakenOnLoopback(upload);
    for (int step = 1; step < 10; ++step)
    {
        const double at = 0.1 * step;
        hellos.Read(at, 33);
        hellos.HandshakeSent(at + 0.0001, 31);
        upload.Read(at, 205);
        EXPECT_LT(hellos.Rate(at + 0.05), upload.Rate(at + 0.05)) << at;
    }
}

TEST(WebServiceConnectionRankTest, APeerStallsAfterARoundTripAndAWindowWithoutAMoveAndAnHonestOneNever)
{
    // Each shakes hands on loopback (its system acknowledging the service's handshake:
    // the round trip is the floor), then moves at the times given; stalled from `stalls`
    // on (never: 0). Looked at every 10 ms until 6 s.
    constexpr double Allowance = RoundTripFloorSeconds + StandingWindowSeconds;
    const struct
    {
        const char* peer;
        std::vector<std::pair<double, std::size_t>> moves; // at, bytes (0: its reply taken)
        double stalls;
        double silentBefore = 0;
        double until = 6.0; // its exchange over then
    } cases[] = {
        // A link of 2 KiB/s: a segment of 1,448 bytes every 0.71 s, its head in the first.
        {"an upload over a link of 2 KiB/s", {{0.7, 1448}, {1.41, 1448}, {2.12, 1448}, {2.83, 1448}, {3.54, 1448},
                                               {4.25, 1448}, {4.96, 1448}, {5.67, 1448}},
         0},
        // Stepping every 0.1 s: its head two frames after its handshake, its body the
        // frame after, its reply acknowledged by its system soon after.
        {"a client stepping every 0.1 s", {{0.2, 300}, {0.3, 3500}, {0.45, 0}}, 0, 0, 0.45},
        {"a head, then nothing (or a reply its system never acknowledges)", {{0.003, 300}}, 0.003 + Allowance},
        {"a body that stops", {{0.5, 2000}, {1.0, 2000}, {1.5, 2000}}, 1.5 + Allowance},
        {"a reply taken in part, then nothing", {{0.1, 300}, {0.2, 0}}, 0.2 + Allowance},
        {"nothing after its handshake", {}, 0.002 + Allowance},
        // Handed over once the kernel had held it 4 s with nothing to read: stalled at
        // once, until it moves (a byte at 1 s), and a window after that.
        {"held by the kernel, then a byte", {{1.0, 1}}, 1.0 + Allowance, 4.0},
    };
    for (const auto& test : cases)
    {
        ConnectionRank rank;
        rank.SilentBefore(test.silentBefore);
        if (test.silentBefore == 0)
            ShakenOnLoopback(rank);
        else
            rank.WaitBegins(0.0);
        std::size_t next = 0;
        for (double at = 0.01; at < test.until; at += 0.01)
        {
            for (; next < test.moves.size() && test.moves[next].first <= at; ++next)
            {
                const auto [when, bytes] = test.moves[next];
                if (bytes == 0)
                    rank.Taken(when, 280);
                else
                    rank.Read(when, bytes);
            }
            const bool moved = next > 0;
            const bool stalled = test.stalls > 0 && (at > test.stalls + 1e-9 || (test.silentBefore > 0 && !moved));
            EXPECT_EQ(rank.StalledFor(at) > 0, stalled) << test.peer << " at " << at;
        }
    }
}
