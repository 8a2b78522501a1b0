// The game modes of the session stepped frame by frame: the cubes game with its rows
// and scores, the ships levels, the stress and lobby texts, the game-server session's
// rules (a refused login tried again among them), the click handler and the scene
// statistics.

#include "Core/QRXMath.h"
#include "FlowTestSupport.h"
#include "Network/NetClient.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <utility>

namespace
{
using Lines = std::vector<StatusLine>;
using Codes = std::vector<std::int32_t>;

// Shared ground for the session tests: a session driven frame by frame, with its commands and
// status lines recorded, and a recorder of the sounds played. A test sets the mode and a state,
// steps the driver, then compares d.lines, d.queued and sounds with what that frame should have
// produced.
class GameFlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectAllBenchmarks();
        // Gives queued commands such as Spawn and Despawn an answer, so states that wait for one
        // move on. Tests of a silent server set d.dispatch to nullptr after this.
        d.UseOfflineDispatcher();
    }

    // Seconds since the current game state was entered. Both values are on the session clock, so a
    // state change starts this again from zero; the net state has a start time of its own.
    double Elapsed() const { return d.session.sessionTime - d.session.stateStart; }

    SessionDriver d;
    SoundRecorder sounds;
};
} // namespace

// Colour 1 is red for 5 points, 2 is green for 3 and 3 is blue for 1, while 0 is a miss that only
// counts as a shot. The score, the row and the sounds must all agree on the same sequence.
TEST_F(GameFlowTest, CubeHitsScoreCountAndSoundByColour)
{
    SessionFlow& s = d.session;
    // A time other than zero, because a lastPointsTime of 0.0 stands for no points scored yet.
    s.sessionTime = 12.0;
    s.AddCubeHit(0); // a miss: a shot, no points, no sound
    EXPECT_EQ(s.hitCounters[0], 1);
    EXPECT_EQ(s.currentRow.shots, 1);
    EXPECT_EQ(s.currentRow.hits, 0);
    EXPECT_EQ(s.lastPointsTime, 0.0);
    EXPECT_TRUE(sounds.played.empty());

    // Two reds, one green and four blues: 2 x 5 + 3 + 4 x 1 = 17. With the miss before them that
    // makes 8 shots and 7 hits.
    for (int colour : {1, 1, 2, 3, 3, 3, 3})
        s.AddCubeHit(colour);
    EXPECT_EQ(s.CubeScore(), 17);
    EXPECT_EQ(s.CubeScoreText(), "Score 17: 0P 2R 1G 4B");
    const CubeGameScore& row = s.currentRow;
    EXPECT_EQ(row.redPoints, 10);
    EXPECT_EQ(row.greenPoints, 3);
    EXPECT_EQ(row.bluePoints, 4);
    EXPECT_EQ(row.cumulativeScore, 17);
    EXPECT_EQ(row.pointsGained, 17);
    EXPECT_EQ(row.shots, 8);
    EXPECT_EQ(row.hits, 7);
    // Holds the points of the latest hit alone, here the last blue, not a sum.
    EXPECT_EQ(s.lastPoints, 1);
    EXPECT_EQ(s.lastPointsTime, 12.0);

    // Master volume 0.5: red 0.3125, green 0.28125, blue 0.5.
    ASSERT_EQ(sounds.played.size(), 7u);
    // The miss played nothing, so entries 0 and 1 are the reds, 2 is the green and 3 the first
    // blue. All figures are exact binary fractions, which is why they can be compared without a
    // tolerance.
    EXPECT_EQ(sounds.played[0], (PlayedSound{7, 0.3125f, -0.25f, 0.0f}));
    EXPECT_EQ(sounds.played[2], (PlayedSound{7, 0.28125f, -0.125f, 0.0f}));
    EXPECT_EQ(sounds.played[3], (PlayedSound{7, 0.5f, 0.0f, 0.0f}));

    // Muting must stop the sound without touching the score: one more red gives 17 + 5 = 22 while
    // the count of sounds stays at 7.
    AudioOff = true;
    s.AddCubeHit(1);
    EXPECT_EQ(sounds.played.size(), 7u);
    EXPECT_EQ(s.CubeScore(), 22);
}

// The popup is driven by the time since lastPointsTime. At 0.25 s the line is still there; at
// exactly 0.75 s it is gone and the time is set back to 0.0, so later frames find no popup to
// show.
TEST_F(GameFlowTest, PointsPopupFadesOverThreeQuartersOfASecond)
{
    SessionFlow& s = d.session;
    s.sessionTime = 5.0;
    s.AddCubeHit(2);
    s.sessionTime = 5.25;
    s.AddPointsPopup();
    EXPECT_EQ(s.statusLines, (Lines{{9, "+3", 1.5f}}));
    // AddPointsPopup is called directly here, without a frame around it, so the earlier line has
    // to be removed by hand before the next call can be seen to add nothing.
    s.statusLines.clear();
    s.sessionTime = 5.75;
    s.AddPointsPopup();
    EXPECT_TRUE(s.statusLines.empty());
    EXPECT_EQ(s.lastPointsTime, 0.0);
}

