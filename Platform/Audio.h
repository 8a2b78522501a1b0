// Sound output: an engine with a master volume, wave banks of recorded sounds, and
// sound instances that play one entry of a bank, looping or once.
//
//     auto engine = QRX::CreateAudioEngine();
//     auto bank = engine->LoadWaveBank("Media/QRX/wbank.xwb");
//     bank->Play(18, 0.5f, 0.0f, 0.0f);             // fire and forget
//     auto slot = bank->CreateInstance(15);
//     slot->Play(true);                              // looping
//     slot->SetVolume(0.3f); slot->SetPitch(-1.0f);  // pitch in octaves
//
// Volumes are linear gains (1 = as recorded) and are multiplied by the engine's
// master volume; pitch is in octaves, -1 to 1; pan runs from -1 (left) to 1
// (right). CreateAudioEngine (AudioOpenAL.cpp, library platform_audio) plays
// through OpenAL on the default output device; CreateNullAudioEngine (AudioNull.cpp,
// library platform) plays nothing and accepts every call. A machine without an
// audio device is silent, never an error: CreateAudioEngine then gives an engine
// whose IsAudioDevicePresent() says false and on which every call still succeeds.
// Wave banks are files of our own format (Platform/WaveBankFile.h).
//
// Banks and instances keep what they need of the engine alive, so they may be
// destroyed after it. Main thread only; the objects take no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace QRX
{
class SoundInstance
{
public:
    virtual ~SoundInstance() = default;
    virtual void Play(bool loop) = 0;
    // Stops at once; a later Play starts from the beginning.
    virtual void Stop() = 0;
    virtual bool IsPlaying() const = 0;
    virtual void SetVolume(float volume) = 0;
    virtual void SetPitch(float octaves) = 0;
    virtual void SetPan(float pan) = 0;
};

class WaveBank
{
public:
    virtual ~WaveBank() = default;
    virtual std::size_t EntryCount() const = 0;
    // Plays the entry once. An entry the bank does not hold plays nothing.
    virtual void Play(int entry, float volume, float pitch, float pan) = 0;
    // An instance of the entry, stopped, at volume 1, pitch 0, pan 0.
    virtual std::unique_ptr<SoundInstance> CreateInstance(int entry) = 0;
};

class AudioEngine
{
public:
    virtual ~AudioEngine() = default;
    virtual bool IsAudioDevicePresent() const = 0;
    // Throws std::runtime_error when the file cannot be read or is not a wave bank.
    virtual std::unique_ptr<WaveBank> LoadWaveBank(const std::filesystem::path& path) = 0;
    virtual void SetMasterVolume(float volume) = 0;
    virtual float GetMasterVolume() const = 0;
    // Pauses all output (and the device) until Resume.
    virtual void Suspend() = 0;
    virtual void Resume() = 0;
    // Once per frame: lets the back-end release finished one-shot sounds.
    virtual void Update() = 0;
};

std::unique_ptr<AudioEngine> CreateAudioEngine();
std::unique_ptr<AudioEngine> CreateNullAudioEngine();
} // namespace QRX
