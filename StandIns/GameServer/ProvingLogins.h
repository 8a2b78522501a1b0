// The game server's logins still proving that their address receives (the proof is
// told in GameServerCore.h): the table they wait in apart from the players, the login a
// datagram belongs to, the steps of the proof, who gives way when the table has no room,
// and which of an address's answered logins count against its slots.
//
//     ProvingLogins table(limit);
//     std::uint64_t credential = table.CredentialOf(loginId, login, gct);
//     ProvingLogin* login = table.Find(from, credential);     // a login's copies
//     ProvingLogin* login = table.Match(from, datagram);      // anything else
//     switch (table.Check(*login, header, now)) ...           // Passed, Again, Proved, Wrong
//     login->Take(header, body, now);                         // short of its proof
//     ProvingLogins::Room room = table.RoomFor(from, credential, id, now);   // end its
//     table.Start(*room.place, ...);                          // logins first
//
// The table holds ProvingPlaces places in buckets of ProvingBucketSize, the bucket
// chosen by a keyed hash (SipHash-2-4) of the credential (the login's id, name and
// client token, as its key is derived from them), its key drawn from the system's
// random source, so a forger can aim at no bucket; a bucket is made when a login first
// falls in it. So the logins of one credential from many endpoints (one login replayed
// from forged addresses) share one bucket, and hold ProvingPerCredential of its places
// at most, and a login's place belongs to the endpoint that came first until it stops
// answering: a login never takes the place of one of its own credential that still
// answers, and a login of a credential whose logins hold their share and all answer is
// refused (Refuses: a look at its bucket, before its key or its tag). So one login
// replayed from other endpoints, however fast, never pushes out its client's, and each
// copy costs a look-up, or a tag check, an answer and a probe while a place is free; it
// pushes out no other credential's login. An entry is 264 bytes (no queue, no datagrams:
// the answer and the probes are made when they go). A login's datagrams other than its copies
// carry no credential, only the id its answer gave: they are found through an index of
// IndexBuckets buckets of ProvingBucketSize place numbers, the bucket chosen by a keyed
// hash of the endpoint and the id (512 KiB, made at the start). A login takes an entry of its index bucket as
// it takes a place of its bucket, and gives way in either by the same ranking (below).
//
// Logins are told apart by endpoint and credential: a login of another credential from
// an endpoint that has logins still proving waits beside them, never in their place,
// and lands in a bucket of its own as any other. So a forger who sweeps a newcomer's
// ports with logins from the newcomer's address, or one who leaves logins at the
// endpoint a client will use before it comes (a squatter, whose port it may predict),
// pushes the newcomer out no more than the same logins from anywhere: by their number
// in the whole table (but see the index below). A copy of a login (a login of the same
// endpoint and credential) is that login's; any other datagram belongs to the login of
// its endpoint and id whose key passes its tag check: those are in one index bucket,
// one at most (no two logins hold one id: Ids, below), so a datagram costs one look at a
// bucket and one tag check at most, however many logins wait at its endpoint, all within
// the share of the server's time that login work has (LoginWork.h, run by
// GameServerSocket.h). A datagram that passes no such login's check is no login's: it
// ends nothing and proves nothing, and one with an id no login of its endpoint holds
// costs no tag check at all.
//
// Probes: the first goes with the answer; once it is acknowledged the second goes, and the
// third with the PipelineDatagrams-th datagram of the login's after the one that passed
// the first, if that one still acknowledges the first (sent before the second could reach
// it): the two come to the client two of its frames apart, as its datagrams went, and each
// is acknowledged in a frame of its own. So the proof takes two round trips after the
// answer reached the client, as long as a probe acknowledged before one drawn earlier has
// that one go again at once (lost, or the two came in one frame). Only the login's newest
// datagram (numbered past all it sent before) tells what it acknowledged: one sent again
// when asked for tells what it did when it first went. A blind sender has one guess at the
// first probe and two at once for the others, each right once in ProofWindow: a login
// forged from an address that does not receive proves itself once in ProofWindow cubed
// halved (9 x 10^11) such logins.
//
// Time: a login has `limit` for each probe, from when it was drawn (the first from its
// login, or from its answer that went again), and WholeProofLimits times `limit` for the
// whole proof: its time is up once the oldest of its probes in flight has gone so long
// unanswered, or the proof has taken so long. So a login that answers what reaches it
// proves itself however far away it is and whatever its link loses on the way (each probe
// lost goes again, Check: Again): the answer's round trip and two more of a second, with a
// few losses, take some 3 s of the 6 s. One that stops answering goes `limit` after its
// last answer, one that answers nothing (a forged one) `limit` after its login, as before
// any answer; one that answers each probe as late as it may holds its place twice `limit`
// at most, its standing ever lower meanwhile (with two probes answered it stands below a
// login at its first probe that has waited w once it has waited 3w + 0.5 s).
//
// Standing: a login stands by its progress for the time it has waited: (probes
// acknowledged + 1) / (seconds since its login + RoundTripFloor), so a login counts as one
// answer, and the floor of a round trip as time already waited. A login whose answer went
// again (AnsweredAgain: the first may have been lost) is timed from that answer, as a
// login made then: its standing, when it stops answering and when its time is up. It has
// stopped answering once the oldest of its probes in flight has gone unanswered (since it
// was drawn) for StallRoundTrips of its own round trips: the time from a probe's drawing
// to its acknowledgement, the last one measured (first the time from its answer to its
// first datagram with its id), RoundTripFloor at least (and that floor before any). A new login that finds its bucket full takes the place of a login whose
// time is up, else of the one of lowest standing among those that have stopped answering,
// else of the one of lowest standing (between equals, the older); one that finds its index
// bucket full also ends the login that ranks so of those the bucket names (with the index
// twice the size of the table, some 5% of new logins do once the table is full).
// So:
//   - a login that has stopped answering gives way before every login that has not,
//     however many probes it acknowledged before: one that answered every probe at
//     once goes 1 s after it stopped, one on a 300 ms link 1.3 s after;
//   - of logins that have acknowledged nothing yet the oldest goes first: forged logins,
//     which acknowledge nothing, push out a login still at its first probe only when 8
//     more fall in its bucket before it answers (at 30,000 forged logins a second, one
//     that answers 0.33 s after its login about once in 26,000, at 15,000 once in 4
//     million: a Poisson count of mean rate x time x 8 / 65,536 reaching 8). Once it has
//     answered on a 300 ms link it stands at 2.2 or more, above every forged login older
//     than 0.2 s: it goes only if 7 younger ones are in its bucket as a login comes,
//     about once in 35,000 at 30,000 forged logins a second (once in 6 million at 15,000);
//   - a crowd of real addresses that acknowledges the first probe at once and no more
//     stands at 2 / (t + 0.25): above a login at its first probe that has waited w only
//     while t < 2w + 0.25 (0.93 s for one on a 300 ms link), and it has stopped answering
//     1 s after its second probe was drawn. At 22,000 logins a second a bucket holds
//     some 2.5 of them that stand above such a newcomer, which is pushed out only when 7
//     do as a login comes: at most one newcomer on a 300 ms link in 80 (a simulation of
//     the bucket, where the crowd's standing falls as it waits, gives one in 1,000).
//     Answering later helps the crowd no more: each second it waits lowers its standing
//     as it does the newcomer's.
// A login whose answer waits for a slot of its address (Hold: the core decides,
// GameServerCore.h; an address's held logins are kept in the order they came: Held,
// HeldAhead) has been asked nothing yet: it has not stopped answering, it holds no id
// (it is given one, GiveId, when it is to be answered), and it is timed from its answer
// once that goes (Answer), as a login made then.
//
// A moment: a login that has acknowledged no probe counts toward its address's slots
// UnprovenSlotSeconds after its answer last went (until the next goes, should the last
// have been lost); no longer: a blind sender's logins never acknowledge one. One that has
// acknowledged a probe counts until its time is up.
//
// Ids: each id is held by one login at most, and never by a login while a player holds
// it (DrawId is given the players'): an id is told to one login only. A login holds its id
// for its own round trip: until its time is up; once a datagram with its id came (it read
// its answer), until it has stopped answering by its own round trips (above). One not
// heard since its answer may be reading it now, on a far link or after its answer went
// again (a client waits 4 s for its answer): were its id given away, it would play on
// with it, and its answer's place could not tell it why. A new login draws an id no login
// holds while there are such; when there are none it takes the id of a login that holds
// its own no longer, which the caller ends first: one whose time is up, else one that
// acknowledged nothing, else one that stopped answering, the one told its id first among
// equals (LendsBefore); else an id passes only by the rule by address: the ids of logins
// that acknowledged no probe are shared by address, max-min, the new login taking the id
// of the one told first of the address whose such logins hold the most, when that
// address holds more than the new login's will with it (RichestUnproven); else it has
// none (the core refuses it, to try again). So a flood's address gives its oldest
// logins' ids to the logins of addresses that hold fewer, and a newcomer of another
// address keeps its id for its round trip, however fast the flood; forged logins from
// addresses of their own (each holding one) leave newcomers no id while they hold every
// one (each till its time is up: some 255 in 3 s), and those are refused, told to try
// again; and a newcomer of the flood's own address finds none once the flood holds every
// id (from some 70 logins a second), refused alike: no more logins hold ids at once than
// there are ids.
//
// Slots: a login answered against its address's slots is counted there (Answer with
// `counts`) until it goes; Answering tells how many of an address's counted logins still
// count (their time not up, and within their moment unless they have acknowledged a
// probe), how many of those have acknowledged a probe (their address receives: no blind
// sender's has), and how many of those that have not came by a given time and were told
// their id at or after it, or were told it just now (in the sweep that weighs the login:
// its household's other members, answered first), for the core to weigh a login of that
// address against the slots its players leave.
//
// Random draws (probe numbers, ids, the hashes' keys) come from the system's random
// source, or from a seeded generator for tests (a seed other than 0).
//
// One thread: the table is used by the server's core.
#pragma once