// Follows one ordinary cubes game through its states: the click, the spawn, the count-down, thirty
// one-second rows, the despawn, the explosion phase and the replay. Hits are injected with
// AddCubeHit between frames; everything else comes from stepping the clock.
TEST_F(GameFlowTest, CubesGamePlaysThirtySecondsOfRowsThenTheStressPhase)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::CubesGame;
    s.SetCubesState(CubesState::CubesWaitClick);
    d.Step();
    EXPECT_EQ(d.lines, (Lines{{1, "Aimtrix cubes: Click to start"}}));
    EXPECT_FALSE(s.IsShootingActive());
    // A result of 1 means the session used the click; 0 means it left it alone.
    EXPECT_EQ(s.OnFireClick(), 1);

    // Start -> Spawning -> (offline spawn) -> Spawned -> StartPlayingIn3.
    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::StartPlayingIn3; }, 1.0));
    EXPECT_TRUE(d.Queued(AppCommand::Spawn));
    d.Step();
    EXPECT_EQ(sounds.Entries(), std::vector<int>{2});
    EXPECT_TRUE(d.Queued(AppCommand::StartCubesGame));
    EXPECT_EQ(d.lines,
              (Lines{{1, "Aimtrix cubes: Benchmark your aim"}, {4, "Shoot the cubes: R=5 G=3 B=1"}}));

    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::Playing; }, 4.0));
    d.Step();
    EXPECT_TRUE(s.IsPlaying());
    EXPECT_TRUE(d.Queued(AppCommand::ResetLowestFrame));
    EXPECT_EQ(d.Text(1), "30");
    EXPECT_EQ(d.Text(2), "Shoot the cubes");
    EXPECT_EQ(d.Text(6), "Score: 0");

    // Two red hits in the first second, one green in the second; misses later.
    s.AddCubeHit(1);
    s.AddCubeHit(1);
    // A row is closed when its second of play is over, so hits belong to the row that is open when
    // they are added. Waiting for the first row to be stored puts the next two shots in the second
    // one.
    d.StepUntil([&] { return s.gameRows.size() == 1; });
    s.AddCubeHit(2);
    s.AddCubeHit(0);
    d.StepUntil([&] { return s.gameRows.size() == 2; });
    // The status line shows the running total over all rows: 2 x 5 + 3 = 13.
    EXPECT_TRUE(d.Shows(6, "Score: 13"));

    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState != CubesState::Playing; }, 31.0));
    EXPECT_EQ(s.gameRows.size(), 30u);
    const CubeGameScore& first = s.gameRows[0];
    const CubeGameScore& second = s.gameRows[1];
    EXPECT_EQ(first.redPoints, 10);
    EXPECT_EQ(first.hits, 2);
    EXPECT_EQ(first.cumulativeScore, 10);
    // Points, hits and shots are per row and start again at zero, while cumulativeScore is carried
    // on. The second row therefore has no red points and two shots, the green and the miss, yet a
    // total of 13.
    EXPECT_EQ(second.redPoints, 0);
    EXPECT_EQ(second.greenPoints, 3);
    EXPECT_EQ(second.shots, 2);
    EXPECT_EQ(second.cumulativeScore, 13);
    EXPECT_EQ(s.gameRows.back().cumulativeScore, 13);
    // A second without hits still stores a row: nothing gained, and the total repeated.
    EXPECT_EQ(s.gameRows.back().pointsGained, 0);
    // The driver's frames last 1/64 s, so a full second holds 64 of them.
    EXPECT_EQ(second.fps, 64);

    // Game over: the text goes to the console and the history.
    EXPECT_EQ(s.lastGameText, "Score 13: 0P 2R 1G 0B");
    EXPECT_EQ(s.scoreHistory, "Score 13: 0P 2R 1G 0B");
    EXPECT_TRUE(d.Shows(10, "Score 13: 0P 2R 1G 0B"));
    EXPECT_EQ(sounds.played.back().entry, 0);
    EXPECT_TRUE(s.uploadedGameRows.empty()); // not a full run
    EXPECT_FALSE(d.Queued(AppCommand::PopulateHardwareInfo));

    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::ExplodingCubes; }, 1.0));
    EXPECT_TRUE(d.Queued(AppCommand::Despawn));
    d.Step();
    EXPECT_TRUE(d.Queued(AppCommand::StartExplodingCubes));
    EXPECT_EQ(
        d.lines,
        (Lines{{1, "Tip: shoot the reds and greens first"}, {4, "Game Over"}, {6, "Score 13: 0P 2R 1G 0B"}}));
    // The limit of 6 s leaves room for the explosion phase, which lasts a little over 5 s.
    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::RunwayDanube; }, 6.0));
    EXPECT_TRUE(d.Queued(AppCommand::EndExplodingCubes));

    d.Step();
    EXPECT_EQ(d.lines, (Lines{{6, "Score 13: 0P 2R 1G 0B"}}));
    // The restart prompt is shown only once the mouse is captured; the frame before had just the
    // score line.
    d.captured = true;
    d.Step();
    EXPECT_EQ(d.Text(1), "Click to restart Aimtrix");

    // A click replays: the world reset takes the game back to Start.
    EXPECT_EQ(s.OnFireClick(), 1);
    d.Step();
    // The replay goes through a world reset, which empties the rows but keeps the score history,
    // so earlier games can still be listed.
    EXPECT_EQ(d.queued.back(), AppCommand::ResetWorld);
    EXPECT_TRUE(s.gameRows.empty());
    EXPECT_EQ(s.scoreHistory, "Score 13: 0P 2R 1G 0B");
}

