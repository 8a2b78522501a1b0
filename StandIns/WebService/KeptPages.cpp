#include "StandIns/WebService/KeptPages.h"

#include <utility>

struct KeptPages::State
{
    // A page as made; one made for the first time has no text yet (other views of it
    // wait), one made again keeps the text made before until it is done.
    struct Page
    {
        std::shared_ptr<const std::string> html;
        RunStore::StandingsStamp stamp;
        bool making = false;
        std::list<long long>::iterator use;
    };

    State(std::size_t bound, Make makePage, Unchanged unchangedStamp)
        : boundBytes(bound), make(std::move(makePage)), unchanged(std::move(unchangedStamp))
    {
    }

    // The page of run `id` as it may be served now (viewed now); nothing when it is to
    // be made.
    std::shared_ptr<const std::string> KeptLocked(long long id);
    // Lets go of pages no reply holds beyond the bound, the least recently viewed first.
    void TrimLocked();
    void DropLocked(long long id);

    const std::size_t boundBytes;
    const Make make;
    const Unchanged unchanged;
    mutable std::mutex mutex;
    std::condition_variable made;
    std::unordered_map<long long, Page> pages;
    // The order pages were last viewed in, the most recent first.
    std::list<long long> uses;
    std::size_t keptBytes = 0;
};

KeptPages::KeptPages(std::size_t boundBytes, Make make, Unchanged unchanged)
    : m_state(std::make_shared<State>(boundBytes, std::move(make), std::move(unchanged)))
{
}

void KeptPages::State::TrimLocked()
{
    if (keptBytes <= boundBytes) return;
    // Pages no reply holds (only the cache's own reference) take at most the bound;
    // beyond it the least recently viewed of them go. A page being sent stays while it
    // is: its bytes are held for its replies anyway (charged to the connections'
    // budget), and a view of it meanwhile is answered from it rather than made again.
    const auto loose = [](const Page& page) { return page.html && !page.making && page.html.use_count() == 1; };
    std::size_t looseBytes = 0;
    for (const auto& [id, page] : pages)
        if (loose(page)) looseBytes += page.html->size();
    for (auto use = uses.end(); looseBytes > boundBytes && use != uses.begin();)
    {
        --use;
        const auto page = pages.find(*use);
        if (!loose(page->second)) continue;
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

std::shared_ptr<const std::string> KeptPages::State::KeptLocked(long long id)
{
    auto kept = pages.find(id);
    if (kept == pages.end() || !kept->second.html) return nullptr;
    // While it is made again for standings that changed, views get the one made before.
    if (!kept->second.making && !unchanged(kept->second.stamp)) return nullptr;
    // Viewed now: the least recently viewed others go first, should the cache be beyond
    // its bound; this one too when it alone is.
    uses.splice(uses.begin(), uses, kept->second.use);
    TrimLocked();
    kept = pages.find(id);
    return kept == pages.end() ? nullptr : kept->second.html;
}

std::shared_ptr<const std::string> KeptPages::AtOnce(long long id, const Later&)
{
    State& state = *m_state;
    std::lock_guard lock(state.mutex);
    return state.KeptLocked(id);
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
        entry.html = made;
        entry.stamp = std::move(stamp);
        entry.making = false;
        state.keptBytes += made->size();
        state.uses.splice(state.uses.begin(), state.uses, entry.use);
        html = std::move(made);
        // Held here, it stays through the trim: it is about to be sent.
        state.TrimLocked();
    }
    return html;
}

std::size_t KeptPages::Bytes() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->keptBytes;
}

void KeptPages::Trim()
{
    std::lock_guard lock(m_state->mutex);
    m_state->TrimLocked();
}
