#include "StandIns/GameServer/ProvingLogins.h"

#include "StandIns/GameServer/KeyedHash.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

ProvingLogins::ProvingLogins(double limit, std::uint64_t seed) : m_limit(limit)
{
    if (seed != 0) m_seeded.emplace(seed);
    for (auto* key : {&m_placeKey, &m_indexKey})
        for (std::uint64_t& word : *key)
            word = (std::uint64_t{Random()} << 32) | Random();
    m_buckets.resize(ProvingPlaces / ProvingBucketSize);
    m_index.resize(IndexBuckets);
}

std::uint64_t ProvingLogins::CredentialOf(std::int32_t loginId, std::string_view login,
                                          std::string_view gct) const
{
    // As the key is derived: the name cut to 15 characters, the token to 22; each with
    // its length, so no two credentials make the same bytes.
    login = login.substr(0, 15);
    gct = gct.substr(0, 22);
    std::array<std::uint8_t, 4 + 2 + 15 + 22> bytes{};
    std::size_t n = 0;
    std::memcpy(bytes.data() + n, &loginId, 4);
    n += 4;
    bytes[n++] = static_cast<std::uint8_t>(login.size());
    bytes[n++] = static_cast<std::uint8_t>(gct.size());
    n = std::copy(login.begin(), login.end(), bytes.begin() + static_cast<std::ptrdiff_t>(n)) - bytes.begin();
    n = std::copy(gct.begin(), gct.end(), bytes.begin() + static_cast<std::ptrdiff_t>(n)) - bytes.begin();
    return KeyedHash(m_placeKey, std::span(bytes.data(), n));
}

std::size_t ProvingLogins::IndexOf(const Endpoint& from, std::uint8_t id) const
{
    std::array<std::uint8_t, 19> bytes{};
    const auto at = EndpointBytes(from);
    std::copy(at.begin(), at.end(), bytes.begin());
    bytes[18] = id;
    return static_cast<std::size_t>(KeyedHash(m_indexKey, bytes) % m_index.size());
}

ProvingLogin* ProvingLogins::Find(const Endpoint& from, std::uint64_t credential)
{
    ProvingBucket* bucket = m_buckets[BucketOf(credential)].get();
    if (!bucket) return nullptr;
    for (ProvingLogin& login : *bucket)
        if (login.used && login.credential == credential && login.endpoint == from) return &login;
    return nullptr;
}

bool ProvingLogins::Has(const Endpoint& from, std::uint64_t credential) const
{
    const ProvingBucket* bucket = m_buckets[BucketOf(credential)].get();
    return bucket &&
           std::any_of(bucket->begin(), bucket->end(),
                       [&](const ProvingLogin& login)
                       { return login.used && login.credential == credential && login.endpoint == from; });
}

bool ProvingLogins::Holds(const Endpoint& from, std::uint8_t id) const
{
    if (id == 0) return false;
    for (const std::uint32_t entry : m_index[IndexOf(from, id)])
        if (entry != 0)
        {
            const ProvingLogin& login =
                (*m_buckets[(entry - 1) / ProvingBucketSize])[(entry - 1) % ProvingBucketSize];
            if (login.id == id && login.endpoint == from) return true;
        }
    return false;
}

ProvingLogin* ProvingLogins::Match(const Endpoint& from, std::span<const std::uint8_t> datagram)
{
    if (datagram.size() < MinimumDatagramSize) return nullptr;
    const std::uint8_t id = HeaderOf(datagram).mpid;
    if (id == 0) return nullptr;
    for (const std::uint32_t entry : m_index[IndexOf(from, id)])
        if (entry != 0)
        {
            ProvingLogin& login = At(entry - 1);
            if (login.id == id && login.endpoint == from &&
                CheckDatagram(datagram, login.key) == DatagramCheck::Ok)
                return &login;
        }
    return nullptr;
}

