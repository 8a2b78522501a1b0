#include "StandIns/GameServer/ReliableChannel.h"

#include "Network/Dictionary.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <optional>

namespace
{
// The shortest frame of a client's measured (300 frames a second).
constexpr double MinFrameSeconds = 1.0 / 300.0;
// Bounds of a player's measured round trip, in seconds.
constexpr double MinRoundTrip = 0.002;
constexpr double MaxRoundTrip = 1.0;
// The least time over which what a player acknowledges is measured.
constexpr double MinMeasureSeconds = 0.1;
// So bounded, a peer's unacknowledged numbers stay well within what the sequence
// comparisons tell apart.
static_assert(MaxUnacknowledgedBytes / (MinimumDatagramSize + KeptDatagramOverhead) <
              ReliableQueue::Capacity);
static_assert(WindowFloor <= WindowCap);
} // namespace

ReliableChannel::ReliableChannel(std::uint8_t id, std::span<const std::uint8_t> key, double now,
                                 double roundTrip)
    : m_id(id), m_key(key.begin(), key.end()), m_roundTrip(std::clamp(roundTrip, MinRoundTrip, MaxRoundTrip)),
      m_measureStart(now)
{
    m_queue.ownerId = id;
}

void ReliableChannel::Open(double loginTime, std::span<const std::uint16_t> pings, double now)
{
    m_queue.CheckReceive({CSLogin, 0, 1, 0, 0}, loginTime);
    QRXSeriC::MessageHeader answer{SCLogin, m_id};
    m_queue.Stamp(answer, loginTime);
    for (const std::uint16_t sequence : pings)
        m_queue.CheckReceive({CSPing, m_id, sequence, 0, 1}, now);
    m_newestAt = m_toldAt = now;
    // What went missing since the login is judged with the datagram that proved it.
    m_unjudged = m_queue.MissingCount();
}

bool ReliableChannel::Receive(const QRXSeriC::MessageHeader& header, double now, std::uint64_t socketDrops)
{
    // Only the player's newest datagram tells what it has received and asks for now: one
    // that comes late, or again (the client sends its stored datagram as it first went),
    // acknowledges and asks what it did then. Its acknowledgement, read as of now, might
    // even pass what was sent since: the probe its proof acknowledged is numbered half
    // the numbers behind once some 30,000 have gone.
    const bool newest = SequenceAhead(header.mrqseq, m_queue.NewestReceived());
    QRXSeriC::MessageHeader read = header;
    if (newest)
        m_newest = header;
    else
    {
        read.mrqlastokseq = m_queue.PeerAcknowledged();
        read.mrqreqresend = 0;
    }
    const std::size_t skipped = Skipped(header);
    // Heard again after a pause (its frame loop stalled, its socket full meanwhile): it
    // catches up on what went until now, the waits started over.
    if (const double paused = PausedBeyond(now); paused >= 0.0)
    {
        m_paused += paused;
        ++m_advances;
    }
    m_heard = true;
    const bool repeat = m_queue.CheckReceive(read, now);
    if (m_queue.SyncError()) Fail("mrq sync error");
    // What the socket dropped between the player's newest datagrams is not its own
    // missing; a number filled late counts off its own first.
    m_excused = Excused(skipped, socketDrops, m_queue.MissingCount());
    if (newest)
    {
        m_socketDrops = std::max(m_socketDrops, socketDrops);
        m_unjudged = 0;
        // Its frames: the client numbers a datagram a frame (a pause apart).
        if (now - m_newestAt < PauseSeconds)
            m_frame = std::clamp(0.875 * m_frame + 0.125 * (now - m_newestAt), MinFrameSeconds,
                                 ClientFrameSeconds * 2);
        m_newestAt = now;
    }
    // A number of its missing came (an answer, or one merely overtaken): what it was asked
    // for is answered. Nothing it could be asked for missing, nothing waits for an answer.
    else if (!repeat)
        m_askWait.reset();
    if (!FurthestAskable()) m_askWait.reset();
    ForgetAcknowledged(now);
    // Copied out of the packed header: formatting takes it by reference.
    const std::uint16_t acknowledged = read.mrqlastokseq;
    if (SequenceAhead(acknowledged, m_queue.SendCounter()))
        Fail(fmt::format("acknowledges mrqseq:{}, never sent", acknowledged));
    std::uint16_t wanted = 0;
    if (newest && Asks(wanted))
    {
        m_askedFor = wanted;
        m_asked = true;
        m_askTime = now;
    }
    return repeat;
}

