/*
 * Plays sounds by two routes: one-shot entries go through the wave bank, slot changes go to an
 * instance that already exists. Both do nothing while AudioOff is set, and both apply MasterVolume
 * at the moment of the call, so changing it later does not by itself alter a level already set.
 */
#include "Core/Sounds.h"


constinit std::unique_ptr<QRX::WaveBank> AppWaveBank;
constinit std::array<std::unique_ptr<QRX::SoundInstance>, 10> SoundSlots;
constinit float MasterVolume = 0.5f;
constinit bool AudioOff = true;

void PlayWaveSound(int entry, float volume, float pitch, float pan)
{
    if (AudioOff || !AppWaveBank) return;
    AppWaveBank->Play(entry, volume * MasterVolume, pitch, pan);
}

void SetSoundSlot(int slot, float volume, float pitch, float pan)
{
    // Checked in every build: a slot number computed by the caller must never reach
    // past the array.
    if (AudioOff || slot < 0 || slot >= static_cast<int>(SoundSlots.size())) return;
    QRX::SoundInstance* instance = SoundSlots[static_cast<std::size_t>(slot)].get();
    if (instance == nullptr) return;
    instance->SetVolume(volume * MasterVolume);
    instance->SetPitch(pitch);
    instance->SetPan(pan);
}

void PlayClickSound()
{
    PlayWaveSound(18, 1.0f, 0.0f, 0.0f);
}

void PlaySoftClickSound()
{
    // At the starting MasterVolume of 0.5 the bank receives 0.25 * 0.5 = 0.125.
    PlayWaveSound(18, 0.25f, 1.0f, 0.0f);
}

void PlayConfirmSound()
{
    PlayWaveSound(13, 1.0f, 0.0f, 0.0f);
}

void PlayErrorSound()
{
    PlayWaveSound(6, 1.0f, 0.0f, 0.0f);
}