// The same game as part of a full benchmark run, played without a single hit. Unlike the ordinary
// game it keeps its rows for upload, writes frame figures for the game and the stress phase, and
// asks for the hardware information.
TEST_F(GameFlowTest, FullRunGameWaitsForDriveResultsAndKeepsItsFigures)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::CubesGame;
    s.fullRun = true;
    s.SetCubesState(CubesState::Start);
    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::StartPlayingIn3; }, 1.0));
    d.Step();
    // Without the mouse captured the count-down says that the game is optional and what the run is
    // waiting for. With it captured, the next frame shows the usual title.
    EXPECT_EQ(d.lines, (Lines{{1, "Benchmark your aim (optional)"}, {2, "Waiting for drive results"}}));
    d.captured = true;
    d.Step();
    EXPECT_EQ(d.Text(1), "Aimtrix cubes: Benchmark your aim");

    // The 40 s limit has to cover the count-down as well as the 30 s of play.
    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::Despawning; }, 40.0));
    // The ordinary game left this list empty; here all thirty rows are copied.
    EXPECT_EQ(s.uploadedGameRows.size(), 30u);
    EXPECT_EQ(s.gameSceneMap.at("AXGameFps"), "64");
    // 1921 frames of 1/64 s: the game's 30 s and the frame that ended it.
    EXPECT_EQ(s.gameSceneMap.at("AXGameTotalTimeS"), "30.02");
    EXPECT_TRUE(d.Queued(AppCommand::PopulateHardwareInfo));

    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::ExplodingCubes; }, 1.0));
    d.captured = false;
    d.Step();
    EXPECT_EQ(d.lines, (Lines{{1, "Stress testing GPU"}}));
    ASSERT_TRUE(d.StepUntil([&] { return s.cubesState == CubesState::RunwayDanube; }, 6.0));
    // The flag falls when the stress phase ends, so the next game is an ordinary one again.
    EXPECT_FALSE(s.fullRun);
    EXPECT_EQ(s.benchSceneMap.at("AXBenchFps"), "64");
    // The phase ends on the first frame past 5 s: 321 frames of 1/64 s are 5.0156 s, written as
    // 5.02.
    EXPECT_EQ(s.benchSceneMap.at("AXBenchTotalTimeS"), "5.02");

    // The result link arrives: the mouse is released once and the run is complete.
    s.resultLink = "https://qrx.example/UserRun/42";
    // Emptied so that the two frames below show what the link alone causes. Two frames but one
    // ReleaseMouse: the release happens when the link is first seen, not on each frame that has
    // it.
    d.queued.clear();
    d.Step();
    d.Step();
    EXPECT_EQ(d.queued, Codes{AppCommand::ReleaseMouse});
    EXPECT_EQ(sounds.played.back(), (PlayedSound{18, 0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(d.lines, (Lines{{6, "Score 0: 0P 0R 0G 0B"}, {1, "Benchmarks complete"}}));
}

// AddSceneStats writes seven figures into the map, each key made from AX, the scene name and the
// figure. Existing figures of that scene are replaced and other keys are left as they are.
TEST(SceneStatsTest, WritesTheRoundedFiguresUnderTheSceneName)
{
    CFrametimeStats stats;
    std::map<std::string, std::string> map{{"AXGameFps", "old"}, {"Other", "kept"}};
    // With no frames recorded the figures must come out as zeros; a rate worked out from zero time
    // would have no value to round.
    SessionFlow::AddSceneStats("Game", stats, map);
    EXPECT_EQ(map.at("AXGameEFps"), "0");
    EXPECT_EQ(map.at("AXGameFps"), "0");
    EXPECT_EQ(map.at("AXGameTotalTimeS"), "0.00");

    // Frame times are in microseconds: 99 x 10000 + 40000 = 1030000, or 1.03 s. 100 frames over
    // that are 97.09 a second, rounded to 97.
    for (int i = 0; i < 99; ++i)
        stats.AddFrame(10000);
    stats.AddFrame(40000); // one slow frame
    SessionFlow::AddSceneStats("Game", stats, map);
    EXPECT_EQ(map.at("AXGameFps"), "97"); // 100 frames in 1.03 s
    EXPECT_EQ(map.at("AXGameTotalTimeS"), "1.03");
    EXPECT_EQ(map.at("AXGame1DotpcL"), fmt::format("{}", std::lround(stats.onePercentLowFps)));
    EXPECT_EQ(map.at("AXGameDot1pcLA"), fmt::format("{}", std::lround(stats.pointOnePercentLowAverageFps)));
    // The four low figures share one weight and the average has its own: 4 x 0.21125 + 0.35 =
    // 1.195. At a perfectly steady rate, where all five are equal, the result is therefore about
    // 1.195 times the average, not the average itself.
    const float efps = (stats.onePercentLowFps + stats.pointOnePercentLowFps + stats.onePercentLowAverageFps +
                        stats.pointOnePercentLowAverageFps) *
                           0.21125f +
                       stats.fps * 0.35f;
    EXPECT_EQ(map.at("AXGameEFps"), fmt::format("{}", std::lround(efps)));
    EXPECT_EQ(map.at("Other"), "kept");
    // Seven scene figures and the unrelated key. The second call overwrote the first one's figures
    // and added none.
    EXPECT_EQ(map.size(), 8u);
}

// The target grows by 25 a level and the number shown is the level plus one, but the ship stops at
// index 3: levels 3 and 4 fly the same ship and differ in target, robots and the final flag.
TEST(ShipsLevelTest, StartSetsTheLevelsTargetsShipsAndTitles)
{
    const struct
    {
        int level;
        int ship;
        int display;
        int target;
        int robots;
        const char* title;
        bool final;
    } cases[] = {
        {0, 0, 1, 25, 20, "Trunkship: Single laser", false},
        {1, 1, 2, 50, 10, "Jetship: Twin lasers", false},
        {2, 2, 3, 75, 15, "Destroyer: Triple lasers", false},
        {3, 3, 4, 100, 20, "Battleship: Quad lasers", false},
        {4, 3, 5, 125, 25, "Battleship: Quad lasers", true},
    };
    for (const auto& c : cases)
    {
        ShipsLevel level;
        // Leftovers of an earlier level. Start must clear the score and both outcome flags but
        // keep rateText, because the next introduction still reports the rate of the level just
        // played.
        level.score = 9;
        level.timeUp = level.cleared = true;
        level.rateText = "12 hits/min";
        level.Start(c.level);
        EXPECT_EQ(level.level, c.level);
        EXPECT_EQ(level.shipIndex, c.ship) << c.level;
        EXPECT_EQ(level.displayNumber, c.display) << c.level;
        EXPECT_EQ(level.target, c.target) << c.level;
        EXPECT_EQ(level.robotCount, c.robots) << c.level;
        EXPECT_EQ(level.title, c.title) << c.level;
        EXPECT_EQ(level.finalLevel, c.final) << c.level;
        EXPECT_EQ(level.tip, ShipsLevelTip(c.level));
        EXPECT_EQ(level.score, 0);
        EXPECT_FALSE(level.timeUp || level.cleared);
        EXPECT_EQ(level.rateText, "12 hits/min");
    }
    EXPECT_EQ(ShipsLevelTip(0), "Aimtrix ships: Benchmark your reflexes");
    // A level past the last one gets a placeholder text instead of a read outside the list.
    EXPECT_EQ(ShipsLevelTip(5), "Unknown Level");
}

// Four players at 10, a cube at 1 and a robot ship at 5 make 46, short of the 50 needed. One more
// robot ship makes 51, so reaching or passing the target clears the level; it need not be met
// exactly.
TEST_F(GameFlowTest, ShipsScoreClearsALevelButNeverTheFinalOne)
{
    SessionFlow& s = d.session;
    s.shipsLevel.Start(1); // target 50
    for (int i = 0; i < 4; ++i)
        s.AddShipsScore(4); // players: 10 each
    s.AddShipsScore(2);     // a cube: 1 point and a sound
    s.AddShipsScore(0);     // a robot ship: 5
    EXPECT_EQ(s.shipsLevel.score, 46);
    EXPECT_FALSE(s.shipsLevel.cleared);
    EXPECT_EQ(sounds.played, (std::vector<PlayedSound>{{7, 0.5f, 0.0f, 0.0f}}));
    s.AddShipsScore(0);
    EXPECT_EQ(s.shipsLevel.score, 51);
    EXPECT_EQ(s.shipsLevel.hits, 7);
    EXPECT_TRUE(s.shipsLevel.cleared);
    EXPECT_EQ(s.lastPoints, 5);

    // The last level has a target of 125, but 20 x 10 = 200 points do not clear it. It ends by the
    // clock or by leaving.
    s.shipsLevel.Start(4);
    for (int i = 0; i < 20; ++i)
        s.AddShipsScore(4);
    EXPECT_EQ(s.shipsLevel.score, 200);
    EXPECT_FALSE(s.shipsLevel.cleared);
}

TEST_F(GameFlowTest, ShipsLevelIsIntroducedPlayedAndClearedToTheNextLevel)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::ShipsGame;
    s.shipsLevel.Start(0);
    s.SetShipsState(ShipsState::LevelIntro);
    d.Step();
    EXPECT_EQ(d.lines,
              (Lines{{1, "Aimtrix ships: Click to start"}, {3, "Level 1"}, {5, "Trunkship: Single laser"}}));
    EXPECT_EQ(s.OnFireClick(), 0); // not in the first second
    // The prompt blinks and is held back for the first second, so the frame checked has to meet
    // both conditions.
    d.StepUntil([&] { return Elapsed() > 1.0 && BlinkOn(static_cast<float>(s.sessionTime)); });
    EXPECT_EQ(d.Text(6), "Click to continue");
    EXPECT_EQ(s.OnFireClick(), 1);
    EXPECT_EQ(s.shipsState, ShipsState::Spawning);

    ASSERT_TRUE(d.StepUntil([&] { return s.shipsState == ShipsState::StartPlayingIn3; }, 1.0));
    d.Step();
    EXPECT_TRUE(d.Queued(AppCommand::StartShipsGame));
    EXPECT_EQ(d.lines, (Lines{{1, "Shoot 5 Ships"}, {2, "Aimtrix ships: Benchmark your reflexes"}}));
    ASSERT_TRUE(d.StepUntil([&] { return s.shipsState == ShipsState::Playing; }, 4.0));

    // Half a minute played with two hits gives 4 hits a minute, and 5 min less 30 s leaves 4min
    // 30s. The two players are worth 20 of the 25 points.
    d.StepFor(30.0);
    s.AddShipsScore(4);
    s.AddShipsScore(4);
    d.Step();
    EXPECT_EQ(d.Text(1), "4min 30s (20 / 25)");
    EXPECT_EQ(d.Text(6), "4 hits/min");
    EXPECT_EQ(d.Text(2), "Aimtrix ships: Benchmark your reflexes");
    EXPECT_EQ(d.Text(4), "");

    // Five more points reach the target of 25. The score call only marks the level as cleared; the
    // next frame acts on it. Sounds are emptied in between so that only the one for the cleared
    // level is left.
    s.AddShipsScore(0);
    sounds.played.clear();
    d.Step();
    EXPECT_EQ(s.shipsState, ShipsState::Despawning);
    EXPECT_EQ(sounds.Entries(), std::vector<int>{1});
    d.queued.clear();
    ASSERT_TRUE(d.StepUntil([&] { return d.Queued(AppCommand::LevelUp); }, 1.0));
    // Taken back once LevelUp is queued, so the finished level cannot be counted as cleared a
    // second time.
    EXPECT_FALSE(s.shipsLevel.cleared);

    // What LevelUp leaves: the intro of level 2 names the level just cleared.
    s.shipsLevel.Start(1);
    s.SetShipsState(ShipsState::LevelIntro);
    d.Step();
    EXPECT_EQ(d.Text(1), "Cleared level 1 - 4 hits/min");
    EXPECT_EQ(d.Text(3), "Level 2");
}

// The final level shows points without a target and can end through its 300 s clock. Running out
// plays another sound than clearing does and asks for a restart of the level instead of LevelUp.
TEST_F(GameFlowTest, ShipsLevelRunsOutOfTimeAndOffersAReplay)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::ShipsGame;
    s.shipsLevel.Start(4);
    s.SetShipsState(ShipsState::Playing);
    d.Step();
    EXPECT_EQ(d.Text(1), "5min 0s (0)"); // no target on the final level
    d.StepUntil([&] { return Elapsed() > 271.0; }, 300.0);
    // 300 s less 271 s. The separate countdown line belongs to the end of a level; with 4min 30s
    // left it was empty.
    EXPECT_EQ(d.Text(4), "29s");
    ASSERT_TRUE(d.StepUntil([&] { return s.shipsState != ShipsState::Playing; }, 40.0));
    EXPECT_GT(s.stateStart, 300.0);
    EXPECT_EQ(sounds.played.back().entry, 26);
    ASSERT_TRUE(d.StepUntil([&] { return d.Queued(AppCommand::RestartShipsGameTimeUp); }, 1.0));

    s.shipsLevel.timeUp = true;
    s.shipsLevel.rateText = "7 hits/min";
    s.SetShipsState(ShipsState::LevelIntro);
    // Passes the first second, in which the prompt is held back, before waiting for a blink that
    // shows it.
    d.StepFor(1.1);
    d.StepUntil([&] { return BlinkOn(static_cast<float>(s.sessionTime)); });
    EXPECT_EQ(d.Text(1), "Out of time - 7 hits/min");
    EXPECT_EQ(d.Text(3), "Bonus Level");
    EXPECT_EQ(d.Text(6), "Click to replay");
}

