/*
 * Replays a source's flight from its input blocks and compares the outcome with the pose the
 * source reported. Spawn sets the starting state and the first expected number;
 * HandleShadowInputBlock then feeds packets to Consume, which holds chunks by number and runs them
 * in order through ApplyChunk. Progress and the first mismatch go to GameServer when one is set.
 * HandleStateHistory works apart from this: it adds numbered snapshots to PlayerHistory in order,
 * parking those that come early.
 */
#include "Core/World/ShadowReplay.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Network/Dictionary.h"

#include <fmt/format.h>
#include <stdexcept>

using namespace QRX::Math;

GameServerLink* GameServer = nullptr;
std::map<std::uint8_t, ShadowReplay> ShadowReplayMap;
std::map<std::int32_t, StateSnapshot> ParkedSnapshots;
std::int64_t HistoryFirstIndex = 0;

PlayerPose PoseFromWire(const WirePose& pose)
{
    PlayerPose p;
    p.orientation = UnpackQuaternion(pose.packedOrientation);
    p.position = pose.position;
    p.fired = pose.fired;
    return p;
}

ShadowReplay::ShadowReplay(std::uint8_t source) : sourceId(source), ship(DefaultShip) {}

void ShadowReplay::Spawn(std::int32_t location, std::uint8_t source, std::span<const std::uint8_t> blob,
                         std::uint16_t pseq, std::uint8_t shipType)
{
    sourceId = source;
    failed = false;
    failureText.clear();
    catchUp = false;
    pendingSpawn = true;
    nextExpected = pseq;
    lastStatus = pseq;
    chunks.clear();
    ship = &ShipModelFor(shipType);
    // The spawn point is set even when a state follows: an unreadable or wrongly sized blob then
    // leaves a replay that starts from the location alone.
    cockpit.SpawnAt(location, 0.0);
    bool withState = false;
    if (!blob.empty())
    {
        std::vector<std::uint8_t> state;
        try
        {
            state = DecompressPayload(blob);
        }
        catch (const std::exception& e)
        {
            LogLine("W: Shadow srcid:{} spawn state unreadable: {}", source, e.what());
        }
        if (state.size() == CockpitStateSize)
        {
            catchUp = true;
            withState = true;
            cockpit.TakeState(state);
            cockpit.poseFlag = false;
        }
        else if (!state.empty())
        {
            LogLine("W: Shadow srcid:{} spawn state of {} bytes ignored", source, state.size());
        }
    }
    LogLine("I: Shadow srcid:{} spawned from spawnlocindex:{} cockpitPState:{} valBeforePSeq:{}", source, location,
            withState, pseq);
}

// Returns an empty text when the replay agrees with the pose, else the differences. There is no
// tolerance. Squared distances are printed with eight decimals, so an offset of 0.00001 shows as
// ds:0.00000000:true and only the flag reveals it.
std::string ShadowReplay::ApplyChunk(const std::vector<InputBlock>& blocks, const PlayerPose& pose)
{
    // The steps run with audio off; the earlier setting is put back afterwards, since it may have
    // been off already.
    const bool wasOff = AudioOff;
    AudioOff = true;
    bool fired = false;
    for (const InputBlock& block : blocks)
    {
        InputState input;
        input.block = block;
        input.ExpandFlags();
        fired = cockpit.FlightStep(block.frameTime, input, *ship);
    }
    AudioOff = wasOff;
    const bool firedDiffers = fired != pose.fired;
    const Float3 dp = cockpit.position - pose.position;
    const bool positionDiffers = !(cockpit.position == pose.position);
    const Float4 dq = cockpit.orientation - pose.orientation;
    const bool orientationDiffers = !(cockpit.orientation == pose.orientation);
    if (!firedDiffers && !positionDiffers && !orientationDiffers) return {};
    return fmt::format("df:{} ds:{:.8f}:{} dr:{:.8f}:{}", firedDiffers, LengthSquared(dp), positionDiffers,
                       LengthSquared(dq), orientationDiffers);
}

