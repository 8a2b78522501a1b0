// The result pages the service keeps as made, by run id (WebService.h says what a page
// shows): a page is made once for a state of its run and of the standings it shows (its
// stamp, RunStore::Stamp), and served as made until an upload changes one of those
// standings.
//
//     KeptPages pages(options.pageCacheBytes, options.pageThreads, make, unchanged);
//     auto html = pages.AtOnce(id, later);  // a connection thread: waits for nothing
//     if (!html) html = pages.View(id);     // a page thread: made here when it must be
//
// A view of a kept page is answered at once (AtOnce) with the page as kept. When its
// standings have changed, it is answered with the page made before all the same, and
// one rebuild is queued for it (`later` runs it on a thread that may wait for the
// store); views meanwhile get the one made before, and none queues another. At most
// `mostRebuilds` pages are made again at once: beyond, a changed page is answered as
// made before and queued by a view once one is done (so that views of many kept pages
// after each upload queue no more work ahead of the views that wait for a page to be
// made than the page threads do at once). Only a view of a page never made (or no longer
// kept) waits for a turn: it is made by the first such view (View), the others waiting
// for it.
//
// The pages that no reply holds are kept within the bound, those of least worth going
// first (between equals, the least recently viewed). A page's worth is its views, each
// counting half as much for every HalfLifeSeconds (5 s) since it came: a page viewed
// once is worth 1 as it is viewed and 1/2 five seconds later; one viewed 10 times a
// second, some 72 at any time. One clock ages every page alike, however it was viewed
// before: a page viewed k times and no more is worth less than a page viewed once now
// after 5 log2(k) s (viewed twice: after 5 s). A page the bound lets go leaves its
// worth remembered (for the MostRemembered pages let go of most worth, at least), so
// that its views go on adding to it: a page viewed often is kept once its worth is above
// that of pages making up the bound, though each view until then makes it anew. A page
// that replies hold stays while they hold it (its bytes are charged to the connections'
// memory room anyway, and a view of it meanwhile is answered from it rather than made
// again). The bound is applied again as a page is made, and as the last reply holding a
// page lets it go: the pages that readers held go with them.
//
// What this gives:
//   - a page viewed at least every 2.5 s is, from its second view on, never pushed out
//     by pages each viewed once, however many and however fast (readers of many pages);
//   - no sequence of views holds the kept pages for good: a page viewed 10 times a
//     second, after pages viewed twice each up to the bound, is made on its first three
//     views at most, then kept; after pages viewed k times each, once its worth passes
//     theirs;
//   - to push out a page viewed r times a second, or keep it from being kept, views must
//     keep the bound's bytes less its own in other pages each of more worth than it,
//     that is each viewed more than r times a second (a burst of k views of each keeps
//     them above it for some 5 log2(k / 7r) s): of the largest pages (some 2.1 MB), four,
//     some 4r views a second, each a connection; of pages of 7 KB, some 1,200 r. While
//     they do, each view of the page makes it: a make for four of their views or more,
//     where a view of a page not kept costs a make by itself.
//
// What it costs: a page once viewed often outlasts pages viewed once for 5 log2(w) s
// after its last view, w its worth then (viewed 10 times a second: some 30 s); a page
// new to views stands below pages viewed nearly as often as it for a while (one viewed
// r times a second, below pages each viewed a times a second, for 5 log2(r / (r - a)) s
// or so); a view takes a log2 and an exp2 under the mutex; a trim beyond the bound
// passes over the pages no reply holds and orders them in a heap; the worth
// of up to 2 MostRemembered pages let go is kept (some 50 bytes each).
//
// A page given out (AtOnce, View) is held while the pointer or any copy of it lives; it
// may outlive this object.
//
// Thread-safety: every call from any thread. `make` is called without the pages' mutex,
// on the thread of the view or rebuild that makes the page; `unchanged` and `clock`
// under it (they must not call back).
#pragma once

#include "StandIns/WebService/RunStore.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class KeptPages
{
public:
    // The page of run `id` as made now, with the stamp of the standings it shows;
    // nothing when no such run is stored.
    using Make =
        std::function<std::shared_ptr<const std::string>(long long id, RunStore::StandingsStamp& stamp)>;
    // Whether none of the stamp's standings has changed since it was taken.
    using Unchanged = std::function<bool(const RunStore::StandingsStamp& stamp)>;
    // Runs the work later, on a thread that may wait for the store.
    using Later = std::function<void(std::function<void()> work)>;
    // Seconds on a steady clock, from any origin.
    using Clock = std::function<double()>;

    // A view's worth halves in this time.
    static constexpr double HalfLifeSeconds = 5.0;
    // The pages let go whose worth is remembered: once twice as many are, those of least
    // worth are forgotten down to this many.
    static constexpr std::size_t MostRemembered = 4096;

    // No clock: the steady clock.
    KeptPages(std::size_t boundBytes, int mostRebuilds, Make make, Unchanged unchanged, Clock clock = {});

    // The page of run `id` as kept, viewed now; nothing when it is to be made.
    std::shared_ptr<const std::string> AtOnce(long long id, const Later& later);
    // The page of run `id`, made here when it is not kept or its standings have
    // changed, or when another view is making it for the first time, as that one makes
    // it; nothing when no such run is stored. Throws what `make` throws.
    std::shared_ptr<const std::string> View(long long id);
    // The bytes of the pages kept now.
    std::size_t Bytes() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