// Leaving takes the same despawn as the other endings but plays nothing, and once the ships are
// gone it ends the session instead of moving up a level.
TEST_F(GameFlowTest, ALeaveRequestEndsTheShipsGameWithoutASound)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::ShipsGame;
    s.shipsLevel.Start(1);
    s.SetShipsState(ShipsState::Playing);
    d.Step();
    s.shipsExit = true;
    d.Step();
    EXPECT_EQ(s.shipsState, ShipsState::Despawning);
    EXPECT_TRUE(sounds.played.empty());
    ASSERT_TRUE(d.StepUntil([&] { return d.Queued(AppCommand::EndShipsSession); }, 1.0));
    EXPECT_FALSE(d.Queued(AppCommand::LevelUp));
}

// Goes through the network states one at a time with no replies at all. Each has to give up by
// itself and let the game go on, since otherwise a silent server would leave the player waiting.
TEST_F(GameFlowTest, NetSessionFallsBackToOfflineAfterFourSeconds)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::CubesGame;
    s.cubesState = CubesState::Spawning;
    d.dispatch = nullptr; // no replies at all

    // Credentials never arrive: after 4 s the game spawns (offline).
    s.SetNetState(NetSessionState::GettingCredsGW);
    d.Step();
    EXPECT_EQ(d.queued, Codes{AppCommand::GetCredsGW});
    EXPECT_EQ(d.lines, (Lines{{1, "Authenticating..."}}));
    d.StepUntil([&] { return s.netState != NetSessionState::GettingCredsGW; }, 10.0);
    EXPECT_EQ(s.netState, NetSessionState::Spawning);
    EXPECT_GT(s.netStateStart, 4.0);
    d.Step();
    EXPECT_EQ(d.queued.back(), AppCommand::Spawn);

    // The game server does not answer the login.
    d.queued.clear();
    s.SetNetState(NetSessionState::ConnectingGS);
    d.Step();
    EXPECT_EQ(d.queued, Codes{AppCommand::ConnectGS});
    d.StepUntil([&] { return s.netState != NetSessionState::ConnectingGS; }, 10.0);
    EXPECT_TRUE(d.Shows(10, "Continue offline: server unreachable"));
    // ConnectGS is sent once on entering the state, not on each frame. DisableGS follows when the
    // wait is over, so the game goes on offline.
    EXPECT_EQ(d.queued, (Codes{AppCommand::ConnectGS, AppCommand::DisableGS}));
    EXPECT_EQ(s.netState, NetSessionState::Spawning);

    // The ping check is asked for every frame after the first second.
    d.queued.clear();
    s.SetNetState(NetSessionState::CheckingPing);
    d.StepFor(1.0);
    EXPECT_TRUE(d.queued.empty());
    EXPECT_EQ(d.lines, (Lines{{1, "Checking connection..."}}));
    d.Step();
    d.Step();
    EXPECT_EQ(d.queued, (Codes{AppCommand::CheckPing, AppCommand::CheckPing}));

    // A spawn without a reply is retried after dropping the server.
    d.queued.clear();
    s.SetNetState(NetSessionState::Spawning);
    // At exactly 4 s the wait still holds and only the first Spawn has been sent; the next frame
    // is the one that gives up.
    d.StepFor(4.0);
    EXPECT_EQ(d.queued, Codes{AppCommand::Spawn});
    d.Step();
    EXPECT_EQ(d.queued, (Codes{AppCommand::Spawn, AppCommand::DisconnectGracefullyGS, AppCommand::Spawn}));

    // A despawn without a reply ends as despawned.
    d.queued.clear();
    s.cubesState = CubesState::Despawning;
    s.SetNetState(NetSessionState::Despawning);
    d.Step();
    EXPECT_EQ(d.lines, (Lines{{1, "Despawning..."}}));
    d.StepUntil([&] { return s.netState != NetSessionState::Despawning; }, 10.0);
    EXPECT_EQ(d.queued, (Codes{AppCommand::Despawn, AppCommand::DisconnectGracefullyGS}));
    EXPECT_EQ(s.netState, NetSessionState::Despawned);
    // The game state follows the network state one frame later, hence the extra step before it is
    // checked.
    d.Step();
    EXPECT_EQ(s.cubesState, CubesState::Despawned);

    // Disconnecting in the cubes game logs out and goes straight to despawned.
    d.queued.clear();
    s.cubesState = CubesState::Despawning;
    s.stateChanged = false;
    s.SetNetState(NetSessionState::Disconnnecting);
    d.Step();
    EXPECT_EQ(d.queued, Codes{AppCommand::DisconnectGS});
    EXPECT_EQ(d.lines, (Lines{{1, "Disconnecting..."}}));
    EXPECT_EQ(s.netState, NetSessionState::Despawned);
}

