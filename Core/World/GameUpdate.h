// The game half of the application's frame and the handlers that turn game-server
// messages into game events.
//
//     UpdateGame(app, dt, now);                 // once a frame, from Tick
//     HandleSpawnMessage(app, message);          // from the game-server client
//
// UpdateGame flies the own cockpit with the frame's input block, moves the
// roboships and the remote players, records the flight block by block (a block
// closes at each own shot and each position send), sends positions at most about
// thirty times a second, answers resends, runs playback, and ages the shots.
// Main thread only.
#pragma once

#include "Core/World/GameServerLink.h"

#include "Core/World/Cockpit.h"
#include "Platform/Input.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QRXGPUBench;

// A spawn or despawn (SCSpawn without the shadow flag).
struct SpawnMessage
{
    int id = 0;
    bool despawn = false;
    float killValue = 0.0f;
    std::string name;
    std::uint8_t shipType = 4;
    std::int32_t location = 0;
    std::uint16_t mrqseq = 0;
};

void UpdateGame(QRXGPUBench& application, double dt, double now);
// The own trigger: true when a shot was fired. Kills of roboships count at once;
// a hit on a player is reported to the server (not in replay).
bool ShootAt(QRXGPUBench& application, bool replay);
// An own kill of `victim` counts (its score, its text); of a life of the victim that is
// over (`current` false: the kill came after the victim's newer spawn), without the hit's
// sounds, blast or explosion, which would be of its new life.
void ConfirmOwnKill(QRXGPUBench& application, int victim, bool current = true);
void PlayHitEffect(bool local, int id);
// A spawn of another player starts its motion afresh: its positions count from the start
// again.
void HandleSpawnMessage(QRXGPUBench& application, const SpawnMessage& message);
void HandleKillMessage(QRXGPUBench& application, int victim, int killer, float time);
void ContinueOffline(QRXGPUBench& application);
void ForgetRemotePlayer(int id);
void LeaveArena(QRXGPUBench& application);
void PlayMissSound();
// Mean of the last (up to 30) position-send intervals.
double AverageSendInterval();
void ClearRemoteSamples();
float EaseOutElastic(float t, float begin, float change, float duration);
// The own ship flies on the auto-pilot, even with the mouse free, until the player
// clicks: set when the mouse is let go while the ship is in the arena, cleared by
// that click and when the ship leaves the arena. Headless instances fly on the
// auto-pilot as well.
extern bool FlightClickPending;
// The click that takes the ship back: with `pending` set, the mouse captured and
// shoot pressed this frame, the click sound plays and `pending` clears; a brake the
// auto-pilot held is released in `input`.
void TakePendingClick(bool& pending, bool mouseCaptured, bool braking, InputState& input);
// The mouse's place in the window, -0.5 to 0.5 about the centre, that steers the
// benchmark icons; 0, 0 outside absolute mode and for the position 0, 0.
std::pair<float, float> BenchIconMouseOffset(const MouseState& mouse, std::uint32_t width, std::uint32_t height);
// A pilot of a tool or test that fills the frame's input in place of the player
// (and of the headless auto-pilot).
extern std::function<void(InputState&)> ScriptedPilot;