#include "Network/GameMessages.h"
#include "StandIns/GameServer/ProvingLogin.h"

#include <array>
#include <bitset>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

// The table of logins still proving: ProvingPlaces places in buckets of
// ProvingBucketSize (a bucket is made when a login first falls in it).
inline constexpr std::size_t ProvingPlaces = 65536;
inline constexpr std::size_t ProvingBucketSize = 8;
// The places of a bucket that the logins of one credential may hold at once.
inline constexpr std::ptrdiff_t ProvingPerCredential = 4;
// Every place is looked at once in this time, so a login whose time is up goes at
// most this much later, and one whose answer may have been lost is answered again at most
// this much after AnswerAgainSeconds (a client a second away that lost its first answer
// has the second 1.75 s after its login at the latest, and its first datagram is
// acknowledged 2.75 s after it, before its own lag check gives up at 3 s).
inline constexpr double ProvingSweepSeconds = 0.25;
// The probe's number is drawn from the ProofWindow numbers before 0 (65535 down to
// 53248): far enough within the client's limit of 16383 behind its newest that a late
// copy of the probe is still a repeat to it after 4,000 more datagrams.
inline constexpr std::uint16_t ProofWindow = 12288;
// The login answer is the first datagram of the server's sequence.
inline constexpr std::uint16_t AnswerSequence = 1;
// A login that has sent nothing with its id this long after its answer went may not have
// it: the answer goes again (the client sends its login's copies once, and nothing more
// until it is answered), as far as what its address sent allows, AnswersAtMost times in
// all: a link losing 5% loses all four once in 160,000 (the fourth reaches a client
// 150 ms away some 2 s after its login, and its first datagram is acknowledged before its
// own lag check gives up at 3 s), and a login forged from another's address gets that
// address sent four answers and their probes at most, within three times the bytes
// forged.
inline constexpr double AnswerAgainSeconds = 0.5;
inline constexpr int AnswersAtMost = 4;
// How long it counts toward its address's slots after its answer last went: until its
// answer goes again (AnswerAgainSeconds, and a sweep). A login held for a slot is weighed
// at its wait's end (GameServerCore.h: SlotWaitSeconds) against the logins answered since
// it came, not against those answered before it that have acknowledged nothing.
inline constexpr double UnprovenSlotSeconds = AnswerAgainSeconds + ProvingSweepSeconds;
// The least round trip a login is held to, and the time a new login is credited with
// having waited for its one answer (its login).
inline constexpr double RoundTripFloor = 0.25;
// A login whose probe has gone unanswered for this many of its round trips has stopped
// answering.
inline constexpr int StallRoundTrips = 4;
// A login's whole proof may take this many times the limit of one probe.
inline constexpr double WholeProofLimits = 2.0;