// The cubes game waits while its login is refused and tried again: answered on a later
// try it goes online; with every try refused it goes on offline and is played.
TEST_F(GameFlowTest, ACubesGameWaitsWhileARefusedLoginIsTriedAgainThenPlaysOnlineOrOffline)
{
    // A global client, because the session reads the refusal from it. It is released at the end of
    // the test so that later tests find none.
    NetClient = std::make_unique<QRXNetClient>();
    SessionFlow& s = d.session;
    const std::string reason = "you logged in and out too often, try again in a few seconds";
    int logins = 0;
    int answeredAt = 0; // the login the server answers (0: none)
    // What the server says to a login reaches the session a frame later.
    std::function<void()> next;
    const auto offline = d.dispatch;
    // Plays the server: credentials come at once, and each login is either accepted or refused.
    // Other commands go to the offline dispatcher saved above. It holds references to locals of
    // this test, so the driver must not be stepped once the test body has returned.
    d.dispatch = [&](std::int32_t code)
    {
        switch (code)
        {
        case AppCommand::GetCredsGW:
            NetClient->credentials = GuestCredentials{7, "ABCDEFGHIJKLMNOPQRSTUV", "127.0.0.1", "Guest7", "00"};
            s.SetNetState(NetSessionState::ConnectingGS);
            break;
        case AppCommand::ConnectGS:
            ++logins;
            // The old refusal is removed with each new login, so the session cannot take it for
            // the answer to this one.
            NetClient->loginRefusal.clear();
            // The count is already at least 1 here, so an answeredAt of 0 never matches and every
            // login is refused.
            if (logins == answeredAt)
                next = [&] { s.SetNetState(NetSessionState::CheckingPing); };
            else
                next = [&] { NetClient->loginRefusal = reason; };
            break;
        case AppCommand::DisableGS:
            NetClient->credentialsFrozen = true;
            break;
        default:
            offline(code);
        }
    };
    const auto frame = [&]
    {
        // The pending answer is taken out before it is run, so it is delivered once, ahead of the
        // frame that should notice it.
        if (next) std::exchange(next, {})();
        d.Step();
    };
    // The road to the game server, as the cubes game starts it.
    const auto road = [&]
    {
        // Comes first because it puts all states back to Start and the clock to zero; the states
        // set below would be lost if it ran after them.
        s.ResetCounters();
        s.mode = SessionMode::CubesGame;
        s.SetCubesState(CubesState::Spawning);
        s.stateChanged = false;
        s.SetNetState(NetSessionState::Start);
        logins = 0;
        d.queued.clear();
    };

    // Refused once, answered on the next try: the game waits for it, then goes online.
    answeredAt = 2;
    road();
    const double start = s.sessionTime;
    bool shown = false;
    while (!shown && s.sessionTime - start < 1.0)
    {
        frame();
        shown = d.Shows(StatusConsole, "Login refused: " + reason + "; trying again in 2 s (1 of 3)");
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(logins, 1);
    const double refusedAt = s.sessionTime;
    while (logins < 2 && s.sessionTime - start < 5.0)
    {
        // Checked on every frame of the wait: the title stays and the game must not leave Spawning
        // until the login has been tried again.
        frame();
        EXPECT_EQ(d.Text(StatusTitle), "Connecting...");
        EXPECT_EQ(s.cubesState, CubesState::Spawning);
    }
    EXPECT_EQ(logins, 2);
    // Two frames of tolerance, since both the refusal and the new login are only seen on frame
    // boundaries.
    EXPECT_NEAR(s.sessionTime - refusedAt, QRXNetClient::RefusedLoginWaitSeconds, 2 * SessionDriver::Dt);
    frame();
    EXPECT_EQ(s.netState, NetSessionState::CheckingPing);
    EXPECT_FALSE(d.Queued(AppCommand::DisableGS));
    EXPECT_FALSE(NetClient->credentialsFrozen);

    // The next game's road has every try again; all refused, it goes on offline after the
    // last and the game is played.
    answeredAt = 0;
    road();
    const double again = s.sessionTime;
    while (s.cubesState != CubesState::Playing && s.sessionTime - again < 15.0)
        frame();
    // The first login and then the retries: with the 3 tries named in the message that makes 4
    // logins, and three waits of 2 s before the game goes offline.
    EXPECT_EQ(logins, 1 + QRXNetClient::RefusedLoginTries);
    EXPECT_TRUE(d.Queued(AppCommand::DisableGS));
    EXPECT_TRUE(NetClient->credentialsFrozen);
    EXPECT_EQ(s.cubesState, CubesState::Playing);
    // The tries' waits, the count-down, and a few frames of the network's answers.
    EXPECT_NEAR(s.sessionTime - again,
                QRXNetClient::RefusedLoginTries * QRXNetClient::RefusedLoginWaitSeconds + SessionFlow::CountDownSeconds,
                0.5);
    NetClient.reset();
}

TEST_F(GameFlowTest, ShipsNetSessionShowsTheRateWhileSpawning)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::ShipsGame;
    s.shipsState = ShipsState::Spawning;
    s.shipsLevel.rateText = "9 hits/min";
    d.dispatch = nullptr;
    s.SetNetState(NetSessionState::Spawning);
    d.Step();
    EXPECT_EQ(d.lines, (Lines{{1, "Spawning..."}, {6, "9 hits/min"}}));

    // Disconnecting in the ships game logs nothing out unless leaving.
    d.queued.clear();
    // The cubes game sends DisconnectGS in this state. Here the session goes on to the next level,
    // so the server is kept and only the state moves on.
    s.SetNetState(NetSessionState::Disconnnecting);
    d.Step();
    EXPECT_TRUE(d.queued.empty());
    EXPECT_EQ(s.netState, NetSessionState::Despawned);
    d.Step();
    EXPECT_EQ(s.shipsState, ShipsState::Despawned);
}

