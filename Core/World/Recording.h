// Recorded flights: the file format (a dictionary-compressed serial form), and the
// playback that UpdateGame runs every frame while the playback flag is set.
//
//   file := starting cockpit state (168 bytes)
//           blocks: compact size (at most 10000), each
//               input blocks: compact size (at most 660), each an InputBlock
//               one StateSnapshot (the pose the block must end at)
//           followed player id (u32)
//
//     Recording r = ReadRecording(reader);              // damaged data: shortened
//     std::vector<std::uint8_t> raw = WriteRecording(r);
//     PlaybackStep(*Cockpit, settings, dt, hooks);      // once a frame
//
// Playback has three modes: paused (show the followed player at the current
// block), history follow (step through the state history), and recording playback
// (fly the recorded blocks in real time and compare each block's end with the
// history). Main thread only.
#pragma once

#include "Core/World/GameSerial.h"
#include "Core/World/WorldTypes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

class QRXCockpit;

inline constexpr std::size_t RecordingBlockLimit = 10000;
inline constexpr std::size_t RecordingInputLimit = 660;
// The largest decompressed recording we accept.
inline constexpr std::size_t RecordingSizeCap = 64u << 20;
inline constexpr const char* TutorialRecordingPath = "Media/QRX/tutorial.dat";

struct RecordingFileBlock
{
    std::vector<InputBlock> inputs;
    StateSnapshot snapshot;
    friend bool operator==(const RecordingFileBlock&, const RecordingFileBlock&) = default;
};

struct Recording
{
    std::array<std::uint8_t, CockpitStateSize> cockpitState{};
    std::vector<RecordingFileBlock> blocks;
    std::uint32_t playerId = 0;
    friend bool operator==(const Recording&, const Recording&) = default;
};

Recording ReadRecording(SerialReader& reader);
Recording ReadRecording(std::span<const std::uint8_t> bytes, SerialError* error = nullptr);
std::vector<std::uint8_t> WriteRecording(const Recording& recording);

// Decompresses and reads a recording file's bytes; throws std::runtime_error when
// they do not decompress.
Recording LoadRecordingBytes(std::span<const std::uint8_t> compressed);

// Fills the players' history and the local recording from a recording: one
// snapshot and one block (state zeroed, the first block's state the file's) for
// each of its blocks, up to the file's RecordingBlockLimit (beyond the limit of a
// recorded flight, which the next recorded block then keeps for both).
void LoadRecordingIntoHistory(const Recording& recording, std::deque<RecordingBlock>& localRecording);

// The playback settings of the application, read and written by PlaybackStep.
struct PlaybackSettings
{
    bool playing = false;       // the playback flag
    bool running = false;
    bool followHistory = false;
    int blockIndex = 0;
    int playerId = -1;          // followed player, -1 none
    int lag = 0;                // blocks the other players are shown behind
    std::string infoText;
};

// What playback needs of the application.
struct PlaybackHooks
{
    std::function<bool()> shootReplay;                   // the own shot test in replay mode
    std::function<void(bool)> setAudioOff;
    std::function<void(const std::string&)> consoleText; // shown and logged
};

// The start request: set by the loader (and by a paused playback), taken by the
// next recording-playback frame.
extern bool PlaybackPending;

// One frame of playback over `localRecording` (the app's FrameHistory).
void PlaybackStep(QRXCockpit& cockpit, std::deque<RecordingBlock>& localRecording, PlaybackSettings& settings,
                  double dt, const PlaybackHooks& hooks);
// The block-desync flag of the last compared block.
bool PlaybackDesynced();
// "Media/QRX/tutorial.dat" as the playback reads it, written by our tool: zero
// blocks whose end pose differs from the history.
