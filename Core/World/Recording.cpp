/*
 * Reads, writes and replays recorded flights. A file's bytes are decompressed, parsed into a
 * Recording and split into PlayerHistory snapshots and input blocks that share an index.
 * PlaybackStep then feeds the recorded inputs to the cockpit's flight code and checks a block's
 * end pose against its snapshot, or shows poses straight from the history. The position between
 * frames lives in the file-local Playback, which StartRecordingPlayback resets when
 * PlaybackPending is set.
 */
#include "Core/World/Recording.h"

#include "Core/Log.h"
#include "Core/Sounds.h"
#include "Core/World/Cockpit.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "Network/Dictionary.h"

#include <cstring>

// While this is false, a running recording carries on from Playback; when true, the next recording
// frame starts over at settings.blockIndex.
bool PlaybackPending = false;

// Fields are read in the order WriteRecording puts them. A read error is noticed at the next block
// check, so the block being read at that moment is still appended.
Recording ReadRecording(SerialReader& reader)
{
    Recording recording;
    reader.Raw(recording.cockpitState.data(), CockpitStateSize);
    const std::size_t count = reader.Size(RecordingBlockLimit);
    for (std::size_t i = 0; i < count && reader.Ok(); ++i)
    {
        RecordingFileBlock block;
        block.inputs.resize(reader.Size(RecordingInputLimit));
        for (InputBlock& input : block.inputs)
            input = ReadInputBlock(reader);
        block.snapshot = ReadStateSnapshot(reader);
        recording.blocks.push_back(std::move(block));
    }
    recording.playerId = reader.U32();
    return recording;
}

Recording ReadRecording(std::span<const std::uint8_t> bytes, SerialError* error)
{
    SerialReader reader(bytes);
    Recording recording = ReadRecording(reader);
    if (error) *error = reader.Error();
    return recording;
}

std::vector<std::uint8_t> WriteRecording(const Recording& recording)
{
    SerialWriter writer;
    writer.Raw(recording.cockpitState.data(), CockpitStateSize);
    writer.Size(recording.blocks.size());
    for (const RecordingFileBlock& block : recording.blocks)
    {
        writer.Size(block.inputs.size());
        for (const InputBlock& input : block.inputs)
            WriteInputBlock(writer, input);
        WriteStateSnapshot(writer, block.snapshot);
    }
    writer.U32(recording.playerId);
    return writer.Take();
}

Recording LoadRecordingBytes(std::span<const std::uint8_t> compressed)
{
    const std::vector<std::uint8_t> raw = DecompressPayload(compressed, RecordingSizeCap);
    return ReadRecording(raw);
}

// Appends without clearing, so the pairing holds only when both containers had the same length
// beforehand, as when both are empty.
void LoadRecordingIntoHistory(const Recording& recording, std::deque<RecordingBlock>& localRecording)
{
    // Every block goes in, and its snapshot beside it at the same index: a file may
    // hold more blocks than a flight keeps while it is recorded, and playback pairs
    // block b with snapshot b.
    for (const RecordingFileBlock& block : recording.blocks)
    {
        PlayerHistory.push_back(block.snapshot);
        localRecording.push_back(RecordingBlock{{}, block.inputs});
    }
    // The other new blocks keep a zeroed state until PlaybackStep reaches them and stores the
    // cockpit's own.
    if (!localRecording.empty()) localRecording.front().cockpitState = recording.cockpitState;
}

namespace
{
// block and position name the next input to fly. elapsed adds up real frame time and consumed the
// recorded time flown; the gap between them is what the current frame still has to fly. sample is
// the pose the current block must end at.
struct PlaybackState
{
    std::size_t block = 0;
    std::size_t position = 0;
    double elapsed = 0.0;
    double consumed = 0.0;
    bool desync = false;
    PlayerPose sample;
};
PlaybackState Playback;

// playing stays set, so the next PlaybackStep takes the paused branch, which raises
// PlaybackPending for a later restart.
void StopRunning(PlaybackSettings& settings, const PlaybackHooks& hooks)
{
    settings.running = false;
    if (hooks.setAudioOff) hooks.setAudioOff(true);
}

const ShipModel& OwnShip()
{
    const auto own = PlayerMap.find(0);
    return own != PlayerMap.end() && own->second.ship ? *own->second.ship : *DefaultShip;
}

void FlyBlock(QRXCockpit& cockpit, const RecordingBlock& block)
{
    for (const InputBlock& input : block.inputs)
    {
        InputState state;
        state.block = input;
        state.ExpandFlags();
        cockpit.FlightStep(input.frameTime, state, OwnShip());
    }
}

// Returns false when playback cannot start.
bool StartRecordingPlayback(QRXCockpit& cockpit, std::deque<RecordingBlock>& blocks, PlaybackSettings& settings,
                            const PlaybackHooks& hooks)
{
    Playback = {};
    Playback.block = static_cast<std::size_t>(std::max(settings.blockIndex, 0));
    if (Playback.block >= blocks.size())
    {
        StopRunning(settings, hooks);
        return false;
    }
    // A block that already has a state, from the file or from an earlier pass of PlaybackStep, can
    // be entered directly with nothing flown before it.
    if (blocks[Playback.block].StateInitialised())
    {
        cockpit.TakeState(blocks[Playback.block].cockpitState);
        return true;
    }
    int location = -1;
    std::uint8_t shipType = QRX::ShipTypeCount; // none
    if (!PlayerHistory.empty())
    {
        const auto spawn = PlayerHistory.front().spawns.find(settings.playerId);
        if (spawn != PlayerHistory.front().spawns.end())
        {
            location = spawn->second.location;
            shipType = spawn->second.shipType;
        }
    }
    const bool firstHasState = blocks.front().StateInitialised();
    if (location == -1 && !firstHasState)
    {
        if (hooks.consoleText) hooks.consoleText("Cannot start playback from a spawnpoint");
        StopRunning(settings, hooks);
        Playback.elapsed = -1.0;
        return false;
    }
    // An unknown type keeps the ship the player has.
    if (IsShipType(shipType)) FindPlayer(0).ship = &ShipModels[shipType];
    if (firstHasState)
    {
        LogLine("I: Start playback cockpit state from first file block");
        cockpit.TakeState(blocks.front().cockpitState);
    }
    else
    {
        LogLine("I: Start playback cockpit state from remote data");
        if (!cockpit.SpawnAt(location, 0.0))
        {
            StopRunning(settings, hooks);
            return false;
        }
    }
    // Blocks before the requested one are flown at once with sound off, since the cockpit's state
    // there results from the inputs before it. For block 3 that means blocks 0, 1 and 2. The old
    // audio setting comes back afterwards.
    const bool wasOff = AudioOff;
    AudioOff = true;
    for (std::size_t i = 0; i < Playback.block; ++i)
        FlyBlock(cockpit, blocks[i]);
    AudioOff = wasOff;
    return true;
}
} // namespace