TEST_F(GameFlowTest, StressTestShowsItsClock)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::StressTest;
    s.stateChanged = true;
    d.Step();
    EXPECT_EQ(d.queued, Codes{AppCommand::ReleaseMouse});
    EXPECT_EQ(d.lines, (Lines{{1, "Stress test your CPU or GPU"}}));
    EXPECT_FALSE(s.IsShootingActive());

    s.SetStressState(StressState::CPU);
    // One-second frames keep the long run short. 3683 s = 3600 + 60 + 23, shown as 1h 1min 23s;
    // the GPU test below starts its clock again from zero.
    d.StepFor(3683.0, 1.0);
    EXPECT_EQ(d.lines, (Lines{{1, "CPU stress: 1h 1min 23s"},
                              {2, "The stress workload simulates typical gaming"},
                              {8, "Maximum settings could cause this app to freeze"},
                              {7, ""}}));
    s.SetStressState(StressState::GPU);
    d.StepFor(83.0, 1.0);
    EXPECT_EQ(d.lines, (Lines{{1, "GPU stress: 0h 1min 23s"},
                              {2, "Control the fire simulation with your mouse"},
                              {8, "Left click to increase intensity"},
                              {7, ""}}));
    EXPECT_EQ(s.OnFireClick(), 0);
}