std::size_t ReliableChannel::Skipped(const QRXSeriC::MessageHeader& header) const
{
    const std::uint16_t expected = static_cast<std::uint16_t>(m_queue.NewestReceived() + 1);
    const int skipped = static_cast<std::int16_t>(static_cast<std::uint16_t>(header.mrqseq - expected));
    // Jumps of the queue's capacity or more are its sync errors, which note nothing.
    if (skipped <= 0 || static_cast<std::size_t>(skipped) >= ReliableQueue::Capacity) return 0;
    return static_cast<std::size_t>(skipped);
}

std::size_t ReliableChannel::OwnMissingAtProof(std::uint16_t proof, std::uint64_t dropsAtLogin,
                                               std::uint64_t socketDrops)
{
    const std::uint64_t dropped = socketDrops > dropsAtLogin ? socketDrops - dropsAtLogin : 0;
    const int skipped = static_cast<std::int16_t>(static_cast<std::uint16_t>(proof - 2));
    if (skipped <= 0 || static_cast<std::size_t>(skipped) >= ReliableQueue::Capacity) return 0;
    return static_cast<std::size_t>(skipped) -
           static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::size_t>(skipped), dropped));
}

std::size_t ReliableChannel::Excused(std::size_t skipped, std::uint64_t socketDrops,
                                     std::size_t missing) const
{
    // The numbers noted missing since the player's newest datagram so far came, of which
    // the socket's drops since explain as many as it dropped.
    const std::uint64_t dropped = socketDrops > m_socketDrops ? socketDrops - m_socketDrops : 0;
    const std::size_t noted = skipped + m_unjudged;
    return std::min(missing, m_excused + static_cast<std::size_t>(std::min<std::uint64_t>(noted, dropped)));
}

std::size_t ReliableChannel::OwnMissingAfter(const QRXSeriC::MessageHeader& header,
                                             std::uint64_t socketDrops) const
{
    const std::size_t skipped = Skipped(header);
    const std::size_t missing = m_queue.MissingCount() + skipped;
    return missing - Excused(skipped, socketDrops, missing);
}

SharedDatagram ReliableChannel::KeepMessage(std::vector<std::uint8_t> message, double now, Kind kind)
{
    if (Closed() || message.size() < sizeof(QRXSeriC::MessageHeader)) return nullptr;
    QRXSeriC::MessageHeader header;
    std::memcpy(&header, message.data(), sizeof header);
    Stamp(header, now);
    std::memcpy(message.data(), &header, sizeof header);
    return KeepBytes(std::move(message), now, kind);
}

void ReliableChannel::Stamp(QRXSeriC::MessageHeader& header, double now)
{
    m_queue.Stamp(header, now);
    Ask(header, now);
}

std::optional<std::uint16_t> ReliableChannel::FurthestAskable() const
{
    // Within reach, two places or more behind the newest (one a single place behind was
    // probably just overtaken).
    const std::uint16_t newest = m_queue.NewestReceived();
    const std::optional<std::uint16_t> furthest =
        m_queue.MissingFrom(static_cast<std::uint16_t>(newest - (ReliableQueue::Capacity - 2)));
    if (!furthest || static_cast<std::uint16_t>(newest - *furthest) < 2) return std::nullopt;
    return furthest;
}