bool ProvingLogins::Stopped(const ProvingLogin& login, double now)
{
    // A login held back has been asked nothing yet.
    return !login.held &&
           now - login.probeSince > StallRoundTrips * std::max(login.roundTrip, RoundTripFloor);
}

double ProvingLogins::Standing(const ProvingLogin& login, double now)
{
    return (login.passed + 1) / (std::max(0.0, now - login.since) + RoundTripFloor);
}

bool ProvingLogins::GoesBefore(const ProvingLogin& a, const ProvingLogin& b, double now) const
{
    // One whose time is up, else one that stopped answering, else the lower standing;
    // between equals, the older.
    const auto rank = [&](const ProvingLogin& p) { return TimeIsUp(p, now) ? 0 : Stopped(p, now) ? 1 : 2; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    const double standingA = Standing(a, now), standingB = Standing(b, now);
    if (standingA != standingB) return standingA < standingB;
    return a.since < b.since;
}

bool ProvingLogins::MayGiveWay(const ProvingLogin& login, std::uint64_t credential, double now) const
{
    return !login.used || login.credential != credential || TimeIsUp(login, now) || Stopped(login, now);
}

bool ProvingLogins::Refuses(std::uint64_t credential, double now) const
{
    const ProvingBucket* bucket = m_buckets[BucketOf(credential)].get();
    if (!bucket) return false;
    std::ptrdiff_t own = 0;
    for (const ProvingLogin& p : *bucket)
        if (p.used && p.credential == credential)
        {
            if (TimeIsUp(p, now) || Stopped(p, now)) return false;
            ++own;
        }
    return own >= ProvingPerCredential;
}

void ProvingLogins::AnsweredAgain(ProvingLogin& login, double now)
{
    login.since = login.probeSince = now;
    if (login.drawn == 1) login.lastDrawn = now;
}

void ProvingLogins::Hold(ProvingLogin& login)
{
    if (login.held) return;
    login.held = true;
    m_held[login.endpoint.address()].push_back(login.place);
    // It has not been told its id: the id is free for others until it is answered.
    if (login.id != 0)
    {
        if (m_holder[login.id] == login.place + 1) m_holder[login.id] = 0;
        for (std::uint32_t& entry : m_index[IndexOf(login.endpoint, login.id)])
            if (entry == login.place + 1) entry = 0;
        login.id = 0;
    }
}

bool ProvingLogins::GiveId(ProvingLogin& login, std::uint8_t id)
{
    for (std::uint32_t& entry : m_index[IndexOf(login.endpoint, id)])
        if (entry == 0)
        {
            entry = login.place + 1;
            m_holder[id] = login.place + 1;
            login.id = id;
            return true;
        }
    return false;
}

std::size_t ProvingLogins::Held(const boost::asio::ip::address& address) const
{
    const auto held = m_held.find(address);
    return held == m_held.end() ? 0 : held->second.size();
}

std::size_t ProvingLogins::HeldAhead(const ProvingLogin& login) const
{
    const auto held = m_held.find(login.endpoint.address());
    if (held == m_held.end()) return 0;
    const auto at = std::find(held->second.begin(), held->second.end(), login.place);
    return static_cast<std::size_t>(at - held->second.begin());
}

void ProvingLogins::Unhold(ProvingLogin& login)
{
    if (!login.held) return;
    login.held = false;
    if (const auto held = m_held.find(login.endpoint.address()); held != m_held.end())
    {
        std::erase(held->second, login.place);
        if (held->second.empty()) m_held.erase(held);
    }
}

void ProvingLogins::Answer(ProvingLogin& login, double now, bool counts)
{
    if (login.held)
    {
        Unhold(login);
        AnsweredAgain(login, now);
        login.toldAt = now;
    }
    if (counts && !login.counted)
    {
        login.counted = true;
        m_counted[login.endpoint.address()].push_back(login.place);
    }
}

bool ProvingLogins::Counts(const ProvingLogin& login, double now) const
{
    // One whose address receives counts until its time is up: a few probes lost in a row
    // may stall it a while. One that has acknowledged nothing counts a moment after its
    // answer last went (the one before may have been lost).
    return !TimeIsUp(login, now) && (login.passed > 0 || now - login.since < UnprovenSlotSeconds);
}

bool ProvingLogins::LendsId(const ProvingLogin& login, double now) const
{
    // One not heard since its answer may be reading it now: it holds its id until its
    // time is up.
    return TimeIsUp(login, now) || (login.heard && Stopped(login, now));
}

bool ProvingLogins::LendsBefore(const ProvingLogin& a, const ProvingLogin& b, double now) const
{
    // One whose time is up, else one that acknowledged nothing, else one that stopped
    // answering; between equals, the one told its id first (an answer that went again
    // makes none younger).
    const auto rank = [&](const ProvingLogin& p) { return TimeIsUp(p, now) ? 0 : p.passed == 0 ? 1 : 2; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.toldAt < b.toldAt;
}

ProvingLogins::Counted ProvingLogins::Answering(const boost::asio::ip::address& address, double now,
                                                double since) const
{
    Counted counted;
    const auto places = m_counted.find(address);
    if (places == m_counted.end()) return counted;
    for (const std::uint32_t place : places->second)
    {
        const ProvingLogin& login = (*m_buckets[place / ProvingBucketSize])[place % ProvingBucketSize];
        if (!Counts(login, now)) continue;
        ++counted.answering;
        if (login.passed > 0)
            ++counted.receiving;
        else if (login.toldAt >= since && (login.loginTime <= since || login.toldAt >= now))
            ++counted.toldSince;
    }
    return counted;
}

ProvingLogins::Room ProvingLogins::RoomFor(const Endpoint& from, std::uint64_t credential, std::uint8_t id,
                                           double now)
{
    std::unique_ptr<ProvingBucket>& bucket = m_buckets[BucketOf(credential)];
    if (!bucket) bucket = std::make_unique<ProvingBucket>();
    Room room;
    // A credential that holds its share of places makes room among its own logins.
    const bool ownShare = std::count_if(bucket->begin(), bucket->end(),
                                        [&](const ProvingLogin& p) {
                                            return p.used && p.credential == credential;
                                        }) >= ProvingPerCredential;
    // Of its own, only one that has stopped answering gives way: the place is the first
    // endpoint's while it answers.
    for (ProvingLogin& p : *bucket)
    {
        if (ownShare && (!p.used || p.credential != credential)) continue;
        if (!MayGiveWay(p, credential, now)) continue;
        if (!room.place || !p.used || (room.place->used && GoesBefore(p, *room.place, now)))
        {
            room.place = &p;
            if (!p.used) break;
        }
    }
    if (!room.place) return room;
    // The index bucket has room when an entry is empty or names the place's login.
    ProvingLogin* going = nullptr;
    for (const std::uint32_t entry : m_index[IndexOf(from, id)])
    {
        if (entry == 0 || (room.place->used && entry - 1 == room.place->place)) return room;
        ProvingLogin& named = At(entry - 1);
        if (MayGiveWay(named, credential, now) && (!going || GoesBefore(named, *going, now))) going = &named;
    }
    if (!going) return {};
    room.alsoGoing = going;
    return room;
}

std::string_view ProvingLogins::WhyItGoes(const ProvingLogin& login, double now) const
{
    return TimeIsUp(login, now)  ? "did not answer in time"
           : Stopped(login, now) ? "stopped answering, gave way to a new login"
                                 : "gave way to a new login";
}

void ProvingLogins::Start(ProvingLogin& place, const Endpoint& from, std::uint64_t credential,
                          std::span<const std::uint8_t, DatagramKeySize> key, std::string_view name,
                          std::int32_t loginId, std::uint8_t id, double now)
{
    // Its number: where it lies in its bucket.
    const std::size_t bucket = BucketOf(credential);
    const auto number = static_cast<std::uint32_t>(
        bucket * ProvingBucketSize + static_cast<std::size_t>(&place - m_buckets[bucket]->data()));
    place = ProvingLogin{};
    place.used = true;
    place.endpoint = from;
    place.credential = credential;
    place.place = number;
    std::copy(key.begin(), key.end(), place.key.begin());
    SetFieldText(place.name.data(), place.name.size(), name.substr(0, PlayerNameLimit));
    place.loginId = loginId;
    place.loginTime = place.since = place.toldAt = place.probeSince = place.lastDrawn = now;
    place.id = id;
    place.probes[0] = DrawProbe();
    place.drawn = 1;
    place.lastAcked = AnswerSequence;
    place.answerOwed = place.probeOwed = true;
    for (std::uint32_t& entry : m_index[IndexOf(from, id)])
        if (entry == 0)
        {
            entry = number + 1;
            break;
        }
    m_holder[id] = number + 1;
    ++m_count;
}

void ProvingLogins::Forget(ProvingLogin& login)
{
    if (!login.used) return;
    Unhold(login);
    if (login.counted)
        if (const auto counted = m_counted.find(login.endpoint.address()); counted != m_counted.end())
        {
            std::erase(counted->second, login.place);
            if (counted->second.empty()) m_counted.erase(counted);
        }
    for (std::uint32_t& entry : m_index[IndexOf(login.endpoint, login.id)])
        if (entry == login.place + 1) entry = 0;
    if (login.id != 0 && m_holder[login.id] == login.place + 1) m_holder[login.id] = 0;
    --m_count;
    login = ProvingLogin{};
}

ProvingLogins::Step ProvingLogins::Check(ProvingLogin& login, const QRXSeriC::MessageHeader& header,
                                         double now)
{
    // Without a client id: the login's own copies, or a sender that has no answer.
    if (header.mpid == 0) return Step::None;
    const std::uint16_t acknowledged = header.mrqlastokseq;
    if (header.mpid != login.id) return Step::Wrong;
    // Only its newest datagram tells what it has received: one sent again when asked for
    // acknowledges what it did when it first went.
    if (!login.NoteNewest(header.mrqseq)) return Step::None;
    const int oldest = login.Oldest();
    for (int i = 0; i < login.drawn; ++i)
        if (!login.Acked(i) && acknowledged == login.probes[static_cast<std::size_t>(i)])
        {
            login.roundTrip = now - (i == oldest ? login.probeSince : login.lastDrawn);
            login.acked = static_cast<std::uint8_t>(login.acked | 1 << i);
            login.lastAcked = acknowledged;
            login.passedWith = header.mrqseq;
            if (++login.passed == ProofProbes) return Step::Proved;
            const int next = login.Oldest();
            if (next == login.drawn)
                Draw(login, now);
            else if (next < i)
            {
                // One drawn before it is still not acknowledged (lost, or overtaken on the
                // way): it goes again at once.
                login.owedProbe = static_cast<std::uint8_t>(next);
                login.probeOwed = true;
            }
            else
                login.probeSince = login.lastDrawn;
            return Step::Passed;
        }
    // What came just before the probes in flight: sent before they came. Once the first
    // probe passed, the next goes with the second datagram of the login's after the one
    // that passed it: so the two come to the client two of its frames apart, each
    // acknowledged in a frame of its own. Else the oldest goes again once a while has passed.
    if (acknowledged == login.lastAcked)
    {
        if (login.passed > 0 && login.drawn < ProofProbes &&
            static_cast<std::uint16_t>(header.mrqseq - login.passedWith) >= PipelineDatagrams)
        {
            Draw(login, now);
            return Step::Again;
        }
        if (login.probeOwed || now - login.probeTime < ProbeInterval) return Step::None;
        login.owedProbe = static_cast<std::uint8_t>(oldest);
        login.probeOwed = true;
        return Step::Again;
    }
    // Anything else it was sent before: overtaken.
    if (acknowledged == AnswerSequence) return Step::None;
    for (int i = 0; i < login.drawn; ++i)
        if (login.Acked(i) && acknowledged == login.probes[static_cast<std::size_t>(i)]) return Step::None;
    return Step::Wrong;
}

void ProvingLogins::Draw(ProvingLogin& login, double now)
{
    login.probes[login.drawn] = DrawProbe();
    login.owedProbe = login.drawn++;
    login.lastDrawn = now;
    if (login.Oldest() == login.owedProbe) login.probeSince = now;
    login.probeOwed = true;
}

ProvingLogins::IdDraw ProvingLogins::DrawId(const std::bitset<256>& taken,
                                            const boost::asio::ip::address& from, double now)
{
    std::array<std::uint8_t, 255> free{};
    std::size_t count = 0;
    ProvingLogin* going = nullptr;
    for (int i = 1; i <= 255; ++i)
    {
        const auto id = static_cast<std::uint8_t>(i);
        if (taken.test(id)) continue;
        if (m_holder[id] == 0)
            free[count++] = id;
        else if (ProvingLogin& holder = At(m_holder[id] - 1);
                 count == 0 && LendsId(holder, now) && (!going || LendsBefore(holder, *going, now)))
            going = &holder;
    }
    if (count > 0)
    {
        Source source{this};
        return {free[std::uniform_int_distribution<std::size_t>(0, count - 1)(source)], nullptr};
    }
    if (!going) going = RichestUnproven(taken, from);
    if (!going) return {};
    return {going->id, going};
}

ProvingLogin* ProvingLogins::RichestUnproven(const std::bitset<256>& taken,
                                             const boost::asio::ip::address& from)
{
    // The logins that hold an id and have acknowledged no probe, by address.
    std::array<ProvingLogin*, 255> unproven{};
    std::size_t count = 0;
    for (int i = 1; i <= 255; ++i)
        if (!taken.test(static_cast<std::size_t>(i)) && m_holder[i] != 0)
            if (ProvingLogin& holder = At(m_holder[i] - 1); holder.passed == 0) unproven[count++] = &holder;
    std::sort(unproven.begin(), unproven.begin() + static_cast<std::ptrdiff_t>(count),
              [](const ProvingLogin* a, const ProvingLogin* b)
              {
                  if (a->endpoint.address() != b->endpoint.address())
                      return a->endpoint.address() < b->endpoint.address();
                  return a->toldAt < b->toldAt;
              });
    std::size_t own = 0;
    std::size_t most = 0;
    ProvingLogin* oldest = nullptr;
    for (std::size_t first = 0, next = 0; first < count; first = next)
    {
        while (next < count && unproven[next]->endpoint.address() == unproven[first]->endpoint.address())
            ++next;
        const std::size_t held = next - first;
        if (unproven[first]->endpoint.address() == from)
            own = held;
        else if (held > most || (held == most && oldest && unproven[first]->toldAt < oldest->toldAt))
        {
            most = held;
            oldest = unproven[first];
        }
    }
    // Only from an address that holds more than the new login's will with it.
    return most > own + 1 ? oldest : nullptr;
}

std::uint16_t ProvingLogins::DrawProbe()
{
    Source source{this};
    return static_cast<std::uint16_t>(0x10000 - std::uniform_int_distribution<int>(1, ProofWindow)(source));
}

std::uint32_t ProvingLogins::Random()
{
    return m_seeded ? static_cast<std::uint32_t>((*m_seeded)()) : m_random();
}

std::size_t ProvingLogins::SweepShare(double now)
{
    if (m_sweepTime < 0) m_sweepTime = now;
    const double share = std::clamp((now - m_sweepTime) / ProvingSweepSeconds, 0.0, 1.0);
    const auto count = static_cast<std::size_t>(std::ceil(share * static_cast<double>(m_buckets.size())));
    if (count > 0) m_sweepTime = now;
    return count;
}
