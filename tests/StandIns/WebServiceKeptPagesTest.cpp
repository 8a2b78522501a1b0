// The pages kept as made, on their own (pages of 100 bytes unless the test says, made by
// the test, their standings changed when it says, on a clock it moves): a page whose
// standings changed answered at once and made again once, the pages replies held
// trimmed to the bound as the last lets go, and which pages the bound keeps: pages age
// by one clock, however they were viewed, and no sequence of views keeps a page viewed
// often from being kept.
#include "StandIns/WebService/KeptPages.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Pages of 100 bytes (or as `bytes` says): the run's id and how many pages were made
// before it.
struct Pages
{
    std::atomic<int> made{0};
    std::atomic<long long> generation{0};
    std::vector<std::function<void()>> later;
    // The seconds of the pages' clock.
    double now = 0;
    std::map<long long, std::size_t> bytes;
    // The text last made of each page, as long as anything holds it, and how often each
    // was made.
    std::mutex textsMutex;
    std::map<long long, std::weak_ptr<const std::string>> texts;
    std::map<long long, int> makes;
    KeptPages pages;

    explicit Pages(std::size_t bound, int rebuilds = 4)
        : pages(
              bound, rebuilds,
              [this](long long id, RunStore::StandingsStamp& stamp)
              {
                  stamp.generation = generation;
                  const std::string text = std::to_string(id) + "/" + std::to_string(made++);
                  std::lock_guard lock(textsMutex);
                  const std::size_t size = bytes.contains(id) ? bytes[id] : 100;
                  auto page =
                      std::make_shared<const std::string>(text + std::string(size - text.size(), ' '));
                  texts[id] = page;
                  ++makes[id];
                  return page;
              },
              [this](const RunStore::StandingsStamp& stamp) { return stamp.generation == generation; },
              [this] { return now; })
    {
    }
    std::shared_ptr<const std::string> AtOnce(long long id)
    {
        return pages.AtOnce(id, [this](std::function<void()> work) { later.push_back(std::move(work)); });
    }
    // A view as the service answers it, its reply sent at once: from the page kept, or
    // made.
    void Show(long long id)
    {
        if (AtOnce(id)) return;
        ASSERT_NE(pages.View(id), nullptr) << id;
    }
    // The page's text; "" for none.
    static std::string Text(const std::shared_ptr<const std::string>& page) { return page ? *page : ""; }
    void RunLater()
    {
        auto work = std::move(later);
        later.clear();
        for (auto& step : work)
            step();
    }
};
} // namespace

TEST(WebServiceKeptPagesTest, APageWhoseStandingsChangedIsAnsweredAtOnceAndMadeAgainOnce)
{
    Pages kept(1000);
    // Never made: to be made, by a view that may wait.
    EXPECT_EQ(kept.AtOnce(1), nullptr);
    const std::string first = Pages::Text(kept.pages.View(1));
    EXPECT_EQ(Pages::Text(kept.AtOnce(1)), first);
    EXPECT_TRUE(kept.later.empty());

    // Its standings change: every view is answered with the one made before, and one
    // rebuild is queued for all of them.
    ++kept.generation;
    for (int view = 0; view < 3; ++view)
        EXPECT_EQ(Pages::Text(kept.AtOnce(1)), first) << view;
    EXPECT_EQ(Pages::Text(kept.pages.View(1)), first);
    ASSERT_EQ(kept.later.size(), 1u);
    EXPECT_EQ(kept.made, 1);
    kept.RunLater();
    EXPECT_EQ(kept.made, 2);
    const std::string second = Pages::Text(kept.AtOnce(1));
    EXPECT_NE(second, first);
    EXPECT_EQ(Pages::Text(kept.pages.View(1)), second);
    EXPECT_TRUE(kept.later.empty());
    EXPECT_EQ(kept.made, 2);
}

TEST(WebServiceKeptPagesTest, AtMostSoManyChangedPagesAreMadeAgainAtOnceTheOthersAnsweredAsMadeBefore)
{
    Pages kept(1000, 2);
    for (long long id = 1; id <= 4; ++id)
        ASSERT_NE(kept.pages.View(id), nullptr);
    ++kept.generation;
    for (long long id = 1; id <= 4; ++id)
        EXPECT_EQ(Pages::Text(kept.AtOnce(id)).substr(0, 3),
                  std::to_string(id) + "/" + std::to_string(id - 1));
    EXPECT_EQ(kept.later.size(), 2u);
    kept.RunLater();
    // Two made again; the others' next views queue theirs.
    for (long long id = 1; id <= 4; ++id)
        kept.AtOnce(id);
    ASSERT_EQ(kept.later.size(), 2u);
    kept.RunLater();
    EXPECT_EQ(kept.made, 8);
    EXPECT_TRUE(kept.later.empty());
}