void ReliableChannel::Ask(QRXSeriC::MessageHeader& header, double now)
{
    header.mrqreqresend = 0;
    const std::uint16_t newest = m_queue.NewestReceived();
    const std::optional<std::uint16_t> furthest = FurthestAskable();
    m_lastMade = now;
    // The newest acknowledged, or the one before a number missing a single place behind.
    const auto acknowledge = [&](std::uint16_t number)
    {
        header.mrqlastokseq = number;
        if (SequenceAhead(number, m_toldAcknowledged))
        {
            m_toldAcknowledged = number;
            m_toldAt = m_newestAt;
        }
    };
    if (!furthest)
    {
        const std::optional<std::uint16_t> overtaken =
            m_queue.MissingFrom(static_cast<std::uint16_t>(newest - 1));
        acknowledge(overtaken ? static_cast<std::uint16_t>(*overtaken - 1) : newest);
        return;
    }
    // The player times its lag from the furthest acknowledgement it was told: once what
    // that acknowledged came AcknowledgeNewestSeconds ago and more came since, the newest
    // is acknowledged, asking nothing.
    if (SequenceAhead(newest, m_toldAcknowledged) && now - m_toldAt >= AcknowledgeNewestSeconds)
    {
        acknowledge(newest);
        return;
    }
    // The number asked for so far, while it is missing, within reach and asked for less
    // than a ResendInterval; else the next missing after it, and after the last, the
    // furthest again.
    const std::int64_t newestPlace = m_queue.PlaceOf(newest);
    const std::int64_t askedBehind = newestPlace - m_askPlace;
    std::optional<std::uint16_t> ask;
    if (m_askPlace != 0 && askedBehind >= 2 &&
        askedBehind <= static_cast<std::int64_t>(ReliableQueue::Capacity) - 2)
    {
        const auto asked = static_cast<std::uint16_t>(newest - askedBehind);
        if (now - m_askSince < ReliableQueue::ResendInterval && m_queue.MissingFrom(asked) == asked)
            ask = asked;
        else if (const std::optional<std::uint16_t> next =
                     m_queue.MissingFrom(static_cast<std::uint16_t>(asked + 1));
                 next && static_cast<std::uint16_t>(newest - *next) >= 2 &&
                 static_cast<std::uint16_t>(newest - *next) < askedBehind)
            ask = next;
    }
    if (!ask) ask = furthest;
    if (m_queue.PlaceOf(*ask) != m_askPlace)
    {
        m_askPlace = m_queue.PlaceOf(*ask);
        m_askSince = now;
    }
    header.mrqreqresend = 1;
    header.mrqlastokseq = static_cast<std::uint16_t>(*ask - 1);
    if (!m_askWait) m_askWait = AskWait{now, PausesAt(now)};
}

SharedDatagram ReliableChannel::Prompt(double now)
{
    // Not while datagrams of the player's wait for the socket: they go first, and a prompt
    // would take their room on a full uplink.
    if (Closed() || !m_heard || m_unsent > 0) return nullptr;
    // Not within a frame of the player's after what last went: the client acknowledges the
    // number of the last datagram it read in a frame, and a prompt's is one it had.
    if (now - m_lastMade < std::max(PromptSeconds, m_frame)) return nullptr;
    // One goes once the player's newest has gone untold for AcknowledgeNewestSeconds (it
    // times its lag from what it was told); or, while its numbers are missing and it is
    // heard (it reads nothing while it pauses), once a datagram of its came since the last
    // prompt: the client answers in a frame, and sends a datagram in each. While what went
    // to it lately is on its way (the newest left within the time it would be overdue; none
    // waits for the socket, above), that carries what is asked and told: none asks, and one
    // tells only once its newest has gone untold for twice AcknowledgeNewestSeconds (on a
    // full uplink, prompts would crowd what waits).
    const bool onItsWay = !m_kept.empty() && now - m_kept.back().lastSent < OverdueAfter();
    const bool stale =
        SequenceAhead(m_queue.NewestReceived(), m_toldAcknowledged) &&
        now - m_toldAt >= (onItsWay ? 2.0 * AcknowledgeNewestSeconds : AcknowledgeNewestSeconds);
    if (!stale && (onItsWay || now - LastHeard() >= PauseSeconds || LastHeard() <= m_lastPrompt ||
                   !FurthestAskable()))
        return nullptr;
    // Numbered as what it acknowledged: a repeat to it, dropped once its header is read.
    QRXSeriC::MPing prompt;
    prompt.header = {SCPing, m_id, m_queue.PeerAcknowledged()};
    Ask(prompt.header, now);
    m_lastPrompt = now;
    std::vector<std::uint8_t> bytes = MessageBytes(prompt, {});
    return SignDatagram(m_key, bytes);
}

