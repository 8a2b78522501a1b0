#include "StandIns/WebService/KeptPages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
// A page's worth is held as the log2 of what it would be worth at the clock's origin:
// that stays as it is between the page's views, so pages compare without being brought
// up to date, and a view at `now` adds 2^(now / half-life) to it. Only differences of
// these are raised to powers, so none overflows however long the service runs.
constexpr double NoViews = std::numeric_limits<double>::lowest();

double WithView(double worth, double now)
{
    const double view = now / KeptPages::HalfLifeSeconds;
    const double high = std::max(worth, view);
    return high + std::log2(1.0 + std::exp2(std::min(worth, view) - high));
}

KeptPages::Clock SteadySeconds()
{
    return [origin = std::chrono::steady_clock::now()]
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count(); };
}
} // namespace

struct KeptPages::State : std::enable_shared_from_this<State>
{
    // What the replies of a page hold: while any does, the page is held. The last to let
    // go has the pages trimmed to their bound.
    struct Hold
    {
        Hold(std::shared_ptr<State> of, std::shared_ptr<const std::string> text)
            : state(std::move(of)), html(std::move(text))
        {
        }
        ~Hold() { state->LetGo(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        const std::shared_ptr<State> state;
        const std::shared_ptr<const std::string> html;
    };
    // A page as made; one made for the first time has no text yet (other views of it
    // wait), one made again keeps the text made before until it is done.
    struct Page
    {
        std::shared_ptr<const std::string> html;
        RunStore::StandingsStamp stamp;
        bool making = false;
        // What the replies of its text hold (none: it is loose).
        std::weak_ptr<Hold> held;
        // Its worth (WithView), and the count of views in all at its latest view.
        double worth = NoViews;
        std::uint64_t viewed = 0;
    };

    State(std::size_t bound, int rebuilds, Make makePage, Unchanged unchangedStamp, Clock seconds)
        : boundBytes(bound), mostRebuilds(rebuilds), make(std::move(makePage)),
          unchanged(std::move(unchangedStamp)), clock(seconds ? std::move(seconds) : SteadySeconds())
    {
    }

    // The page of run `id` as it may be served now (viewed now), held; nothing when it
    // is to be made.
    std::shared_ptr<const std::string> KeptLocked(long long id);
    // The page's text as a reply holds it.
    std::shared_ptr<const std::string> HoldLocked(Page& page);
    // A view of the page, now.
    void ViewedLocked(Page& page);
    // Lets go of pages no reply holds beyond the bound, those of least worth first.
    void TrimLocked();
    void RememberLocked(long long id, double worth);
    void DropLocked(long long id);
    // The last reply holding a page has let it go.
    void LetGo();
    // Makes the page of run `id` again (its standings changed), on a thread that may wait.
    void Rebuild(long long id);

    const std::size_t boundBytes;
    const int mostRebuilds;
    const Make make;
    const Unchanged unchanged;
    const Clock clock;
    mutable std::mutex mutex;
    std::condition_variable made;
    std::unordered_map<long long, Page> pages;
    // The worth of pages the bound let go, by run id.
    std::unordered_map<long long, double> remembered;
    std::uint64_t views = 0;
    std::size_t keptBytes = 0;
    int rebuilding = 0; // queued or being made
};

KeptPages::KeptPages(std::size_t boundBytes, int mostRebuilds, Make make, Unchanged unchanged, Clock clock)
    : m_state(std::make_shared<State>(boundBytes, mostRebuilds, std::move(make), std::move(unchanged),
                                      std::move(clock)))
{
}

void KeptPages::State::ViewedLocked(Page& page)
{
    page.worth = WithView(page.worth, clock());
    page.viewed = ++views;
}

void KeptPages::State::TrimLocked()
{
    if (keptBytes <= boundBytes) return;
    // Pages no reply holds take at most the bound; beyond it, those of least worth go
    // first. A page being sent stays while it is: its bytes are held for its replies
    // anyway (charged to the connections' memory room), and a view of it meanwhile is
    // answered from it rather than made again.
    const auto isLoose = [](const Page& page) { return page.html && !page.making && page.held.expired(); };
    std::size_t looseBytes = 0;
    for (const auto& [id, page] : pages)
        if (isLoose(page)) looseBytes += page.html->size();
    if (looseBytes <= boundBytes) return;
    using Entry = decltype(pages)::iterator;
    std::vector<Entry> loose;
    for (auto page = pages.begin(); page != pages.end(); ++page)
        if (isLoose(page->second)) loose.push_back(page);
    // A heap of the least worth on top: a pass over the loose pages, and a step for
    // each that goes (mostly one, for the page just made or let go).
    const auto above = [](const Entry& one, const Entry& other)
    {
        return std::tie(one->second.worth, one->second.viewed) >
               std::tie(other->second.worth, other->second.viewed);
    };
    std::make_heap(loose.begin(), loose.end(), above);
    while (looseBytes > boundBytes)
    {
        std::pop_heap(loose.begin(), loose.end(), above);
        const Entry page = loose.back();
        loose.pop_back();
        looseBytes -= page->second.html->size();
        keptBytes -= page->second.html->size();
        RememberLocked(page->first, page->second.worth);
        pages.erase(page);
    }
}

void KeptPages::State::RememberLocked(long long id, double worth)
{
    remembered[id] = worth;
    if (remembered.size() <= 2 * MostRemembered) return;
    // Forgotten in a batch, those of least worth, so that each page let go costs a
    // share of one pass.
    std::vector<std::pair<double, long long>> byWorth;
    byWorth.reserve(remembered.size());
    for (const auto& [page, pageWorth] : remembered)
        byWorth.emplace_back(pageWorth, page);
    std::nth_element(byWorth.begin(), byWorth.begin() + MostRemembered, byWorth.end(), std::greater<>());
    remembered.clear();
    for (auto page = byWorth.begin(); page != byWorth.begin() + MostRemembered; ++page)
        remembered.emplace(page->second, page->first);
}

void KeptPages::State::DropLocked(long long id)
{
    const auto page = pages.find(id);
    if (page == pages.end()) return;
    keptBytes -= page->second.html ? page->second.html->size() : 0;
    pages.erase(page);
}

void KeptPages::State::LetGo()
{
    std::lock_guard lock(mutex);
    TrimLocked();
}

std::shared_ptr<const std::string> KeptPages::State::HoldLocked(Page& page)
{
    // A hold of the page's text made before stays the page's while any reply has it
    // (it is never the last here: the pointer returned holds it too).
    std::shared_ptr<Hold> hold = page.held.lock();
    if (!hold)
    {
        hold = std::make_shared<Hold>(shared_from_this(), page.html);
        page.held = hold;
    }
    return {hold, hold->html.get()};
}

std::shared_ptr<const std::string> KeptPages::State::KeptLocked(long long id)
{
    const auto kept = pages.find(id);
    if (kept == pages.end() || !kept->second.html) return nullptr;
    // While it is made again for standings that changed, views get the one made before.
    if (!kept->second.making && !unchanged(kept->second.stamp)) return nullptr;
    // A view only adds to a page's worth, so none goes for it: whatever leaves a page
    // loose (made, made again, let go) trims the pages there and then.
    ViewedLocked(kept->second);
    return HoldLocked(kept->second);
}

void KeptPages::State::Rebuild(long long id)
{
    RunStore::StandingsStamp stamp;
    std::shared_ptr<const std::string> html;
    bool failed = false;
    try
    {
        html = make(id, stamp);
    }
    catch (const std::exception&)
    {
        // The page made before stays; a view after it asks again.
        failed = true;
    }
    std::lock_guard lock(mutex);
    --rebuilding;
    const auto kept = pages.find(id);
    if (kept == pages.end()) return;
    Page& page = kept->second;
    page.making = false;
    if (!html)
    {
        // No such run any more (removed by the operator); or the page made before
        // stays, and counts towards the bound again now that it is not being made.
        if (!failed) DropLocked(id);
        TrimLocked();
        return;
    }
    keptBytes += html->size();
    keptBytes -= page.html->size();
    page.html = std::move(html);
    page.stamp = std::move(stamp);
    // The replies of the text made before hold that one, not this.
    page.held.reset();
    TrimLocked();
}

std::shared_ptr<const std::string> KeptPages::AtOnce(long long id, const Later& later)
{
    State& state = *m_state;
    std::shared_ptr<const std::string> html;
    bool rebuild = false;
    {
        std::lock_guard lock(state.mutex);
        const auto kept = state.pages.find(id);
        if (kept == state.pages.end() || !kept->second.html) return nullptr;
        State::Page& page = kept->second;
        // Its standings changed: answered with the one made before all the same, and
        // made again once, by the first view that finds them changed.
        if (!page.making && !state.unchanged(page.stamp))
        {
            if (!later) return nullptr;
            if (state.rebuilding < state.mostRebuilds)
            {
                page.making = rebuild = true;
                ++state.rebuilding;
            }
        }
        state.ViewedLocked(page);
        html = state.HoldLocked(page);
    }
    if (rebuild) later([kept = m_state, id] { kept->Rebuild(id); });
    return html;
}

std::shared_ptr<const std::string> KeptPages::View(long long id)
{
    State& state = *m_state;
    std::shared_ptr<const std::string> html;
    std::unique_lock lock(state.mutex);
    while (!html)
    {
        if ((html = state.KeptLocked(id))) break;
        auto kept = state.pages.find(id);
        if (kept != state.pages.end() && kept->second.making)
        {
            state.made.wait(lock);
            continue;
        }
        // Made anew: this view makes it, the others wait for it (or, when it was made
        // before, get that one). The entry stays where it is meanwhile (none takes a
        // page being made away), though the map may grow around it. A page the bound
        // let go takes up its worth where it left it.
        if (kept == state.pages.end())
        {
            kept = state.pages.try_emplace(id).first;
            if (const auto known = state.remembered.find(id); known != state.remembered.end())
            {
                kept->second.worth = known->second;
                state.remembered.erase(known);
            }
        }
        State::Page& entry = kept->second;
        entry.making = true;
        lock.unlock();
        RunStore::StandingsStamp stamp;
        std::shared_ptr<const std::string> made;
        try
        {
            made = state.make(id, stamp);
        }
        catch (...)
        {
            lock.lock();
            state.DropLocked(id);
            state.made.notify_all();
            throw;
        }
        lock.lock();
        state.made.notify_all();
        if (!made)
        {
            state.DropLocked(id);
            break;
        }
        state.keptBytes -= entry.html ? entry.html->size() : 0;
        entry.html = std::move(made);
        entry.stamp = std::move(stamp);
        entry.making = false;
        entry.held.reset();
        state.keptBytes += entry.html->size();
        state.ViewedLocked(entry);
        // Held, it stays through the trim: it is about to be sent.
        html = state.HoldLocked(entry);
        state.TrimLocked();
    }
    return html;
}

std::size_t KeptPages::Bytes() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->keptBytes;
}