TEST(WebServiceKeptPagesTest, APageViewedAgainOutlivesPagesViewedOnce)
{
    // Room for two pages and a half, the clock standing still. A page viewed again stays
    // while any number of pages viewed once each (readers of distinct pages, more often
    // than it is viewed) come and go after its latest view; among the pages viewed once,
    // the least recently viewed go first.
    Pages kept(250);
    ASSERT_NE(kept.pages.View(1), nullptr);
    ASSERT_NE(kept.AtOnce(1), nullptr);
    for (long long id = 2; id <= 10; ++id)
    {
        ASSERT_NE(kept.pages.View(id), nullptr);
        EXPECT_LE(kept.pages.Bytes(), 250u) << id;
    }
    EXPECT_NE(kept.AtOnce(1), nullptr);
    EXPECT_NE(kept.AtOnce(10), nullptr);
    EXPECT_EQ(kept.AtOnce(9), nullptr);
    EXPECT_EQ(kept.made, 10);
}

TEST(WebServiceKeptPagesTest, PagesThatRepliesHeldAreTrimmedToTheBoundAsTheLastLetsGo)
{
    // Room for two pages and a half; four held by their replies at once stay kept.
    Pages kept(250);
    std::vector<std::shared_ptr<const std::string>> replies;
    for (long long id = 1; id <= 4; ++id)
    {
        replies.push_back(kept.pages.View(id));
        replies.push_back(kept.AtOnce(id)); // a second view of it
    }
    EXPECT_EQ(kept.pages.Bytes(), 400u);
    // The first's replies end: it alone would fit, so it stays while the others are held.
    replies.erase(replies.begin(), replies.begin() + 2);
    EXPECT_EQ(kept.pages.Bytes(), 400u);
    // All of them end: of these pages of equal worth the least recently viewed go at
    // once, their texts with them, with no view to come.
    replies.clear();
    EXPECT_LE(kept.pages.Bytes(), 250u);
    EXPECT_TRUE(kept.texts[1].expired());
    EXPECT_TRUE(kept.texts[2].expired());
    EXPECT_FALSE(kept.texts[4].expired());
    EXPECT_EQ(Pages::Text(kept.AtOnce(4)), "4/3" + std::string(97, ' '));
}

TEST(WebServiceKeptPagesTest, PagesViewedAgainAgeLikeAnyOther)
{
    // Room for two pages and a half: page 1 viewed `views` times, then, `later` seconds
    // on, pages 2 and 3 once each. Page 1 is then worth views / 2^(later / 5), each of
    // the others 1: while it is worth more it stays and page 2 (the least recently
    // viewed of the others) goes; once it is worth less, it goes.
    const struct
    {
        int views;
        double later;
        bool stays;
    } cases[] = {{1, 0.0, false}, {2, 0.0, true},   {2, 4.9, true},    {2, 5.1, false},
                 {8, 14.9, true}, {8, 15.1, false}, {100, 33.0, true}, {100, 33.5, false}};
    for (const auto& row : cases)
    {
        Pages kept(250);
        for (int view = 0; view < row.views; ++view)
            kept.Show(1);
        kept.now = row.later;
        kept.Show(2);
        kept.Show(3);
        EXPECT_EQ(!kept.texts[1].expired(), row.stays) << row.views << " views, " << row.later << " s";
        EXPECT_EQ(kept.texts[2].expired(), row.stays) << row.views << " views, " << row.later << " s";
        EXPECT_FALSE(kept.texts[3].expired()) << row.views << " views, " << row.later << " s";
    }
}