SharedDatagram ReliableChannel::KeepBytes(std::vector<std::uint8_t> bytes, double now, Kind kind)
{
    const std::uint16_t sequence = m_queue.SendCounter();
    SharedDatagram datagram = SignDatagram(m_key, bytes);
    // Its number is spent, and nothing could be sent for it again.
    if (!datagram)
    {
        Fail(fmt::format("mrqseq:{} not sent: its tag cannot be made", sequence));
        return nullptr;
    }
    // Kept here rather than in the queue's history, which would hold every datagram of
    // the last 16383 whether acknowledged or not.
    // What a pause under way had lasted when it went is not its own to be excused.
    const double pausing = std::max(PausedBeyond(now), 0.0);
    m_kept.push_back({sequence, kind, 0, 0, m_advances, 0, datagram, now, now, 0.0, m_paused + pausing});
    m_kept.back().serverPaused = ServerPausedAt(now);
    m_keptBytes += datagram->size() + KeptDatagramOverhead;
    EarnAgain(1);
    if (kind == Kind::Introduction) ++m_introductionsInFlight;
    if (m_keptBytes > MaxUnacknowledgedBytes)
    {
        Fail(fmt::format("{} bytes in {} datagrams not acknowledged", m_keptBytes, m_kept.size()));
        return nullptr;
    }
    return datagram;
}

void ReliableChannel::ForgetAcknowledged(double now)
{
    const std::uint16_t acknowledged = m_queue.PeerAcknowledged();
    std::optional<double> sample;
    while (!m_kept.empty() && !SequenceAhead(m_kept.front().sequence, acknowledged))
    {
        const Sent& sent = m_kept.front();
        // A datagram sent again tells no round trip, which copy came being unknown, but the
        // round trip was at least the time since the last copy went: when that is longer,
        // the measure is short (its copies went before an acknowledgement could come).
        if (sent.resends == 0)
            sample = now - sent.time;
        else if (now - sent.lastSent > m_roundTrip)
            sample = now - sent.lastSent;
        if (sent.kind == Kind::Introduction)
        {
            --m_introductionsInFlight;
            // Each introduction acknowledged lets one more go, and one more after a loss
            // cut the window, up to its top.
            m_introductionWindow = std::min(IntroductionWindow, m_introductionWindow + 1);
        }
        const std::size_t bytes = sent.datagram->size() + KeptDatagramOverhead;
        m_keptBytes -= bytes;
        m_measured += bytes;
        m_kept.pop_front();
        EarnAgain(1);
    }
    if (sample) m_roundTrip = std::clamp(0.875 * m_roundTrip + 0.125 * *sample, MinRoundTrip, MaxRoundTrip);
    Measure(now);
}

void ReliableChannel::Measure(double now)
{
    // Over two round trips at least: a loss holds back the acknowledgement of all that
    // came after it until it is made good, then lets it go at once; and the most of the
    // last measures, so that a moment without acknowledgements (a client that stalls)
    // shrinks nothing.
    const double elapsed = now - m_measureStart;
    if (elapsed < std::max(MinMeasureSeconds, 2 * m_roundTrip)) return;
    m_rates[m_rateNext++ % m_rates.size()] = static_cast<double>(m_measured) / elapsed;
    const double rate = *std::max_element(m_rates.begin(), m_rates.end());
    const double window =
        rate * std::max(WindowGain * (m_roundTrip + ClientFrameSeconds), WindowStallSeconds);
    m_window = static_cast<std::size_t>(
        std::clamp(window, static_cast<double>(WindowFloor), static_cast<double>(WindowCap)));
    m_measured = 0;
    m_measureStart = now;
}

bool ReliableChannel::Asks(std::uint16_t& wanted) const
{
    const QRXSeriC::MessageHeader& asked = m_newest;
    if (!asked.mrqreqresend || m_queue.SyncError() || Closed()) return false;
    wanted = static_cast<std::uint16_t>(asked.mrqlastokseq + 1);
    // A request carried by a reordered, older datagram asks for what came since.
    return SequenceAhead(wanted, m_queue.PeerAcknowledged());
}

