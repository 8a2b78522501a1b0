/*
 * Flies scripted input through a cockpit and checks that replaying it gives the same result, in
 * shadow replays of another player, in recordings written and read back, and in playback. The
 * Replays fixture points GameServer at a FakeLink that stores what is sent, and empties the global
 * replay map, player history and parking map before and after a test. Fly supplies payloads
 * together with the pose each one must end at; HandleShadowInputBlock and Consume take them by
 * sequence number. Positions and recordings are compared exactly, so the replay has to take the
 * same floating-point steps in the same order as the flight.
 */
#include "Core/Assets.h"
#include "Core/QRXMath.h"
#include "Core/World/Pilots.h"
#include "Core/World/Players.h"
#include "Core/World/Recording.h"
#include "Core/World/ShadowReplay.h"
#include "Core/World/Ships.h"
#include "Network/Dictionary.h"

#include <gtest/gtest.h>
#include <string>

using namespace QRX::Math;

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";

// Keeps statuses and info texts in the order they are sent; the other sends do nothing, and the
// queries give fixed answers: connected, own id 1, no resend.
struct FakeLink : GameServerLink
{
    std::vector<std::pair<int, std::uint16_t>> statuses;
    std::vector<std::string> infos;
    void SendPosition(const WirePose&, const std::vector<InputBlock>&, double) override {}
    void SendKill(int, std::uint16_t, std::uint16_t, double, double) override {}
    void SendShadowStatus(std::uint8_t, int status, std::uint16_t pseq, const std::vector<std::uint8_t>&) override
    {
        // The first argument and the payload are dropped, so tests compare only the pair of status
        // and pseq.
        statuses.emplace_back(status, pseq);
    }
    void SendPing() override {}
    void SendInfo(const std::string& text) override { infos.push_back(text); }
    bool TakeResend(double) override { return false; }
    void RequestSpawn(bool) override {}
    void Logout() override {}
    bool Connected() const override { return true; }
    int OwnId() const override { return 1; }
    void FreezeCredentials() override {}
    void ResetPositionSequence() override {}
};

class Replays : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        GameServer = &link;
        ShadowReplayMap.clear();
        PlayerHistory.clear();
        ParkedSnapshots.clear();
    }
    void TearDown() override
    {
        // The link is a member of the fixture and dies with it, so the global pointer must not
        // outlive the test.
        GameServer = nullptr;
        ShadowReplayMap.clear();
        PlayerHistory.clear();
        ParkedSnapshots.clear();
    }
    FakeLink link;
};

// A flight of `chunks` positions of 16 blocks each from spawn 2, as its sender
// would report it.
struct Flight
{
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<WirePose> poses;
};

// One cockpit carries on from chunk to chunk, so chunk k replays correctly only after chunks 0 to
// k - 1 have been applied from the same spawn.
Flight Fly(int chunks)
{
    QRXCockpit c;
    c.SpawnAt(2, 0.0);
    Flight f;
    for (int k = 0; k < chunks; ++k)
    {
        ShadowData data;
        bool fired = false;
        for (int i = 0; i < 16; ++i)
        {
            InputBlock b;
            b.frameTime = 1.0f / 480.0f;
            // Boost goes down in the very first block and up in the second; after that only the
            // mouse changes the input.
            if (k == 0 && i == 0) b.pressed = {MouseBoost};
            if (k == 0 && i == 1) b.released = {MouseBoost};
            // A run from -4 to 4 that does not line up with the chunks: chunk 0 starts at -4,
            // chunk 1 at 16 % 9 - 4 = 3.
            b.mouseDx = static_cast<std::int16_t>((k * 16 + i) % 9 - 4);
            InputState in;
            in.block = b;
            in.ExpandFlags();
            fired = c.FlightStep(b.frameTime, in, ShipModels[2]);
            data.blocks.push_back(InputBlockBytes(b));
        }
        f.payloads.push_back(WriteShadowData(data));
        // Each step overwrites fired, so the pose carries the result of the sixteenth block alone.
        f.poses.push_back({c.packedOrientation, c.position, fired});
    }
    return f;
}
} // namespace

