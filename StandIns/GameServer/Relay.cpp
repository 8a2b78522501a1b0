/*
 * Keeps one newest position a player, with a version that rises at each Put, and finds what a
 * recipient lacks by comparing versions, so there is no queue for each recipient. Put lists the
 * changed players, the parts of Fan read that list, and EndRound clears it once they are all done.
 * Pull makes the same pass for one recipient between rounds. RelayPool hands a round to its
 * threads through a generation count under one mutex, the caller taking part 0 and waiting for the
 * rest.
 */
#include "StandIns/GameServer/Relay.h"

#include <algorithm>
#include <sched.h>

// ---- PositionRelay --------------------------------------------------------------------

PositionRelay::PositionRelay() = default;

void PositionRelay::Join(std::uint8_t id)
{
    if (!m_had[id]) m_had[id] = std::make_unique<Had>();
    Had& had = *m_had[id];
    // Starts afresh at the present versions, so what was read before the join counts as had.
    had = Had{};
    for (std::size_t from = 0; from < m_latest.size(); ++from)
        had.version[from] = m_latest[from].version;
}

void PositionRelay::Leave(std::uint8_t id)
{
    // Pull can set behind after EndRound took the count, so the count may lack this recipient; the
    // test keeps it from wrapping below 0.
    if (m_had[id] && m_had[id]->behind && m_behind > 0) --m_behind;
    m_had[id].reset();
    Withdraw(id);
}

void PositionRelay::Put(std::uint8_t from, const QRXSeriC::MPosition& message,
                        std::span<const std::uint8_t> payload)
{
    // With versions 5, 6 and 7 put in one round, the player is listed once, two count as thinned,
    // and a recipient at 4 is sent 7.
    if (m_listed[from])
        ++m_thinned;
    else
    {
        m_listed[from] = true;
        m_changed.push_back(from);
    }
    ++m_puts;
    Latest& latest = m_latest[from];
    ++latest.version;
    latest.valid = true;
    latest.message = message;
    latest.payload.assign(payload.begin(), payload.end());
}

void PositionRelay::Withdraw(std::uint8_t from)
{
    // The version stays, so the next Put is still newer than what any recipient has had.
    m_latest[from].valid = false;
}

std::size_t PositionRelay::Work(std::size_t recipients) const
{
    // With 3 players changed, 10 recipients and 2 behind this gives 32; m_behind keeps rounds due
    // for those behind when nothing new is read.
    return m_changed.size() * recipients + m_behind;
}

void PositionRelay::FanTo(const Recipient& recipient, double now, std::vector<OutgoingDatagram>* out,
                          const Emit& emit, const Waiting& waiting, std::uint64_t& heldBack)
{
    Had* had = m_had[recipient.id].get();
    if (!had || recipient.channel->Closed()) return;
    // What waits for it at the socket goes first; what it has not had waits for a later
    // round, newer positions taking the place of older ones meanwhile.
    if (waiting && waiting(recipient.id))
    {
        // EndRound clears the changed list, so the next round must look at every player for this
        // recipient.
        had->behind = true;
        ++heldBack;
        return;
    }
    bool behind = false;
    // False: nothing more goes to the recipient in this round.
    const auto offer = [&](std::uint8_t from)
    {
        const Latest& latest = m_latest[from];
        if (from == recipient.id || !latest.valid || latest.version <= had->version[from]) return true;
        const std::size_t bytes = sizeof latest.message + latest.payload.size() + DatagramTagSize;
        if (!recipient.channel->Room(bytes))
        {
            behind = true;
            // The version is not marked as had, and the next pass starts with this same player.
            had->next = from;
            return false;
        }
        SharedDatagram datagram =
            recipient.channel->Keep(latest.message, latest.payload, now, ReliableChannel::Kind::Position);
        if (!datagram) return false;
        had->version[from] = latest.version;
        if (out)
            out->push_back({recipient.endpoint, std::move(datagram), recipient.id});
        else
            emit(recipient, datagram);
        return true;
    };
    // From next = 254 the pass goes 254, 255, 1, 2 and so on; id 0 is not visited.
    if (had->behind)
    {
        // Every player in turn, from where its window stopped it.
        for (std::size_t i = 0; i < 255; ++i)
            if (!offer(static_cast<std::uint8_t>((had->next - 1 + i) % 255 + 1))) break;
    }
    else
        for (const std::uint8_t from : m_changed)
            if (!offer(from)) break;
    had->behind = behind;
    if (behind) ++heldBack;
}

