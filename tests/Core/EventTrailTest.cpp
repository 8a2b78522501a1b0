/*
 * Checks the text that an event trail builds from codes and the time between them, using a clock
 * the test moves by hand. Add appends a code and the rounded seconds since the entry before it;
 * Take closes the text with a header and a final gap, returns it and starts a new trail. The group
 * letter and the take count outlive a Take, so the order of calls within a test matters. The last
 * test uses the static interface, whose trail is shared by the whole process.
 */
#include "Core/EventTrail.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace
{
constexpr std::int64_t Second = 1'000'000'000;

class EventTrailTest : public ::testing::Test
{
protected:
    // Must stay declared before m_trail, whose clock reads it; members are initialised in order of
    // declaration.
    std::int64_t m_now = 1000 * Second;
    EventTrailRecord m_trail{[this] { return m_now; }};
    void Advance(double seconds) { m_now += static_cast<std::int64_t>(seconds * 1e9); }
};
} // namespace

TEST_F(EventTrailTest, TakesTheDocumentedExample)
{
    Advance(2);
    m_trail.Add("TLPre");
    Advance(5);
    m_trail.Add("TLBen");
    m_trail.Add("OnCl");
    // A gap is written after the entry it follows, once the next one arrives, so the newest code
    // has none yet.
    EXPECT_EQ(m_trail.Text(), "Log_0:2,TLPre:5,TLBen:0,OnCl");
    EXPECT_EQ(m_trail.EventCount(), 3);
    Advance(5);
    // 12s is the whole span, 2 + 5 + 5, and 3e the number of events. The take itself supplies the
    // last gap, OnCl:5.
    EXPECT_EQ(m_trail.Take(), "CEV{12s3eULog_0:2,TLPre:5,TLBen:0,OnCl:5,R}");
    EXPECT_EQ(m_trail.EventCount(), 0);
    EXPECT_EQ(m_trail.Text(), "");
}

TEST_F(EventTrailTest, EmptyTakeChangesNothingAndLaterTakesCountUp)
{
    Advance(4);
    EXPECT_EQ(m_trail.Take(), "");
    EXPECT_EQ(m_trail.TakeCount(), 0);
    // The empty take did not restart the clocks: 4 s + 1 s since start.
    Advance(1);
    m_trail.Add("A");
    EXPECT_EQ(m_trail.Take(), "CEV{5s1eULog_0:5,A:0,R}");

    Advance(3);
    m_trail.Add("B");
    // The number after Log_ counts the takes that returned text, and the 3 s run from the last of
    // them.
    EXPECT_EQ(m_trail.Text(), "Log_1:3,B");
    EXPECT_EQ(m_trail.Take(), "CEV{3s1eULog_1:3,B:0,R}");
}

TEST_F(EventTrailTest, RoundsSecondsHalfAwayFromZero)
{
    const struct
    {
        double gap;
        const char* expected;
    } cases[] = {{2.5, ":3,x"}, {2.49, ":2,x"}, {0.0, ":0,x"},
                 {0.5, ":1,x"}, {0.49, ":0,x"}, {59.7, ":60,x"}};
    for (const auto& c : cases)
    {
        // A new trail for each case restarts the gap at the current time, although m_now keeps
        // growing.
        EventTrailRecord trail([this] { return m_now; });
        Advance(c.gap);
        trail.Add("x");
        EXPECT_EQ(trail.Text(), std::string("Log_0") + c.expected) << c.gap;
    }
}

TEST_F(EventTrailTest, EmptyCodeLeavesNothingAfterTheComma)
{
    m_trail.Add("");
    EXPECT_EQ(m_trail.Text(), "Log_0:0,");
}

TEST_F(EventTrailTest, CutsTakenTrailsLongerThan3000Characters)
{
    // "CEV{0s1eU" + "Log_0" + ":0," + code + ":0,R" + "}" is 22 characters plus the code.
    m_trail.Add(std::string(2978, 'c'));
    const std::string whole = m_trail.Take();
    // 22 + 2978 is exactly 3000, the longest text that is kept whole.
    EXPECT_EQ(whole.size(), 3000u);
    EXPECT_EQ(whole.back(), '}');

    m_trail.Add(std::string(2979, 'c'));
    const std::string cut = m_trail.Take();
    // One character more makes 3001. The first 3000 are kept, which drops the closing brace, and
    // the six of "_TRUNC" follow.
    EXPECT_EQ(cut.size(), 3006u);
    EXPECT_EQ(cut.substr(0, 14), "CEV{0s1eULog_1");
    EXPECT_EQ(cut.substr(2990), "cccccc:0,R_TRUNC");
}

TEST_F(EventTrailTest, GroupLetterFollowsTheToken)
{
    m_trail.Add("x");
    EXPECT_EQ(m_trail.Take().substr(0, 9), "CEV{0s1eU");

    // 0x7F and 0x80 lie on either side of the first byte's top bit; the 0xFF behind the first has
    // no effect.
    m_trail.SetGroupFromToken({0x7F, 0xFF});
    EXPECT_EQ(m_trail.Group(), -1);
    m_trail.Add("x");
    EXPECT_EQ(m_trail.Take().substr(0, 9), "CEV{0s1eA");

    m_trail.SetGroupFromToken({0x80});
    EXPECT_EQ(m_trail.Group(), 1);
    m_trail.Add("x");
    EXPECT_EQ(m_trail.Take().substr(0, 9), "CEV{0s1eB");

    try
    {
        m_trail.SetGroupFromToken({});
        FAIL() << "an empty token must throw";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    // The refused token leaves the earlier group in place.
    EXPECT_EQ(m_trail.Group(), 1);
}

TEST(EventTrailGlobal, StaticCallsReachTheProcessTrail)
{
    // Other tests in the process may have added events, so the count is compared with its value
    // before.
    const int before = EventTrail::EventCount();
    EventTrail::Add("T1");
    EXPECT_EQ(EventTrail::EventCount(), before + 1);
    const std::string taken = EventTrail::Take();
    EXPECT_EQ(taken.substr(0, 4), "CEV{");
    EXPECT_NE(taken.find(",T1:"), std::string::npos);
    EXPECT_EQ(EventTrail::EventCount(), 0);
    EXPECT_EQ(EventTrail::Take(), "");
}