TEST_F(Replays, AShadowThatAgreesSendsOnlyOkStatuses)
{
    const Flight f = Fly(90);
    // Spawn point 2 and ship 2 must match what Fly used, and the fourth argument, 0, is the first
    // pseq expected.
    ShadowReplayMap[3].Spawn(2, 3, {}, 0, 2);
    for (std::size_t k = 0; k < f.payloads.size(); ++k)
        HandleShadowInputBlock(3, static_cast<std::uint16_t>(k), f.payloads[k], f.poses[k]);
    EXPECT_FALSE(ShadowReplayMap[3].failed);
    // An ok status comes once per 30 chunks and names the next pseq expected: after chunks 0 to 29
    // it is 30, not 29.
    EXPECT_EQ(link.statuses, (std::vector<std::pair<int, std::uint16_t>>{{0, 30}, {0, 60}, {0, 90}}));
    EXPECT_TRUE(link.infos.empty());
}

TEST_F(Replays, OneAlteredBlockFailsOnceWithItsText)
{
    Flight f = Fly(40);
    // Change one block's mouse movement in chunk 12.
    ShadowData data = ReadShadowData(f.payloads[12]);
    InputBlock b = InputBlockFromBytes(data.blocks[5]);
    // Block 5 of chunk 12 had (197 % 9) - 4 = 4 and now has 5. The pose of chunk 12 stays as
    // flown, so the replay no longer ends where the sender says it did.
    b.mouseDx = static_cast<std::int16_t>(b.mouseDx + 1);
    data.blocks[5] = InputBlockBytes(b);
    f.payloads[12] = WriteShadowData(data);

    ShadowReplayMap[3].Spawn(2, 3, {}, 0, 2);
    for (std::size_t k = 0; k < f.payloads.size(); ++k)
        HandleShadowInputBlock(3, static_cast<std::uint16_t>(k), f.payloads[k], f.poses[k]);
    // The failure comes before chunk 30, so no ok status precedes it, and chunks 13 to 39 must not
    // report again.
    ASSERT_EQ(link.statuses.size(), 1u);
    EXPECT_EQ(link.statuses[0], (std::pair<int, std::uint16_t>{1, 12}));
    ASSERT_EQ(link.infos.size(), 1u);
    // rfind with start position 0 can only match at the beginning, which makes this a prefix test.
    EXPECT_EQ(link.infos[0].rfind("Shadow failed srcid:3 on pseq:12 df:false ds:", 0), 0u) << link.infos[0];
    EXPECT_NE(link.infos[0].find("dr:"), std::string::npos);
}

TEST_F(Replays, PendingSpawnAndChunksArrivingEarly)
{
    const Flight f = Fly(4);
    ShadowReplay& r = ShadowReplayMap[3];
    r.Spawn(2, 3, {}, 40, 2);
    // pseq 37 without entries: ignored while waiting for 40.
    EXPECT_FALSE(r.Consume(37, f.payloads[0], f.poses[0]));
    EXPECT_TRUE(r.pendingSpawn);

    // 41 and 42 before 40: held; 40 applies 40 and 41, the next call 42.
    r.pendingSpawn = false;
    // Payload n of the flight is sent as pseq 40 + n, so the early chunks fit the spawn once 40
    // has arrived.
    r.Consume(41, f.payloads[1], f.poses[1]);
    r.Consume(42, f.payloads[2], f.poses[2]);
    EXPECT_EQ(r.nextExpected, 40);
    EXPECT_EQ(r.chunks.size(), 2u);
    r.Consume(40, f.payloads[0], f.poses[0]);
    EXPECT_EQ(r.nextExpected, 42);
    // Chunk 42 was still held, so this call applies 42 and 43 and moves nextExpected from 42 to
    // 44.
    r.Consume(43, f.payloads[3], f.poses[3]);
    EXPECT_EQ(r.nextExpected, 44);
    EXPECT_FALSE(r.failed);

    // Chunks long past or far ahead are not kept.
    r.Consume(10, f.payloads[0], f.poses[0]);
    r.Consume(44 + 5000, f.payloads[0], f.poses[0]);
    EXPECT_TRUE(r.chunks.empty());
}

