// Scripted pilots for tools and tests: the tutorial flight, and a pilot that
// hunts roboships through ordinary input blocks.
//
//     Recording tutorial = FlyTutorialScript();           // 55 s at 1/480 s
//     PilotRun run = FlyShipsLevel(seed, 60.0, 0);         // same seed, same run
//
// Both fly through FlightStep only, as a player would, so what they record
// replays exactly. They use the process-wide world (players, roboships, shots):
// run them where nothing else is flying.
#pragma once

#include "Core/World/Cockpit.h"
#include "Core/World/Recording.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr float PilotFrameTime = 1.0f / 480.0f;
inline constexpr double TutorialSeconds = 55.0;
// The spawn point the tutorial starts from and the ship it flies.
inline constexpr int TutorialSpawn = 0;
inline constexpr std::uint8_t TutorialShip = 4;

// The input of the tutorial script at frame `frame` (time frame / 480 s).
InputBlock TutorialInput(int frame);
// Flies the script from spawn point TutorialSpawn, closing a block every 1/30 s
// with the pose reached; the first block's snapshot names the spawn.
Recording FlyTutorialScript();

// One frame of the roboship hunter: cruise, boost when far, steer at the nearest
// active roboship, fire when it sits in the aim cone and a gun is free.
void HuntNearestRoboship(const QRXCockpit& cockpit, InputState& input);

struct PilotRun
{
    int kills = 0;
    int score = 0;
    std::uint64_t digest = 0;
    int shadowOk = 0;     // OK statuses of the shadow replay fed with the run's positions
    int shadowFailed = 0; // failed statuses (with their texts in shadowTexts)
    std::vector<std::string> shadowTexts;
    // The lines the driver program prints.
    std::vector<std::string> Lines() const;
};
// A ships level flown by the hunter for `seconds`, the program generator seeded
// with `seed`.
PilotRun FlyShipsLevel(std::uint32_t seed, double seconds, int level);