void PositionRelay::Pull(const Recipient& recipient, double now, std::vector<OutgoingDatagram>& out)
{
    Had* had = m_had[recipient.id].get();
    // Nothing read since it was last given all it had not had.
    if (!had || had->pulled == m_puts) return;
    std::uint64_t heldBack = 0;
    // Forces the pass over every player, since the changed list may already be cleared.
    had->behind = true;
    FanTo(recipient, now, &out, {}, {}, heldBack);
    m_heldBack.fetch_add(heldBack, std::memory_order_relaxed);
    // Held back by its window: given more once it has room, whatever is read meanwhile.
    if (!had->behind) had->pulled = m_puts;
}

void PositionRelay::Fan(std::span<const Recipient> recipients, std::size_t part, std::size_t parts,
                        double now, std::vector<OutgoingDatagram>* out, const Emit& emit,
                        const Waiting& waiting)
{
    // Counted locally and added once, as parts may run at the same time.
    std::uint64_t heldBack = 0;
    if (!out)
    {
        for (std::size_t i = part; i < recipients.size(); i += parts)
            FanTo(recipients[i], now, nullptr, emit, waiting, heldBack);
        m_heldBack.fetch_add(heldBack, std::memory_order_relaxed);
        return;
    }
    // Each recipient's datagrams, then by turns of the recipients, one each.
    const std::size_t start = out->size();
    // Indexes, not iterators, because out may reallocate as it grows.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = part; i < recipients.size(); i += parts)
    {
        const std::size_t begin = out->size();
        FanTo(recipients[i], now, out, emit, waiting, heldBack);
        if (out->size() > begin) runs.emplace_back(begin, out->size());
    }
    m_heldBack.fetch_add(heldBack, std::memory_order_relaxed);
    if (runs.size() < 2) return;
    std::vector<OutgoingDatagram> turns;
    turns.reserve(out->size() - start);
    // Runs of 3, 1 and 2 datagrams for A, B and C come out as A B C A C A. No run is empty, so
    // each can give one before the finished ones are erased.
    while (!runs.empty())
    {
        for (auto& [next, end] : runs)
            turns.push_back(std::move((*out)[next++]));
        std::erase_if(runs, [](const auto& run) { return run.first == run.second; });
    }
    std::move(turns.begin(), turns.end(), out->begin() + static_cast<std::ptrdiff_t>(start));
}

void PositionRelay::EndRound()
{
    for (const std::uint8_t from : m_changed)
        m_listed[from] = false;
    m_changed.clear();
    // Counted anew here, on one thread, so the parts need not share a tally.
    m_behind = static_cast<std::size_t>(
        std::count_if(m_had.begin(), m_had.end(), [](const auto& had) { return had && had->behind; }));
}

// ---- RelayPool ------------------------------------------------------------------------

RelayPool::RelayPool(std::size_t workers)
{
    // Part 0 is the caller's, so the workers take parts from 1.
    for (std::size_t i = 0; i < workers; ++i)
        m_threads.emplace_back([this, part = i + 1] { Work(part); });
}

RelayPool::~RelayPool()
{
    {
        // Set under the mutex, so a worker about to sleep cannot miss it.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

void RelayPool::Run(std::size_t parts, const Job& job)
{
    if (parts > 1)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_job = &job;
            m_parts = parts;
            // Each worker takes one part, so with more parts than Threads() this would not reach 0
            // and Run would not return.
            m_pending = parts - 1;
            ++m_generation;
        }
        m_wake.notify_all();
    }
    job(0);
    if (parts <= 1) return;
    std::unique_lock lock(m_mutex);
    // The workers hold a pointer to the caller's job, so Run must not return before they finish.
    m_done.wait(lock, [&] { return m_pending == 0; });
    m_job = nullptr;
}

void RelayPool::Work(std::size_t part)
{
    std::uint64_t seen = 0;
    for (;;)
    {
        const Job* job = nullptr;
        {
            std::unique_lock lock(m_mutex);
            // The generation tells a new round from a spurious wake, and a worker not yet asleep
            // at the notify still sees it.
            m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
            if (m_stop) return;
            seen = m_generation;
            // A worker beyond this round's parts is not in m_pending, so it goes back to sleep
            // without counting down.
            if (part >= m_parts) continue;
            job = m_job;
        }
        (*job)(part);
        const std::lock_guard lock(m_mutex);
        if (--m_pending == 0) m_done.notify_one();
    }
}

std::size_t RelayThreadCount()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // If the cores cannot be read, the answer is 1: the server's thread alone.
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&cores)), 1, RelayThreads);
}
