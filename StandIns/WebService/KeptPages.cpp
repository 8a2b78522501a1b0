#include "StandIns/WebService/KeptPages.h"

#include <exception>
#include <utility>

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
        std::list<long long>::iterator use;
        // What the replies of its text hold (none: it is loose).
        std::weak_ptr<Hold> held;
        // Viewed again since it was first made.
        bool again = false;
    };

    State(std::size_t bound, int rebuilds, Make makePage, Unchanged unchangedStamp)
        : boundBytes(bound), mostRebuilds(rebuilds), make(std::move(makePage)),
          unchanged(std::move(unchangedStamp))
    {
    }

    // The page of run `id` as it may be served now (viewed now), held; nothing when it
    // is to be made.
    std::shared_ptr<const std::string> KeptLocked(long long id);
    // The page's text as a reply holds it.
    std::shared_ptr<const std::string> HoldLocked(Page& page);
    // Lets go of pages no reply holds beyond the bound, the least recently viewed first.
    void TrimLocked();
    void DropLocked(long long id);
    // The last reply holding a page has let it go.
    void LetGo();
    // Makes the page of run `id` again (its standings changed), on a thread that may wait.
    void Rebuild(long long id);

    const std::size_t boundBytes;
    const int mostRebuilds;
    const Make make;
    const Unchanged unchanged;
    mutable std::mutex mutex;
    std::condition_variable made;
    std::unordered_map<long long, Page> pages;
    // The order pages were last viewed in, the most recent first.
    std::list<long long> uses;
    std::size_t keptBytes = 0;
    int rebuilding = 0; // queued or being made
};

KeptPages::KeptPages(std::size_t boundBytes, int mostRebuilds, Make make, Unchanged unchanged)
    : m_state(std::make_shared<State>(boundBytes, mostRebuilds, std::move(make), std::move(unchanged)))
{
}

void KeptPages::State::TrimLocked()
{
    if (keptBytes <= boundBytes) return;
    // Pages no reply holds take at most the bound; beyond it, the pages viewed once go
    // first, then those viewed again, the least recently viewed of each first. A page
    // being sent stays while it is: its bytes are held for its replies anyway (charged
    // to the connections' memory room), and a view of it meanwhile is answered from it
    // rather than made again.
    const auto loose = [](const Page& page) { return page.html && !page.making && page.held.expired(); };
    std::size_t looseBytes = 0;
    for (const auto& [id, page] : pages)
        if (loose(page)) looseBytes += page.html->size();
    for (const bool again : {false, true})
        for (auto use = uses.end(); looseBytes > boundBytes && use != uses.begin();)
        {
            --use;
            const auto page = pages.find(*use);
            if (!loose(page->second) || page->second.again != again) continue;
            looseBytes -= page->second.html->size();
            keptBytes -= page->second.html->size();
            pages.erase(page);
            use = uses.erase(use);
        }
}

void KeptPages::State::DropLocked(long long id)
{
    const auto page = pages.find(id);
    if (page == pages.end()) return;
    keptBytes -= page->second.html ? page->second.html->size() : 0;
    uses.erase(page->second.use);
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
    auto kept = pages.find(id);
    if (kept == pages.end() || !kept->second.html) return nullptr;
    // While it is made again for standings that changed, views get the one made before.
    if (!kept->second.making && !unchanged(kept->second.stamp)) return nullptr;
    // Viewed now (again): the least recently viewed others go first, should the cache
    // be beyond its bound; this one too when it alone is.
    uses.splice(uses.begin(), uses, kept->second.use);
    kept->second.again = true;
    TrimLocked();
    kept = pages.find(id);
    return kept == pages.end() ? nullptr : HoldLocked(kept->second);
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
        // No such run any more (removed by the operator).
        if (!failed) DropLocked(id);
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
        auto kept = state.pages.find(id);
        if (kept == state.pages.end() || !kept->second.html) return nullptr;
        // Viewed now: the least recently viewed others go first, should the cache be
        // beyond its bound; this one too when it alone is.
        state.uses.splice(state.uses.begin(), state.uses, kept->second.use);
        kept->second.again = true;
        state.TrimLocked();
        kept = state.pages.find(id);
        if (kept == state.pages.end()) return nullptr;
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
        // page being made away), though the map may grow around it.
        if (kept == state.pages.end())
        {
            kept = state.pages.try_emplace(id).first;
            state.uses.push_front(id);
            kept->second.use = state.uses.begin();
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
        state.uses.splice(state.uses.begin(), state.uses, entry.use);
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