SharedDatagram ReliableChannel::TakeResend(double now)
{
    if (!m_asked || m_queue.SyncError() || Closed()) return nullptr;
    // Acknowledged since it was asked for: nothing to answer.
    if (!SequenceAhead(m_askedFor, m_queue.PeerAcknowledged()))
    {
        m_asked = false;
        return nullptr;
    }
    if (now - m_lastResendTime <= ReliableQueue::ResendInterval) return nullptr;
    m_asked = false;
    const auto sent =
        std::find_if(m_kept.begin(), m_kept.end(), [&](const Sent& s) { return s.sequence == m_askedFor; });
    // Never sent: nothing to answer. A copy waiting for the socket answers it once it leaves.
    if (sent == m_kept.end() || sent->waiting) return nullptr;
    // The player still asks once the last resend counted had time to reach it and its
    // answer to come back: that resend did not reach it. Asks read before then were made
    // before the resends that answer them could have come.
    if (sent->asked == 0 || m_askTime - sent->askCounted >= OverdueAfter())
    {
        if (sent->asked >= MaxResendsOfOne)
        {
            Fail(fmt::format("asks for mrqseq:{} again after {} resends", m_askedFor, sent->asked));
            return nullptr;
        }
        ++sent->asked;
        sent->askCounted = now;
    }
    WentAgain(*sent, now);
    m_lastResendTime = now;
    return Again(*sent, now);
}

SharedDatagram ReliableChannel::Again(Sent& sent, double now)
{
    // The client reads what the server asks from the last datagram it read in a frame,
    // and drops a repeat only after reading its header: as it first went, a datagram would
    // ask and acknowledge what it did then and hide what is asked now (and the client
    // times its lag from the furthest acknowledgement it read).
    QRXSeriC::MessageHeader header;
    std::memcpy(&header, sent.datagram->data(), sizeof header);
    Ask(header, now);
    // What it already asks and acknowledges (signed when it last went again).
    if (std::memcmp(sent.datagram->data(), &header, sizeof header) == 0) return sent.datagram;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(sent.datagram->size());
    bytes.assign(sent.datagram->begin(), sent.datagram->end() - DatagramTagSize);
    std::memcpy(bytes.data(), &header, sizeof header);
    // Its tag cannot be made: it goes as it went.
    if (SharedDatagram datagram = SignDatagram(m_key, bytes)) sent.datagram = std::move(datagram);
    return sent.datagram;
}

double ReliableChannel::PausedBeyond(double now) const
{
    // Until its first datagram after its proof, what kept it silent was its link.
    return m_heard && now - LastHeard() >= PauseSeconds ? now - LastHeard() - PauseSeconds : -1.0;
}

double ReliableChannel::OverdueAfter() const
{
    // The client acknowledges the next datagram it misses at the earliest a frame later.
    return 1.5 * m_roundTrip + ClientFrameSeconds;
}

bool ReliableChannel::IsOverdue(const Sent& sent, double overdue, double now) const
{
    // Each time again it waits twice as long: a client that is slow to acknowledge is
    // judged by the lag limit, not sent the same datagram over and over. A player catching
    // up after a pause reads what comes: its waits start over as it acknowledges more.
    const int waits = sent.waitsFrom == m_advances ? sent.waits : 0;
    // But never longer than half the time it has left before it is late (once overdue at
    // least): a copy goes within each stretch of it, so one lost in an outage is followed
    // by another after the outage, in time.
    const double left = LeftBeforeLate(sent.time, {sent.paused, sent.serverPaused}, now);
    return now - sent.lastSent >=
           std::min(overdue * static_cast<double>(1 << std::min(waits, 5)), std::max(overdue, left / 2.0));
}

void ReliableChannel::WentAgain(Sent& sent, double now)
{
    ++sent.resends;
    sent.lastSent = now;
    // The waits started over since it last went (a player catching up after a pause).
    if (sent.waitsFrom != m_advances)
    {
        sent.waitsFrom = m_advances;
        sent.waits = 0;
    }
    ++sent.waits;
}