bool ShadowReplay::Consume(std::uint16_t pseq, std::span<const std::uint8_t> payload, const WirePose& reported)
{
    const ShadowData data = ReadShadowData(payload);
    if (failed) return true;
    if (pendingSpawn)
    {
        const std::uint16_t e = nextExpected;
        const std::uint16_t f = data.entries.empty() ? 0 : data.entries.front().pseq;
        // Until the replay has started, a packet counts only if it or its first entry carries the
        // expected number. With 500 expected, packet 520 is taken if its entries begin at 500 and
        // dropped whole if they begin at 505.
        if (e != pseq && e != f) return false;
        LogLine("I: Shadow srcid:{} no longer pending spawn expectedpseq:{} pseq:{} catchupfistpseq:{}", sourceId, e,
                pseq, f);
        pendingSpawn = false;
    }
    if (catchUp && data.entries.empty())
    {
        LogLine("I: Shadow srcid:{} no more catchup items recvd pseq:{}", sourceId, pseq);
        catchUp = false;
    }
    const auto decode = [](const ByteBlocks& blocks) {
        std::vector<InputBlock> inputs;
        inputs.reserve(blocks.size());
        for (const auto& bytes : blocks)
            inputs.push_back(InputBlockFromBytes(bytes));
        return inputs;
    };
    for (const ShadowEntry& entry : data.entries)
    {
        WirePose pose{entry.packedOrientation, entry.position, entry.fired != 0};
        chunks[entry.pseq] = ShadowChunk{PoseFromWire(pose), decode(entry.blocks)};
    }
    // Stored after the entries, so the packet's own chunk replaces an entry of the same number.
    chunks[pseq] = ShadowChunk{PoseFromWire(reported), decode(data.blocks)};

    // Held chunks: none already passed, none too far ahead, and not too many.
    std::erase_if(chunks, [&](const auto& entry) {
        // The 16-bit difference orders numbers across the wrap: with 65534 expected, 1 is 3 ahead,
        // while 65533 gives 65535 and counts as passed.
        return static_cast<std::uint16_t>(entry.first - nextExpected) >= ShadowChunkWindow;
    });
    while (chunks.size() > ShadowChunkLimit)
    {
        // The last key need not be the farthest: with 65534 expected, 1 lies beyond 65535 though
        // it sorts first.
        auto farthest = chunks.begin();
        for (auto it = chunks.begin(); it != chunks.end(); ++it)
            if (static_cast<std::uint16_t>(it->first - nextExpected) >
                static_cast<std::uint16_t>(farthest->first - nextExpected))
                farthest = it;
        chunks.erase(farthest);
    }

    // Two chunks a call bound the work per packet, yet let a backlog shrink by one with each new
    // packet. A gap ends the loop until the missing chunk arrives.
    for (int i = 0; i < 2 && !failed; ++i)
    {
        const auto chunk = chunks.find(nextExpected);
        if (chunk == chunks.end()) break;
        failureText = ApplyChunk(chunk->second.blocks, chunk->second.pose);
        if (!failureText.empty())
        {
            // The chunk and nextExpected stay as they are, so the report names the number that
            // failed.
            failed = true;
            break;
        }
        chunks.erase(chunk);
        ++nextExpected;
    }
    return failed;
}

void HandleShadowInputBlock(std::uint8_t source, std::uint16_t pseq, std::span<const std::uint8_t> payload,
                            const WirePose& pose)
{
    const auto found = ShadowReplayMap.find(source);
    if (found == ShadowReplayMap.end()) return;
    ShadowReplay& replay = found->second;
    // Lets the failure report go out only once; Spawn clears the flag.
    if (replay.failed) return;
    if (replay.Consume(pseq, payload, pose))
    {
        if (GameServer)
        {
            GameServer->SendShadowStatus(source, 1, replay.nextExpected, {});
            GameServer->SendInfo(
                fmt::format("Shadow failed srcid:{} on pseq:{} {}", source, replay.nextExpected, replay.failureText));
        }
        return;
    }
    // Wrap-aware: the pseq count runs on past 65535.
    if (static_cast<std::uint16_t>(replay.nextExpected - replay.lastStatus) >= 30 &&
        static_cast<std::uint16_t>(replay.nextExpected - replay.lastStatus) < 0x8000)
    {
        // Consume may advance by two, so the distance can go from 29 to 31; counting restarts from
        // the number actually reached. After a status at 65520, the next is due at 14.
        replay.lastStatus = replay.nextExpected;
        const auto state = replay.cockpit.StateBytes();
        if (GameServer) GameServer->SendShadowStatus(source, 0, replay.nextExpected, CompressPayload(state));
        if (replay.nextExpected % 1800 == 0)
            LogLine("I: Shadow srcid:{} send status OK valBeforePSeq:{} pendValidationC:{}", source,
                    replay.nextExpected, replay.chunks.size());
    }
}

void HandleStateHistory(std::span<const std::uint8_t> payload, double value, std::int32_t index)
{
    if (payload.empty())
    {
        LogLine("D: Got histNextS:{:.1f}", value);
        return;
    }
    SerialReader reader(payload);
    StateSnapshot snapshot = ReadStateSnapshot(reader);
    // An empty history starts again at index 0, and snapshots parked for an earlier run must not
    // be joined to it.
    if (PlayerHistory.empty())
    {
        ParkedSnapshots.clear();
        HistoryFirstIndex = 0;
    }
    // The history keeps the newest PlayerHistoryLimit snapshots: the server's index
    // of its first entry grows with each one dropped.
    const auto next = [] { return HistoryFirstIndex + static_cast<std::int64_t>(PlayerHistory.size()); };
    // Raises next() by exactly one either way: the size grows, or at the limit the size stays and
    // the first index grows.
    const auto append = [](StateSnapshot&& entry)
    {
        PlayerHistory.push_back(std::move(entry));
        if (PlayerHistory.size() <= PlayerHistoryLimit) return;
        PlayerHistory.pop_front();
        ++HistoryFirstIndex;
    };
    if (index == next())
    {
        append(std::move(snapshot));
    }
    else if (index > next() && index - next() <= static_cast<std::int64_t>(ParkedSnapshotLimit) &&
             ParkedSnapshots.size() < ParkedSnapshotLimit)
    {
        ParkedSnapshots.emplace(index, std::move(snapshot));
    }
    // Indices already in the history, or too far ahead, are dropped.
    while (!ParkedSnapshots.empty() && ParkedSnapshots.begin()->first == next())
    {
        // If 6 arrives while 7, 8 and 10 are parked, 7 and 8 follow it and 10 waits for 9.
        append(std::move(ParkedSnapshots.begin()->second));
        ParkedSnapshots.erase(ParkedSnapshots.begin());
    }
    // An index below next() would stay at begin() and hold up the loop above.
    std::erase_if(ParkedSnapshots, [&](const auto& entry) { return entry.first < next(); });
}
