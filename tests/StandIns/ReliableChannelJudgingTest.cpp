// One player's reliable channel at the game server: what it asks of the player (its
// missing numbers in turn, and prompts), how it judges the player's answers, and when a
// datagram or what waits to be told is late, the player's pauses apart. The player's
// datagrams are headers made by hand, as the client stamps them.

#include "ReliableChannelFixture.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST_F(ReliableChannelTest, ThePlayersMissingNumbersAreAskedForInTurnAndPromptedFor)
{
    // The player's 3, 5 and 7 are missing (its newest 9). Each datagram that goes asks for
    // one, the furthest first, each for a ResendInterval (what the client answers at
    // most), then the next: 3, 5, 7, 3 again. Nothing else going, a prompt goes once a
    // frame of the player's passed since the last datagram and a datagram of the player's
    // came since the last prompt, and all it was sent is acknowledged or went long enough
    // ago to be overdue: numbered as the player acknowledged (a repeat to it), asking as a
    // datagram would.
    std::uint16_t sequence = 1;
    std::uint16_t acknowledged = 1;
    std::uint16_t kept = 1;
    for (const std::uint16_t number : {2, 4, 6, 8, 9})
    {
        sequence = number;
        m_channel.Receive({CSPing, Id, sequence, 0, 1}, m_now);
    }
    std::vector<int> asked;
    for (int n = 0; n < 8; ++n)
    {
        m_now += ReliableQueue::ResendInterval / 2 + 0.001;
        if (n % 2 == 1)
        {
            // What was just kept is on its way: no prompt until the player acknowledges it.
            m_channel.Receive({CSPing, Id, ++sequence, 0, acknowledged}, m_now);
            EXPECT_EQ(m_channel.Prompt(m_now), nullptr) << n;
            acknowledged = kept;
        }
        m_channel.Receive({CSPing, Id, ++sequence, 0, acknowledged}, m_now);
        const SharedDatagram made = n % 2 == 0 ? Keep() : m_channel.Prompt(m_now);
        ASSERT_NE(made, nullptr) << n;
        EXPECT_EQ(CheckDatagram(*made, Key), DatagramCheck::Ok);
        const QRXSeriC::MessageHeader h = HeaderOf(*made);
        EXPECT_EQ(h.mrqreqresend, 1);
        if (n % 2 == 1)
        {
            EXPECT_EQ(h.mtype, SCPing);
            EXPECT_EQ(h.mrqseq, acknowledged);
        }
        else
            kept = h.mrqseq;
        asked.push_back(h.mrqlastokseq + 1);
    }
    EXPECT_EQ(asked, (std::vector<int>{3, 3, 5, 5, 7, 7, 3, 3}));
    // No prompt sooner than a frame after the last datagram, nor before a datagram of the
    // player's came since the last. While the player pauses none asks: once its newest has
    // gone untold for AcknowledgeNewestSeconds, one acknowledges it (the player times its
    // lag from what it is told), and no more.
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    m_now += ReliableQueue::ResendInterval;
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    m_now += AcknowledgeNewestSeconds;
    const SharedDatagram newest = m_channel.Prompt(m_now);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(std::uint16_t{HeaderOf(*newest).mrqlastokseq}, sequence);
    EXPECT_EQ(HeaderOf(*newest).mrqreqresend, 0);
    m_now += PauseSeconds;
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    // Heard again, what it was last told having come long ago: the newest is acknowledged
    // first, asking nothing; then asks go on, the next after the last asked.
    m_channel.Receive({CSPing, Id, ++sequence, 0, 1}, m_now);
    const SharedDatagram told = Keep();
    EXPECT_EQ(std::uint16_t{HeaderOf(*told).mrqlastokseq}, sequence);
    EXPECT_EQ(HeaderOf(*told).mrqreqresend, 0);
    m_now += ClientFrameSeconds + 0.001;
    m_channel.Receive({CSPing, Id, ++sequence, 0, HeaderOf(*told).mrqseq}, m_now);
    const SharedDatagram prompt = m_channel.Prompt(m_now);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(HeaderOf(*prompt).mrqlastokseq + 1, 5);
    // All came: nothing is asked, and no prompt goes.
    for (const std::uint16_t number : {3, 5, 7})
        m_channel.Receive({CSPing, Id, number, 0, 1}, m_now);
    m_now += ClientFrameSeconds;
    EXPECT_EQ(m_channel.Prompt(m_now), nullptr);
    EXPECT_EQ(HeaderOf(*Keep()).mrqreqresend, 0);
}