class ProvingLogins
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    // The index of logins by endpoint and id: buckets of ProvingBucketSize place numbers.
    static constexpr std::size_t IndexBuckets = 2 * ProvingPlaces / ProvingBucketSize;
    // What a login's datagram made of its proof.
    enum class Step
    {
        None,   // nothing: no id, not its newest datagram, or what was sent before
        Again,  // what came just before the probes in flight: the next goes (once the first
                // passed), or the oldest again a while after it went
        Passed, // a probe acknowledged: the next one is owed, or one drawn before it and not
                // acknowledged goes again
        Proved, // the last probe acknowledged
        Wrong,  // any other answer: the login ends
    };
    // Room for a new login: its place, which may still hold a login, and another login
    // that must go to make room in its index bucket (or null). The caller ends them.
    struct Room
    {
        ProvingLogin* place = nullptr;
        ProvingLogin* alsoGoing = nullptr;
    };

    // `limit`: the seconds a login has to prove itself; `seed`: 0 for the system's random
    // source, else the seed of a generator that repeats its draws (tests).
    explicit ProvingLogins(double limit, std::uint64_t seed = 0);

    std::size_t Count() const { return m_count; }
    // The keyed hash of a login's credential (the fields its key is derived from, as cut
    // for it).
    std::uint64_t CredentialOf(std::int32_t loginId, std::string_view login, std::string_view gct) const;
    // The bucket of a login of that hash, and the index bucket of an endpoint and id
    // (tests aim at one).
    std::size_t BucketOf(std::uint64_t credential) const { return credential % m_buckets.size(); }
    std::size_t IndexOf(const Endpoint& from, std::uint8_t id) const;
    // The login of `from` and `credential`, its time up or not; null when none.
    ProvingLogin* Find(const Endpoint& from, std::uint64_t credential);
    bool Has(const Endpoint& from, std::uint64_t credential) const;
    // Whether a login of `from` holds `id`.
    bool Holds(const Endpoint& from, std::uint8_t id) const;
    // The login of `from` that holds the datagram's id and whose key passes its tag
    // check, its time up or not; null when none.
    ProvingLogin* Match(const Endpoint& from, std::span<const std::uint8_t> datagram);
    // Room for a new login of `from`, `credential` and `id`; no place when Refuses.
    Room RoomFor(const Endpoint& from, std::uint64_t credential, std::uint8_t id, double now);
    std::string_view WhyItGoes(const ProvingLogin& login, double now) const;
    // Whether a new login of `credential` from an endpoint that has none finds no place:
    // its credential's logins hold their share and none of them has stopped answering.
    bool Refuses(std::uint64_t credential, double now) const;
    // The login's answer went again: it is timed from now (its standing, when it stops
    // answering and when its time is up).
    void AnsweredAgain(ProvingLogin& login, double now);
    // The login's answer waits for a slot of its address, its id given up (it was told
    // none: GiveId gives it one when it is to be answered); how many logins of the address
    // are held so, and how many of them came before the held `login`.
    void Hold(ProvingLogin& login);
    // The held login takes `id` (DrawId's, no one's now); false when its index bucket has
    // no room for it.
    bool GiveId(ProvingLogin& login, std::uint8_t id);
    std::size_t Held(const boost::asio::ip::address& address) const;
    std::size_t HeldAhead(const ProvingLogin& login) const;
    // The login (held or just made) is to be answered now, timed from now when it was held;
    // with `counts` it counts against its address's slots while it answers.
    void Answer(ProvingLogin& login, double now, bool counts);
    // How many logins counted against the address's slots still count at `now` (their
    // time not up; within their moment, unless they have acknowledged a probe): all of
    // them, those that have acknowledged a probe, and those that have not, were told their
    // id at `since` or later and came by `since` or were told it at `now`.
    struct Counted
    {
        std::size_t answering = 0;
        std::size_t receiving = 0;
        std::size_t toldSince = 0;
    };
    Counted Answering(const boost::asio::ip::address& address, double now, double since = 0.0) const;
    // The place, empty, holds a new login; its first probe is drawn. Its index bucket has
    // room (RoomFor made it).
    void Start(ProvingLogin& place, const Endpoint& from, std::uint64_t credential,
               std::span<const std::uint8_t, DatagramKeySize> key, std::string_view name,
               std::int32_t loginId, std::uint8_t id, double now);
    // What the login's datagram with `header` makes of its proof: only its newest (numbered
    // past all it sent before) tells what it acknowledged, any other is None. Passed draws
    // the next probe, owed; Again owes the probe again.
    Step Check(ProvingLogin& login, const QRXSeriC::MessageHeader& header, double now);
    // The place is empty again.
    void Forget(ProvingLogin& login);
    // Calls end(login) for each login whose time is up in the share of the table due at
    // `now`, and look(login) for each other login there.
    template <typename End, typename Look> void Sweep(double now, End end, Look look)
    {
        for (std::size_t i = 0, count = SweepShare(now); i < count;
             ++i, m_sweepNext = (m_sweepNext + 1) % m_buckets.size())
            if (ProvingBucket* bucket = m_buckets[m_sweepNext].get())
                for (ProvingLogin& login : *bucket)
                {
                    if (!login.used) continue;
                    if (TimeIsUp(login, now))
                        end(login);
                    else
                        look(login);
                }
    }

    // The oldest of its probes in flight unanswered for `limit` since it was drawn (the first
    // since its login or its answer that went again), or WholeProofLimits times `limit`
    // since its login (or that answer).
    bool TimeIsUp(const ProvingLogin& login, double now) const
    {
        return now - login.probeSince > m_limit || now - login.since > WholeProofLimits * m_limit;
    }
    // The oldest of its probes in flight unanswered for StallRoundTrips of its round trips.
    static bool Stopped(const ProvingLogin& login, double now);
    // Probes acknowledged (and the login) for each second waited.
    static double Standing(const ProvingLogin& login, double now);
    // An id for a new login, none of `taken` (the players'), and the login that holds it
    // and must go first (null when none does): Ids, above. No id when every one is held.
    struct IdDraw
    {
        std::optional<std::uint8_t> id;
        ProvingLogin* going = nullptr;
    };
    IdDraw DrawId(const std::bitset<256>& taken, const boost::asio::ip::address& from, double now);
    // Whether the login holds its id no longer (its time up, or heard and stopped
    // answering).
    bool LendsId(const ProvingLogin& login, double now) const;
    // Of two logins that hold their ids no longer, whether `a` gives its id first.
    bool LendsBefore(const ProvingLogin& a, const ProvingLogin& b, double now) const;
    // Whether a counted login counts against its address's slots at `now`.
    bool Counts(const ProvingLogin& login, double now) const;