bool PlaybackDesynced()
{
    return Playback.desync;
}

void PlaybackStep(QRXCockpit& cockpit, std::deque<RecordingBlock>& blocks, PlaybackSettings& settings, double dt,
                  const PlaybackHooks& hooks)
{
    if (!settings.playing) return;
    const auto index = [&] { return static_cast<std::size_t>(std::max(settings.blockIndex, 0)); };

    if (!settings.running)
    {
        if (settings.playerId != -1)
        {
            const auto pose = RestoreSnapshot(index(), settings.playerId, settings.lag, false, settings.infoText);
            if (pose)
            {
                cockpit.SetPose(*pose, true);
                if (pose->fired) FireShot(0);
            }
        }
        // Raised on each paused frame, so that resuming starts from settings.blockIndex, which may
        // have changed in the meantime.
        PlaybackPending = true;
        return;
    }

    if (blocks.empty() || settings.followHistory)
    {
        if (settings.playerId == -1)
        {
            StopRunning(settings, hooks);
            return;
        }
        const auto pose = RestoreSnapshot(index(), settings.playerId, settings.lag, true, settings.infoText);
        if (!pose)
        {
            StopRunning(settings, hooks);
            return;
        }
        cockpit.SetPose(*pose, true);
        if (pose->fired)
        {
            PlayWaveSound(10, 1.0f, 0.0f, 0.0f);
            FireShot(0);
        }
        // Advances one snapshot per call whatever dt is, and stops when the followed player has no
        // pose in the next one.
        const std::size_t next = index() + 1;
        if (next < PlayerHistory.size() && PlayerHistory[next].poses.contains(settings.playerId))
            ++settings.blockIndex;
        else
            StopRunning(settings, hooks);
        return;
    }

    if (PlaybackPending)
    {
        PlaybackPending = false;
        if (!StartRecordingPlayback(cockpit, blocks, settings, hooks)) return;
    }

    Playback.elapsed += dt;
    // Flies inputs until recorded time catches up with real time; any surplus is carried over.
    // With inputs of 0.010 s and a frame of 0.016 s, two are flown (0.020), and the next such
    // frame, reaching 0.032, flies two more (0.040).
    while (Playback.consumed < Playback.elapsed)
    {
        if (Playback.block >= blocks.size())
        {
            StopRunning(settings, hooks);
            break;
        }
        RecordingBlock& block = blocks[Playback.block];
        // Done before the block's first input. Storing the cockpit bytes lets a later start jump
        // straight to this block through TakeState.
        if (Playback.position == 0)
        {
            const auto pose = RestoreSnapshot(Playback.block, settings.playerId, settings.lag, true, settings.infoText);
            if (!pose)
            {
                // The history ends before the recording: nothing left to compare with.
                StopRunning(settings, hooks);
                break;
            }
            Playback.sample = *pose;
            if (!block.StateInitialised()) block.cockpitState = cockpit.StateBytes();
        }
        if (Playback.position < block.inputs.size())
        {
            const InputBlock& input = block.inputs[Playback.position++];
            InputState state;
            state.block = input;
            state.ExpandFlags();
            // A true result asks for a shot. An empty shootReplay hook counts as not fired and
            // gives the second sound.
            if (cockpit.FlightStep(input.frameTime, state, OwnShip()))
            {
                const bool fired = hooks.shootReplay && hooks.shootReplay();
                if (fired)
                    PlayWaveSound(OwnShip().laserSound, 1.0f, 0.0f, 0.0f);
                else
                    PlayWaveSound(20, 0.75f, -1.0f, 0.0f);
            }
            Playback.consumed += input.frameTime;
            PlayerInfo& own = FindPlayer(0);
            own.orientation = cockpit.orientation;
            own.position = cockpit.position;
            own.active = true;
            continue;
        }
        // Reached once the block's inputs are used up, so the cockpit holds the end pose. A block
        // without inputs comes straight here and compares the pose it was entered with.
        Playback.desync = !(cockpit.position == Playback.sample.position &&
                            cockpit.orientation == Playback.sample.orientation);
        if (Playback.desync) LogLine("W: IB desync with SH block:{}", Playback.block);
        ++Playback.block;
        ++settings.blockIndex;
        Playback.position = 0;
        if (Playback.block == blocks.size())
        {
            StopRunning(settings, hooks);
            // With 10 snapshots the index ends at 9, so the paused view that follows shows the
            // last one.
            settings.blockIndex = PlayerHistory.empty() ? 0 : static_cast<int>(PlayerHistory.size() - 1);
            break;
        }
    }
    if (Playback.desync) settings.infoText += "IBDesync ";
}
