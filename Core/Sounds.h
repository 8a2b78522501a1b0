// The application's sounds: the process-wide wave bank, the ten sound slots
// (looping instances the application creates at start-up), the master volume and
// the off switch, and the functions that play through them.
//
//     PlayClickSound();                   // entry 18 at MasterVolume
//     SetSoundSlot(2, 0.4f, 0.1f, 0.0f);  // volume 0.4 * MasterVolume
//
// While AudioOff is set (from program start until the application's start-up
// clears it) these functions touch no audio object. Every volume given here is
// multiplied by MasterVolume. Main thread only.
#pragma once

#include "Platform/Audio.h"

#include <array>
#include <memory>

// The wave bank of the application's sounds; empty until the application loads it.
extern std::unique_ptr<QRX::WaveBank> AppWaveBank;
// Instances of slots 0-9; empty until the application creates them.
extern std::array<std::unique_ptr<QRX::SoundInstance>, 10> SoundSlots;
extern float MasterVolume; // 0.5 at start
extern bool AudioOff;      // true at start

// Plays a wave-bank entry once; pitch in octaves (-1 to 1), pan -1 to 1.
void PlayWaveSound(int entry, float volume, float pitch, float pan);
// Sets volume * MasterVolume, then pitch, then pan of slot 0-9; any other slot
// number does nothing.
void SetSoundSlot(int slot, float volume, float pitch, float pan);

void PlayClickSound();     // entry 18
void PlaySoftClickSound(); // entry 18, a quarter as loud, one octave up
void PlayConfirmSound();   // entry 13
void PlayErrorSound();     // entry 6