private:
    using ProvingBucket = std::array<ProvingLogin, ProvingBucketSize>;
    // Place numbers + 1 (0: an empty entry).
    using IndexBucket = std::array<std::uint32_t, ProvingBucketSize>;
    ProvingLogin& At(std::uint32_t place)
    {
        return (*m_buckets[place / ProvingBucketSize])[place % ProvingBucketSize];
    }
    // Whether a login may give way to a new one of `credential`: not to one of its own
    // credential while it answers.
    bool MayGiveWay(const ProvingLogin& login, std::uint64_t credential, double now) const;
    // Which of two logins goes first: true when `a` does.
    bool GoesBefore(const ProvingLogin& a, const ProvingLogin& b, double now) const;
    std::uint16_t DrawProbe();
    // When every id is held: the login told its id first of the address whose logins that
    // acknowledged no probe hold the most ids, when that address holds more than `from`'s
    // will with the new login; else none.
    ProvingLogin* RichestUnproven(const std::bitset<256>& taken, const boost::asio::ip::address& from);
    // A draw of the random source: the system's, or the seeded generator.
    std::uint32_t Random();
    // The random source as a generator for the distributions.
    struct Source
    {
        using result_type = std::uint32_t;
        ProvingLogins* table;
        static constexpr result_type min() { return 0; }
        static constexpr result_type max() { return 0xFFFFFFFFu; }
        result_type operator()() { return table->Random(); }
    };
    // Draws the login's next probe, owed.
    void Draw(ProvingLogin& login, double now);
    // The login is held no more.
    void Unhold(ProvingLogin& login);
    // The buckets the sweep looks at now; the sweep's time moves on when any.
    std::size_t SweepShare(double now);

    double m_limit;
    std::vector<std::unique_ptr<ProvingBucket>> m_buckets;
    std::vector<IndexBucket> m_index;
    std::size_t m_count = 0;
    // The keys of the buckets' and the index's hashes.
    std::array<std::uint64_t, 2> m_placeKey{};
    std::array<std::uint64_t, 2> m_indexKey{};
    // Where the sweep goes on, and when it last ran.
    std::size_t m_sweepNext = 0;
    double m_sweepTime = -1.0;
    // The place + 1 of the login that holds each id (0: none).
    std::array<std::uint32_t, 256> m_holder{};
    // The places of the logins counted against each address's slots (a few each: the
    // core counts no more than the slots its players leave).
    std::unordered_map<boost::asio::ip::address, std::vector<std::uint32_t>> m_counted;
    // The places of each address's held logins, in the order they were held.
    std::unordered_map<boost::asio::ip::address, std::vector<std::uint32_t>> m_held;
    // Probe numbers, the hashes' keys and ids must not be guessed: they come from the system's
    // random source (but for tests, seeded).
    std::random_device m_random;
    std::optional<std::mt19937_64> m_seeded;
};