bool ReliableChannel::TakeAgainRoom(double now)
{
    m_againRoom =
        std::min(AgainPerFrame, m_againRoom + (now - m_againTime) * AgainPerFrame / ClientFrameSeconds);
    m_againTime = now;
    if (m_againRoom < 1.0) return false;
    m_againRoom -= 1.0;
    return true;
}

void ReliableChannel::ResendOverdue(double now, const std::function<void(const SharedDatagram&)>& send)
{
    // While the client misses a datagram it asks for it, the one furthest behind, and for
    // the next it misses only once that came: a round trip each. On a slow link that loses
    // some, the losses would then be made good more slowly than they come, until one
    // waited past the lag limit. So while it asks, whatever else is overdue goes again
    // unasked, and the client drops the repeats among them. The one it asks for goes as
    // asked (TakeResend).
    std::uint16_t wanted = 0;
    const double overdue = OverdueAfter();
    if (!Asks(wanted))
    {
        // Asking nothing, it has all it acknowledged and nothing after it: what went since is
        // on its way, or was lost at the tail, which it cannot ask for (it learns of a loss
        // from what comes after it, and little may go to it). So once nothing new went to it
        // for TailAgainWait (or once overdue, when that is longer), the newest goes again:
        // a loss among the others then shows, and it asks. While new datagrams go, they show
        // it, and nothing goes again (a full uplink is not sent the same twice).
        if (m_kept.empty()) return;
        Sent& newest = m_kept.back();
        if (newest.kind == Kind::Introduction || newest.waiting ||
            now - newest.lastSent < std::max(overdue, TailAgainWait))
            return;
        GoAgainOverdue(newest, now, send);
        return;
    }
    for (Sent& sent : m_kept)
    {
        // Kept in the order they went: none later is overdue.
        if (now - sent.time < overdue) break;
        // Introductions go at their own pace (ResendOverdueIntroductions).
        if (sent.kind == Kind::Introduction || sent.sequence == wanted || sent.waiting ||
            !IsOverdue(sent, overdue, now))
            continue;
        // Oldest first; the rest go in the frames after, or once the player received more.
        if (!GoAgainOverdue(sent, now, send)) break;
    }
}

bool ReliableChannel::GoAgainOverdue(Sent& sent, double now,
                                     const std::function<void(const SharedDatagram&)>& send)
{
    if (m_againCredit < 1.0 || !TakeAgainRoom(now)) return false;
    m_againCredit -= 1.0;
    WentAgain(sent, now);
    send(Again(sent, now));
    return true;
}

void ReliableChannel::ResendOverdueIntroductions(double now,
                                                 const std::function<void(const SharedDatagram&)>& send)
{
    if (m_introductionsInFlight == 0 || Closed()) return;
    const double overdue = OverdueAfter();
    bool lost = false;
    std::size_t resent = 0;
    for (Sent& sent : m_kept)
    {
        if (now - sent.time < overdue) break;
        if (sent.kind != Kind::Introduction || sent.waiting || !IsOverdue(sent, overdue, now)) continue;
        if (!lost && now - m_lastWindowCut > m_roundTrip)
        {
            // A loss: the newcomer's link or buffer takes less than was sent.
            m_introductionWindow = std::max(MinIntroductionWindow, m_introductionWindow / 2);
            m_lastWindowCut = now;
        }
        lost = true;
        if (resent >= m_introductionWindow) break;
        ++resent;
        WentAgain(sent, now);
        send(Again(sent, now));
    }
}

ReliableChannel::Pauses ReliableChannel::PausesAt(double now) const
{
    return {m_paused + std::max(PausedBeyond(now), 0.0), ServerPausedAt(now)};
}

bool ReliableChannel::WaitedPastLimit(double since, Pauses then, double heard) const
{
    // Judged by the player's own datagrams, read up to `heard`: its pauses since apart (up
    // to the lag limit again: one that pauses and pauses is judged all the same), and the
    // server's (nothing new could reach the player meanwhile).
    return LeftBeforeLate(since, then, std::min(heard, LastHeard())) < 0.0;
}

