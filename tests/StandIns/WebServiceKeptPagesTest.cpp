// The pages kept as made, on their own (pages of 100 bytes made by the test, their
// standings changed when it says): a page whose standings changed answered at once and
// made again once, and the pages replies held trimmed to the bound as the last lets go.
#include "StandIns/WebService/KeptPages.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Pages of 100 bytes: the run's id and how many pages were made before it.
struct Pages
{
    std::atomic<int> made{0};
    std::atomic<long long> generation{0};
    std::vector<std::function<void()>> later;
    // The text last made of each page, as long as anything holds it.
    std::mutex textsMutex;
    std::map<long long, std::weak_ptr<const std::string>> texts;
    KeptPages pages;

    explicit Pages(std::size_t bound, int rebuilds = 4)
        : pages(
              bound, rebuilds,
              [this](long long id, RunStore::StandingsStamp& stamp)
              {
                  stamp.generation = generation;
                  const std::string text = std::to_string(id) + "/" + std::to_string(made++);
                  auto page = std::make_shared<const std::string>(text + std::string(100 - text.size(), ' '));
                  std::lock_guard lock(textsMutex);
                  texts[id] = page;
                  return page;
              },
              [this](const RunStore::StandingsStamp& stamp) { return stamp.generation == generation; })
    {
    }
    std::shared_ptr<const std::string> AtOnce(long long id)
    {
        return pages.AtOnce(id, [this](std::function<void()> work) { later.push_back(std::move(work)); });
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
    // Room for two pages and a half. A page viewed again stays while any number of
    // pages viewed once each (readers of distinct pages, more often than it is viewed)
    // come and go after its latest view; among the pages viewed once, the least
    // recently viewed go first.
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
    // All of them end: the least recently viewed go at once, their texts with them, with
    // no view to come.
    replies.clear();
    EXPECT_LE(kept.pages.Bytes(), 250u);
    EXPECT_TRUE(kept.texts[1].expired());
    EXPECT_TRUE(kept.texts[2].expired());
    EXPECT_FALSE(kept.texts[4].expired());
    EXPECT_EQ(Pages::Text(kept.AtOnce(4)), "4/3" + std::string(97, ' '));
}