// A hint stays until the next one's time is reached, and that time itself already belongs to the
// new hint: 3.9 s and 4.0 s give different texts. The end is the other way round: 54.0 s is still
// inside the tutorial and only a later time queues StopTutorial.
TEST(LobbyTutorialTest, HintsFollowTheTutorialClockAndItEndsAfter54Seconds)
{
    const struct
    {
        double t;
        const char* hint;
    } cases[] = {
        {0.0, "Introducing multiplayer beta"},
        {3.9, "Keyboard/Mouse controls"},
        {4.0, "Speed: W/S or mouse wheel"},
        {18.0, "Roll: A/D"},
        {33.0, "Boost: X/C or mouse back/fwd"},
        {42.0, "Aim: right-click"},
        {45.0, "Collect power from the center of rings"},
        {48.0, "Shoot: left-click"},
        {51.0, "Ready for battle"},
        {52.0, "Engage!"},
        {54.0, "Engage!"},
        {54.5, "Engage!"},
    };
    for (const auto& c : cases)
    {
        // A new driver for each row, because a StopTutorial left in the queue would spoil the
        // check of the next one.
        SessionDriver d;
        d.session.UpdateLobby(c.t);
        EXPECT_EQ(d.session.statusLines, (Lines{{6, c.hint}, {1, "Multiplayer beta - tutorial"}})) << c.t;
        EXPECT_EQ(d.session.commandQueue.empty(), c.t <= 54.0) << c.t;
    }

    // Run by the frame only while the lobby is in its tutorial.
    SessionDriver d;
    d.session.mode = SessionMode::Lobby;
    d.Step();
    EXPECT_TRUE(d.lines.empty());
    d.session.SetLobbyState(LobbyState::Tutorial);
    d.StepFor(54.0);
    EXPECT_TRUE(d.queued.empty());
    d.Step();
    d.Step();
    // Asked for again on each frame while the state remains Tutorial; nothing in this test answers
    // the command.
    EXPECT_EQ(d.queued, (Codes{AppCommand::StopTutorial, AppCommand::StopTutorial}));
}