TEST(WebServiceKeptPagesTest, NoSequenceOfViewsKeepsAPageViewedOftenFromBeingKept)
{
    // A page viewed one view at a time every `popularSteps` tenths of a second (1: 10 times
    // a second) for 30 s, beside other viewers' pages (ids from 1, filling the bound but
    // for 99 bytes) viewed `viewsEach` times each as the other viewers begin, then each
    // again every `every` s (0: never), and pages never viewed before, each viewed once,
    // `fresh` every 0.1 s. The other viewers begin `from` s after the page's first view
    // (before it, when negative). However they view pages less often than it, it is made
    // a few times at most, then kept: on none of its last 5 s of views.
    const struct
    {
        const char* what;
        int popularSteps;
        int pages;
        std::size_t pageBytes;
        int viewsEach;
        double every;
        int fresh;
        double from;
        int mostMade;
    } cases[] = {
        {"1,180 pages viewed twice each up to the bound", 1, 1180, 100, 2, 0, 0, 0, 3},
        {"100 pages viewed twice each, then each once a second", 1, 100, 100, 2, 1.0, 0, 0, 3},
        {"100 pages viewed twice each, then 300 pages a second each once", 1, 100, 100, 2, 0, 30, 0, 3},
        // Worth 20 each against its 72 (1 - 2^(-t / 5)): above it for some 1.8 s.
        {"100 pages viewed 20 times each", 1, 100, 100, 20, 0, 0, 0, 20},
        // Worth some 58 each: above it for 5 log2(10 / (10 - 8)) s, some 11.6 s.
        {"4 large pages, each viewed 8 times a second, from 30 s before", 1, 4, 2500, 1, 0.125, 0, -30, 125},
        {"4 large pages, each viewed 8 times a second, from 10 s after", 1, 4, 2500, 1, 0.125, 0, 10, 1},
        {"large pages each viewed once, 20 a second", 1, 0, 2500, 0, 0, 2, 0, 1},
        {"large pages each viewed once, 20 a second; the page every 2.5 s", 25, 0, 2500, 0, 0, 2, 0, 2},
    };
    for (const auto& row : cases)
    {
        const long long popular = 1'000'000;
        long long fresh = 2'000'000;
        Pages kept(std::max(row.pages, 4) * row.pageBytes + 99);
        std::vector<double> due(row.pages);
        for (int page = 0; page < row.pages; ++page)
        {
            kept.bytes[page + 1] = row.pageBytes;
            due[page] = row.from + row.every * page / row.pages;
        }
        int madeBefore = 0;
        // Steps of 0.1 s, counted so that the clock reads whole tenths.
        const int begin = static_cast<int>(std::lround(row.from * 10));
        for (int step = std::min(begin, 0); step < 300; ++step)
        {
            kept.now = step / 10.0;
            if (step == begin)
                for (int page = 0; page < row.pages; ++page)
                    for (int view = 0; view < row.viewsEach; ++view)
                        kept.Show(page + 1);
            for (int page = 0; step >= begin && row.every > 0 && page < row.pages; ++page)
                for (; due[page] <= kept.now + 1e-9; due[page] += row.every)
                    kept.Show(page + 1);
            for (int page = 0; step >= begin && page < row.fresh; ++page)
            {
                kept.bytes[fresh] = row.pageBytes;
                kept.Show(fresh++);
            }
            if (step == 250) madeBefore = kept.makes[popular];
            if (step >= 0 && step % row.popularSteps == 0) kept.Show(popular);
        }
        EXPECT_LE(kept.makes[popular], row.mostMade) << row.what;
        EXPECT_EQ(kept.makes[popular], madeBefore) << row.what;
    }
}

TEST(WebServiceKeptPagesTest, APageLetGoTakesUpItsWorthAgainPastAFloodOfPagesLetGo)
{
    // Room for one page: page 1, viewed three times, worth 1.5 five seconds on, is let
    // go for page 2 viewed twice then (worth 2). Twice as many pages as are remembered,
    // each viewed once, come and go. Viewed again, page 1 is worth 2.5: kept, and page 2
    // goes.
    Pages kept(100);
    for (int view = 0; view < 3; ++view)
        kept.Show(1);
    kept.now = 5;
    kept.Show(2);
    kept.Show(2);
    ASSERT_TRUE(kept.texts[1].expired());
    for (long long id = 3; id < 3 + 2 * static_cast<long long>(KeptPages::MostRemembered) + 1; ++id)
        kept.Show(id);
    EXPECT_FALSE(kept.texts[2].expired());
    kept.Show(1);
    EXPECT_EQ(kept.makes[1], 2);
    EXPECT_FALSE(kept.texts[1].expired());
    EXPECT_TRUE(kept.texts[2].expired());
}
