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
// The pages that no reply holds are kept within the bound: those viewed once since they
// were made go first, then those viewed again, the least recently viewed of each first
// (a page viewed 20 times a second is not pushed out by a stream of pages each viewed
// once, more often than it, by readers of many pages); a page that replies hold stays
// while they hold it (its bytes are charged to the connections' memory room anyway, and
// a view of it meanwhile is answered from it rather than made again). The bound is
// applied again as a page is made, and as the last reply holding a page lets it go: the
// pages that readers held go with them.
//
// A page given out (AtOnce, View) is held while the pointer or any copy of it lives; it
// may outlive this object.
//
// Thread-safety: every call from any thread. `make` is called without the pages' mutex,
// on the thread of the view or rebuild that makes the page; `unchanged` under it (it
// must not call back).
#pragma once

#include "StandIns/WebService/RunStore.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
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

    KeptPages(std::size_t boundBytes, int mostRebuilds, Make make, Unchanged unchanged);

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