TEST_F(ReliableChannelTest, APlayerIsJudgedByWhetherItAnswersWhatItIsAskedForNotByAClock)
{
    // The player, heard each frame, skips `missing` numbers at the start and answers an ask
    // (sends one of them again) every `answerEvery` seconds (0: never), pausing `pause`
    // seconds once, 1 s in; the server asks and prompts. Dropped, once its asks have gone
    // unanswered for the lag limit and three round trips (3.15 s) while it is heard, its
    // pause apart; never while its answers keep coming, however long its backlog takes.
    const struct
    {
        const char* what;
        int missing;
        double answerEvery;
        double pause;
        double droppedAt; // 0: kept
    } cases[] = {
        {"never answers", 2, 0.0, 0.0, 3.2},
        {"never answers, paused 2 s", 2, 0.0, 2.0, 3.2 + 2.0 - PauseSeconds},
        {"300 missing, an answer every 0.1 s (30 s of backlog)", 300, 0.1, 0.0, 0.0},
        {"an answer every 2.5 s", 12, 2.5, 0.0, 0.0},
        {"an answer every 3.5 s", 12, 3.5, 0.0, 3.2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReliableChannel channel{Id, Key, m_now, 0.05};
        channel.Open(m_now, {}, m_now);
        const double start = m_now;
        std::uint16_t sequence = static_cast<std::uint16_t>(2 + c.missing);
        std::uint16_t nextAnswer = 2;
        double answerAt = start + c.answerEvery;
        std::string dropped;
        double at = start;
        for (; at < start + 40.0 && dropped.empty() && channel.MissingCount() + c.missing > 0;
             at += ClientFrameSeconds)
        {
            if (at >= start + 1.0 && at < start + 1.0 + c.pause) continue;
            channel.Receive({CSPing, Id, sequence++, 0, 1}, at);
            if (c.answerEvery > 0 && at >= answerAt && nextAnswer < 2 + c.missing)
            {
                channel.Receive({CSPing, Id, nextAnswer++, 0, 1}, at);
                answerAt += c.answerEvery;
            }
            channel.Prompt(at);
            dropped = channel.Lagging(at, at);
            if (channel.MissingCount() == 0) break;
        }
        if (c.droppedAt == 0.0)
        {
            EXPECT_EQ(dropped, "");
            EXPECT_EQ(channel.MissingCount(), 0u);
        }
        else
        {
            EXPECT_TRUE(dropped.starts_with("asks for its mrqseq:2 unanswered for")) << dropped;
            EXPECT_NEAR(at - start, c.droppedAt, 0.1);
        }
    }
}

TEST_F(ReliableChannelTest, ADatagramIsLateOnlyByWhatThePlayerSentSinceItWent)
{
    // The round trip is 0.05 s: the lag limit and three of them, 3.15 s. The player's
    // datagram (acknowledging nothing) is read `read` seconds after 2 went, and what has
    // been read of it reaches `heard` (the owner's socket found empty then).
    Keep();
    const double sent = m_now;
    struct Case
    {
        double read;
        double heard;
        std::string lagging;
    };
    const Case cases[] = {
        {3.1, 3.1, ""},
        {3.2, 3.2, "mrqseq:2 not acknowledged in 3.2 s"},
        // Read late by the server: judged as of what had been read before.
        {3.2, 3.1, ""},
        // Silent since it went: judged by the silence limit, not as late.
        {0.0, 10.0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.read);
        m_now = sent + c.read;
        Hear(1);
        EXPECT_EQ(m_channel.Lagging(sent + c.heard, sent + c.heard), c.lagging);
    }
}

TEST_F(ReliableChannelTest, APauseOfThePlayersOwnDoesNotMakeADatagramLate)
{
    // 2 went; the player, heard each frame, paused 1.5 s (its frame loop stalled) a moment
    // later: 1.25 s of it (beyond PauseSeconds) is its own. Late once its datagrams read
    // 3.15 s after 2 went, that apart, still do not acknowledge it.
    Keep();
    const double sent = m_now;
    m_now += 0.1;
    Hear(1);
    m_now += 1.5;
    for (; m_now < sent + 1.25 + 3.1; m_now += ClientFrameSeconds)
        Hear(1);
    m_now = sent + 1.25 + 3.1;
    Hear(1);
    EXPECT_EQ(m_channel.Lagging(m_now, m_now), "");
    m_now = sent + 1.25 + 3.25;
    Hear(1);
    EXPECT_EQ(m_channel.Lagging(m_now, m_now), "mrqseq:2 not acknowledged in 4.5 s");
    // One that pauses and pauses (a datagram every 2.5 s, acknowledging nothing) is judged
    // all the same once its pauses pass the lag limit: late at its third (7.5 s, 3 s of
    // it counted off; all of its 4.5 s of pauses would leave 3.0 s).
    ReliableChannel paused{Id, Key, m_now, 0.05};
    paused.Open(m_now, {}, m_now);
    QRXSeriC::MPosition m;
    m.header.mtype = SCPos;
    paused.Keep(m, {}, m_now);
    const double went = m_now;
    for (int n = 1; n <= 3; ++n)
    {
        m_now = went + 2.5 * n;
        paused.Receive({CSPing, Id, static_cast<std::uint16_t>(n + 1), 0, 1}, m_now);
        EXPECT_EQ(paused.Lagging(m_now, m_now).empty(), n < 3) << n;
    }
}

TEST_F(ReliableChannelTest, WhatWaitsToBeToldIsJudgedWithTheSamePausesAndRoundTripsAsADatagram)
{
    // Something waits to be told from `since` on (the pauses as they stood then); the
    // player, heard each frame, pauses `pause` seconds 0.1 s later. It waited too long
    // once its datagrams read the lag limit and three round trips (3.15 s) after, its own
    // pauses beyond PauseSeconds apart.
    const struct
    {
        double pause;
        double heard;
        bool late;
    } cases[] = {
        {0.0, 3.1, false},
        {0.0, 3.2, true},
        {1.5, 3.1 + 1.25, false},
        {1.5, 3.2 + 1.25, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(fmt::format("pause {}, heard {}", c.pause, c.heard));
        ReliableChannel channel{Id, Key, m_now, 0.05};
        channel.Open(m_now, {}, m_now);
        const double since = m_now;
        const ReliableChannel::Pauses then = channel.PausesAt(since);
        std::uint16_t sequence = 1;
        channel.Receive({CSPing, Id, ++sequence, 0, 1}, since + 0.1);
        double at = since + 0.1 + c.pause;
        for (; at < since + c.heard; at += ClientFrameSeconds)
            channel.Receive({CSPing, Id, ++sequence, 0, 1}, at);
        channel.Receive({CSPing, Id, ++sequence, 0, 1}, since + c.heard);
        EXPECT_EQ(channel.WaitedPastLimit(since, then, since + c.heard), c.late);
    }
}