// The result tells whether the click was used and the queue what it caused. The two are separate:
// in the lobby's Start state the click is used but queues nothing.
TEST(FireClickTest, EachModeUsesTheClickItsOwnWay)
{
    const struct
    {
        SessionMode mode;
        int state; // of that mode
        double elapsed;
        int result;
        Codes codes;
    } cases[] = {
        {SessionMode::EngineRun, static_cast<int>(SessionState::Welcome), 0, 1, {AppCommand::ReleaseMouse}},
        {SessionMode::CubesGame, static_cast<int>(CubesState::Playing), 0, 0, {}},
        {SessionMode::CubesGame, static_cast<int>(CubesState::RunwayDanube), 0, 1, {AppCommand::ResetWorld}},
        {SessionMode::ShipsGame, static_cast<int>(ShipsState::LevelIntro), 0.5, 0, {}},
        {SessionMode::ShipsGame, static_cast<int>(ShipsState::Playing), 5, 0, {}},
        {SessionMode::StressTest, static_cast<int>(StressState::CPU), 5, 0, {}},
        {SessionMode::Lobby, static_cast<int>(LobbyState::Tutorial), 5, 1, {AppCommand::StopTutorial}},
        {SessionMode::Lobby, static_cast<int>(LobbyState::Start), 5, 1, {}},
    };
    for (const auto& c : cases)
    {
        SessionDriver d;
        SessionFlow& s = d.session;
        s.mode = c.mode;
        // The same number goes into the state of every mode, so a click that looked at another
        // mode's state would give a wrong result in one of the rows.
        s.state = static_cast<SessionState>(c.state);
        s.cubesState = static_cast<CubesState>(c.state);
        s.shipsState = static_cast<ShipsState>(c.state);
        s.stressState = static_cast<StressState>(c.state);
        s.lobbyState = static_cast<LobbyState>(c.state);
        // The state start is still zero, so the session time is also the time spent in the state.
        // That is how the ships introduction is clicked at 0.5 s, too early to count.
        s.sessionTime = c.elapsed;
        EXPECT_EQ(s.OnFireClick(), c.result) << static_cast<int>(c.mode) << " " << c.state;
        EXPECT_EQ(s.commandQueue, c.codes) << static_cast<int>(c.mode) << " " << c.state;
    }
}

// Everything is first set to a value other than its default, so a field that the reset forgets, or
// one it wrongly clears, shows up. States, clocks, rows and frame figures go; the mode, score
// texts, result link, ships level and uploaded rows stay.
TEST(SessionResetTest, ResetClearsStatesAndCountersButKeepsTheRunsResults)
{
    SessionDriver d;
    SessionFlow& s = d.session;
    s.mode = SessionMode::CubesGame;
    s.state = SessionState::GPU;
    s.cubesState = CubesState::Playing;
    s.shipsState = ShipsState::Playing;
    s.netState = NetSessionState::Spawned;
    s.sessionTime = 50.0;
    s.stateStart = s.netStateStart = 40.0;
    s.gameRows.resize(3);
    s.currentRow.shots = 4;
    s.hitCounters = {1, 2, 3, 4, 5, 6};
    s.lastPointsTime = 49.0;
    s.lastWholeSecond = 9;
    s.frameStats.AddFrame(1000);
    s.scoreHistory = "Score 1";
    s.lastGameText = "Score 1";
    s.resultLink = "link";
    s.shipsLevel.Start(2);
    s.levelStats.level = 7;
    s.uploadedGameRows.resize(2);

    s.ResetCounters();
    EXPECT_EQ(s.mode, SessionMode::CubesGame);
    EXPECT_EQ(s.state, SessionState::Start);
    EXPECT_EQ(s.cubesState, CubesState::Start);
    EXPECT_EQ(s.shipsState, ShipsState::Start);
    EXPECT_EQ(s.netState, NetSessionState::Start);
    EXPECT_EQ(s.sessionTime, 0.0);
    EXPECT_EQ(s.stateStart, 0.0);
    // Both flags are raised so that the next frame treats Start as newly entered and runs its
    // first-frame work.
    EXPECT_TRUE(s.stateChanged && s.netStateChanged);
    EXPECT_TRUE(s.gameRows.empty());
    EXPECT_EQ(s.currentRow.shots, 0);
    EXPECT_EQ(s.hitCounters, (std::array<std::int32_t, 6>{}));
    EXPECT_EQ(s.lastPointsTime, 0.0);
    EXPECT_EQ(s.lastWholeSecond, 0);
    EXPECT_EQ(s.frameStats.frameCount, 0u);
    EXPECT_EQ(s.scoreHistory, "Score 1");
    EXPECT_EQ(s.lastGameText, "Score 1");
    EXPECT_EQ(s.resultLink, "link");
    EXPECT_EQ(s.shipsLevel.level, 2);
    EXPECT_EQ(s.levelStats.level, 7);
    EXPECT_EQ(s.uploadedGameRows.size(), 2u);
}

// The rate divides hits by the time played. On the first frame both are zero, and the text must
// still be a plain 0.
TEST_F(GameFlowTest, HitsPerMinuteWithNoTimeGoneIsZero)
{
    SessionFlow& s = d.session;
    s.mode = SessionMode::ShipsGame;
    s.shipsLevel.Start(0);
    s.SetShipsState(ShipsState::Playing);
    d.Step(0.0); // the level's first frame, no time gone yet
    EXPECT_EQ(s.shipsLevel.rateText, "0 hits/min");
}