TEST_F(Replays, SpawnBlobsThatAreNotAStateAreIgnored)
{
    ShadowReplay& r = ShadowReplayMap[4];
    // This blob decompresses, but to 100 bytes that are not a cockpit state; the garbage further
    // down is not even a compressed payload.
    const std::vector<std::uint8_t> shortState = CompressPayload(std::vector<std::uint8_t>(100, 1));
    r.Spawn(1, 4, shortState, 0, 9); // unknown ship type too
    EXPECT_FALSE(r.catchUp);
    EXPECT_EQ(r.ship, DefaultShip);
    const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5};
    r.Spawn(1, 4, garbage, 0, 1);
    EXPECT_FALSE(r.catchUp);

    QRXCockpit c;
    c.SpawnAt(5, 0.0);
    c.state.power = 77.0f;
    // SpawnAt leaves the state bytes zeroed, so the pose has to be copied into the state by hand
    // before StateBytes can carry it.
    c.state.packedOrientation = c.packedOrientation;
    c.state.position = c.position;
    r.Spawn(1, 4, CompressPayload(c.StateBytes()), 0, 1);
    EXPECT_TRUE(r.catchUp);
    EXPECT_EQ(r.cockpit.state.power, 77.0f);
    EXPECT_EQ(r.cockpit.position, c.position);
}

TEST_F(Replays, StateHistoryArrivesInOrder)
{
    const auto bytes = [](double time) {
        StateSnapshot s;
        s.time = time;
        SerialWriter w;
        WriteStateSnapshot(w, s);
        return w.Take();
    };
    HandleStateHistory(bytes(0), 0, 0);
    HandleStateHistory(bytes(1), 0, 1);
    HandleStateHistory(bytes(2), 0, 2);
    // Index 5 arrives while 3 is the next one due, so it is parked and the history stays at three.
    HandleStateHistory(bytes(5), 0, 5);
    EXPECT_EQ(PlayerHistory.size(), 3u);
    HandleStateHistory(bytes(3), 0, 3);
    EXPECT_EQ(PlayerHistory.size(), 4u);
    // Index 4 closes the gap and brings the parked 5 in behind it, which takes the size from 4 to
    // 6.
    HandleStateHistory(bytes(4), 0, 4);
    ASSERT_EQ(PlayerHistory.size(), 6u);
    EXPECT_EQ(PlayerHistory[5].time, 5.0);
    // Past and far indices are dropped, not parked.
    HandleStateHistory(bytes(9), 0, 2);
    HandleStateHistory(bytes(9), 0, 1000000);
    EXPECT_TRUE(ParkedSnapshots.empty());
    HandleStateHistory({}, 12.25, 0);
    EXPECT_EQ(PlayerHistory.size(), 6u);
}

TEST_F(Replays, TheServersStateHistoryKeepsItsNewestSnapshots)
{
    const auto bytes = [](double time) {
        StateSnapshot s;
        s.time = time;
        SerialWriter w;
        WriteStateSnapshot(w, s);
        return w.Take();
    };
    const int total = static_cast<int>(PlayerHistoryLimit) + 100;
    for (int i = 0; i < total; ++i)
        HandleStateHistory(bytes(i), 0, i);
    ASSERT_EQ(PlayerHistory.size(), PlayerHistoryLimit);
    // The oldest 100 snapshots were dropped, so the front is the one with index and time 100. An
    // index therefore counts snapshots received and is not a position in PlayerHistory.
    EXPECT_EQ(PlayerHistory.front().time, 100.0);
    EXPECT_EQ(PlayerHistory.back().time, total - 1.0);
    // Later indices still find their place, early ones by way of the parking map.
    HandleStateHistory(bytes(total + 1), 0, total + 1);
    HandleStateHistory(bytes(total), 0, total);
    EXPECT_EQ(PlayerHistory.size(), PlayerHistoryLimit);
    EXPECT_EQ(PlayerHistory.back().time, total + 1.0);
    EXPECT_TRUE(ParkedSnapshots.empty());
}

TEST_F(Replays, RecordingRoundTripAndLimits)
{
    Recording r;
    r.cockpitState[20] = 1;
    r.playerId = 7;
    r.blocks.resize(3);
    r.blocks[1].inputs = {{{4}, {1}, {}, 2, -2, 0, 1.0f / 480.0f}};
    r.blocks[2].snapshot.poses[7] = {QuaternionIdentity(), {1, 2, 3}, true, 2};
    const auto bytes = WriteRecording(r);
    SerialError error{};
    EXPECT_EQ(ReadRecording(bytes, &error), r);
    EXPECT_EQ(error, SerialError::None);
    EXPECT_EQ(LoadRecordingBytes(CompressPayload(bytes)), r);

    Recording many;
    many.blocks.resize(RecordingBlockLimit);
    EXPECT_EQ(ReadRecording(WriteRecording(many)).blocks.size(), RecordingBlockLimit);
    // One block over the limit yields no blocks at all, rather than a list cut to the limit.
    many.blocks.resize(RecordingBlockLimit + 1);
    EXPECT_TRUE(ReadRecording(WriteRecording(many)).blocks.empty());

    Recording wide;
    wide.blocks.resize(2);
    wide.blocks[0].inputs.resize(RecordingInputLimit + 1);
    const Recording back = ReadRecording(WriteRecording(wide), &error);
    // Too many inputs in block 0 end the reading there: that block remains without inputs, and
    // block 1 is never added.
    EXPECT_EQ(error, SerialError::InvalidData);
    ASSERT_EQ(back.blocks.size(), 1u);
    EXPECT_TRUE(back.blocks[0].inputs.empty());
}