double ReliableChannel::LeftBeforeLate(double since, Pauses then, double by) const
{
    const double limit = ReliableQueue::LagLimitSeconds + LagRoundTrips * m_roundTrip;
    const double paused = std::min(m_paused - then.player, ReliableQueue::LagLimitSeconds);
    const double serverPaused = ServerPausedAt(by) - then.server;
    return limit - (by - since - paused - serverPaused);
}

std::string ReliableChannel::Lagging(double heard, double now) const
{
    // A player that sends nothing is judged by the silence limit.
    // One that never left the socket is not late, nor is any after it: they wait behind it.
    if (!m_kept.empty() && !(m_kept.front().waiting && m_kept.front().resends == 0))
    {
        const Sent& front = m_kept.front();
        if (WaitedPastLimit(front.time, {front.paused, front.serverPaused}, heard))
            return fmt::format("mrqseq:{} not acknowledged in {:.1f} s", front.sequence, now - front.time);
    }
    // Asked for its missing numbers, it answered none for as long (the client answers what
    // it still holds, however far behind).
    if (m_askWait && WaitedPastLimit(m_askWait->since, m_askWait->pauses, heard))
        return fmt::format("asks for its mrqseq:{} unanswered for {:.1f} s",
                           FurthestAskable().value_or(m_queue.NewestReceived()), now - m_askWait->since);
    return {};
}

void ReliableChannel::EarnAgain(double datagrams)
{
    // Twice each new datagram and each acknowledged, up to twice what is kept (and a
    // frame's worth): what goes again as overdue follows what the player is sent and
    // receives, and a player that acknowledges nothing new is sent twice what is new to it
    // at most, however it asks.
    m_againCredit =
        std::min(m_againCredit + 2.0 * datagrams, 2.0 * static_cast<double>(m_kept.size()) + AgainPerFrame);
}

void ReliableChannel::Fail(std::string why)
{
    if (m_failure.empty()) m_failure = std::move(why);
}

// ---- What left the owner's socket ----

ReliableChannel::Sent* ReliableChannel::KeptNumbered(std::uint16_t sequence)
{
    // Acknowledged (behind the oldest kept), or never sent.
    if (m_kept.empty() || SequenceAhead(m_kept.front().sequence, sequence)) return nullptr;
    // Kept in the order they were numbered, one number after the other.
    const std::size_t at = static_cast<std::uint16_t>(sequence - m_kept.front().sequence);
    if (at < m_kept.size() && m_kept[at].sequence == sequence) return &m_kept[at];
    const auto sent =
        std::find_if(m_kept.begin(), m_kept.end(), [&](const Sent& s) { return s.sequence == sequence; });
    return sent == m_kept.end() ? nullptr : &*sent;
}

double ReliableChannel::ServerPausedAt(double by) const
{
    return m_serverPaused + (m_unsent > 0 ? std::max(by - m_unsentSince - PauseSeconds, 0.0) : 0.0);
}

void ReliableChannel::NotLeft(std::uint16_t sequence, double now)
{
    // Counted whatever becomes of it here: each that waits leaves once (Left).
    if (m_unsent++ == 0) m_unsentSince = now;
    // Acknowledged meanwhile (an earlier copy came): nothing waits for it here.
    if (Sent* sent = KeptNumbered(sequence)) sent->waiting = true;
}

void ReliableChannel::Left(std::uint16_t sequence, double now)
{
    if (m_unsent > 0)
    {
        // Nothing of the player's left since m_unsentSince: beyond a pause, the server's.
        m_serverPaused = ServerPausedAt(now);
        m_unsentSince = now;
        --m_unsent;
    }
    Sent* sent = KeptNumbered(sequence);
    if (!sent || !sent->waiting) return;
    sent->waiting = false;
    if (sent->resends == 0)
    {
        // Its first copy: it went now.
        sent->time = now;
        sent->paused = m_paused + std::max(PausedBeyond(now), 0.0);
        sent->serverPaused = m_serverPaused;
    }
    // The copy that left answers an ask counted when it was made (TakeResend counts the
    // ask as the copy goes): the answer could reach the player only from now.
    else if (sent->asked > 0 && sent->askCounted == sent->lastSent)
        sent->askCounted = now;
    sent->lastSent = now;
}