TEST_F(Replays, ARecordingLongerThanAFlightKeepsPlaysWithoutDesync)
{
    // A flight from spawn 2 of more blocks than a recorded flight keeps; each block's
    // snapshot holds the pose the block ends at.
    QRXCockpit c;
    c.SpawnAt(2, 0.0);
    const auto fly = [&c](const InputBlock& block)
    {
        InputState in;
        in.block = block;
        in.ExpandFlags();
        c.FlightStep(block.frameTime, in, ShipModels[2]);
    };
    InputBlock first;
    first.frameTime = 1.0f / 480.0f;
    first.pressed = {MouseBoost};
    fly(first);
    Recording r;
    r.playerId = 7;
    // The starting state is taken after one step, because straight after SpawnAt the state bytes
    // are still zero. The recorded blocks begin with the step after it.
    r.cockpitState = c.StateBytes();
    // More blocks than the live history keeps, so trimming the loaded recording to
    // PlayerHistoryLimit would lose its first 100.
    const std::size_t count = PlayerHistoryLimit + 100;
    for (std::size_t b = 0; b < count; ++b)
    {
        RecordingFileBlock block;
        for (int i = 0; i < 2; ++i)
        {
            InputBlock input;
            input.frameTime = 1.0f / 480.0f;
            input.mouseDx = static_cast<std::int16_t>((b + static_cast<std::size_t>(i)) % 7) - 3;
            fly(input);
            block.inputs.push_back(input);
        }
        // The key 7 has to equal the recording's playerId and the playback's, as this is the pose
        // the played ship is held against.
        block.snapshot.poses[7] = {c.orientation, c.position, false, 2};
        r.blocks.push_back(std::move(block));
    }

    std::deque<RecordingBlock> local;
    LoadRecordingIntoHistory(r, local);
    EXPECT_EQ(PlayerHistory.size(), count);
    EXPECT_EQ(local.size(), count);

    QRXCockpit player;
    PlaybackSettings settings;
    settings.playing = settings.running = true;
    settings.playerId = 7;
    PlaybackPending = true;
    // This single call has to carry playback through to the last block, where running drops to
    // false.
    PlaybackStep(player, local, settings, 2.0 * static_cast<double>(count), {});
    EXPECT_FALSE(settings.running);
    EXPECT_EQ(settings.blockIndex, static_cast<int>(count) - 1) << "played to the end";
    EXPECT_FALSE(PlaybackDesynced());
    EXPECT_EQ(player.position, c.position);
    // The fixture does not clear PlayerMap, so the test does it itself.
    PlayerMap.clear();
}

TEST_F(Replays, TheTutorialFileIsOurFlight)
{
    const Recording file = LoadRecordingBytes(ReadFile(std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/tutorial.dat"));
    // The stored file must equal what the script flies now, so a change to the flight model or the
    // script also needs a new tutorial.dat.
    EXPECT_EQ(file, FlyTutorialScript());
    EXPECT_EQ(file.blocks.size(), 55u * 30u);
    EXPECT_EQ(file.blocks.front().snapshot.spawns.at(0).location, TutorialSpawn);
}

TEST_F(Replays, TheHuntingPilotIsRepeatableAndItsShadowAgrees)
{
    const PilotRun a = FlyShipsLevel(7, 40.0, 0);
    const PilotRun b = FlyShipsLevel(7, 40.0, 0);
    EXPECT_EQ(a.Lines(), b.Lines());
    EXPECT_GT(a.kills, 0);
    // Each kill is worth 5 points, and nothing else may add to the score.
    EXPECT_EQ(a.score, 5 * a.kills);
    EXPECT_GT(a.shadowOk, 10);
    EXPECT_EQ(a.shadowFailed, 0) << (a.shadowTexts.empty() ? "" : a.shadowTexts[0]);
    EXPECT_NE(FlyShipsLevel(8, 40.0, 0).digest, a.digest);
}
