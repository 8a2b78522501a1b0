// The OpenAL back-end (OpenAL Soft): one device and context for the engine, one
// buffer per wave-bank entry, one source per instance and per fire-and-forget sound.
// Without an output device the engine is the silent one of AudioNull.cpp.
//
// Volumes become source gains and the master volume the listener's gain; pitch in
// octaves becomes the pitch factor 2^octaves; pan places the mono source on a half
// circle in front of the listener, (pan, 0, -sqrt(1 - pan^2)), relative to it.
#include "Platform/Audio.h"
#include "Platform/WaveBankFile.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace QRX
{
namespace
{
// Fire-and-forget sounds playing at once; more are dropped rather than let a burst
// of shots take every source the device has.
constexpr std::size_t MaxOneShots = 64;

// The device and its context; made current for the life of the process's one engine.
struct AlDevice
{
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    LPALCDEVICEPAUSESOFT pause = nullptr;
    LPALCDEVICERESUMESOFT resume = nullptr;

    ~AlDevice()
    {
        alcMakeContextCurrent(nullptr);
        if (context != nullptr) alcDestroyContext(context);
        if (device != nullptr) alcCloseDevice(device);
    }
};

// The buffers of one bank. Sources that play them hold this, so the buffers are
// deleted only after the last of those sources.
struct AlBuffers
{
    std::shared_ptr<AlDevice> device;
    std::vector<ALuint> buffers;

    ~AlBuffers()
    {
        if (!buffers.empty()) alDeleteBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
    }
};

// Sources of fire-and-forget sounds, released once they have stopped.
struct OneShots
{
    struct Playing
    {
        ALuint source;
        std::shared_ptr<AlBuffers> buffers;
    };
    std::vector<Playing> playing;

    void Reap()
    {
        std::erase_if(playing,
                      [](const Playing& p)
                      {
                          ALint state = AL_STOPPED;
                          alGetSourcei(p.source, AL_SOURCE_STATE, &state);
                          if (state == AL_PLAYING || state == AL_PAUSED) return false;
                          alDeleteSources(1, &p.source);
                          return true;
                      });
    }
    ~OneShots()
    {
        for (const Playing& p : playing)
        {
            alSourceStop(p.source);
            alDeleteSources(1, &p.source);
        }
    }
};

float PitchFactor(float octaves)
{
    return std::exp2(std::clamp(octaves, -1.0f, 1.0f));
}

void PlaceSource(ALuint source, float pan)
{
    const float x = std::clamp(pan, -1.0f, 1.0f);
    alSource3f(source, AL_POSITION, x, 0.0f, -std::sqrt(1.0f - x * x));
}

class AlSoundInstance final : public SoundInstance
{
public:
    AlSoundInstance(std::shared_ptr<AlBuffers> buffers, ALuint buffer) : m_buffers(std::move(buffers))
    {
        alGetError();
        alGenSources(1, &m_source);
        if (alGetError() != AL_NO_ERROR)
        {
            m_source = 0;
            return;
        }
        alSourcei(m_source, AL_SOURCE_RELATIVE, AL_TRUE);
        alSourcei(m_source, AL_BUFFER, static_cast<ALint>(buffer));
        PlaceSource(m_source, 0.0f);
    }
    ~AlSoundInstance() override
    {
        if (m_source == 0) return;
        alSourceStop(m_source);
        alDeleteSources(1, &m_source);
    }

    void Play(bool loop) override
    {
        if (m_source == 0) return;
        alSourcei(m_source, AL_LOOPING, loop ? AL_TRUE : AL_FALSE);
        alSourceRewind(m_source);
        alSourcePlay(m_source);
    }
    void Stop() override
    {
        if (m_source != 0) alSourceStop(m_source);
    }
    bool IsPlaying() const override
    {
        if (m_source == 0) return false;
        ALint state = AL_STOPPED;
        alGetSourcei(m_source, AL_SOURCE_STATE, &state);
        return state == AL_PLAYING;
    }
    void SetVolume(float volume) override
    {
        if (m_source != 0) alSourcef(m_source, AL_GAIN, std::max(volume, 0.0f));
    }
    void SetPitch(float octaves) override
    {
        if (m_source != 0) alSourcef(m_source, AL_PITCH, PitchFactor(octaves));
    }
    void SetPan(float pan) override
    {
        if (m_source != 0) PlaceSource(m_source, pan);
    }

private:
    std::shared_ptr<AlBuffers> m_buffers;
    ALuint m_source = 0;
};

// An instance of an entry the bank does not hold: silent, accepts every call.
class SilentInstance final : public SoundInstance
{
public:
    void Play(bool) override {}
    void Stop() override {}
    bool IsPlaying() const override { return false; }
    void SetVolume(float) override {}
    void SetPitch(float) override {}
    void SetPan(float) override {}
};

class AlWaveBank final : public WaveBank
{
public:
    AlWaveBank(std::shared_ptr<AlBuffers> buffers, std::shared_ptr<OneShots> oneShots)
        : m_buffers(std::move(buffers)), m_oneShots(std::move(oneShots))
    {
    }

    std::size_t EntryCount() const override { return m_buffers->buffers.size(); }

    void Play(int entry, float volume, float pitch, float pan) override
    {
        if (entry < 0 || static_cast<std::size_t>(entry) >= m_buffers->buffers.size()) return;
        m_oneShots->Reap();
        if (m_oneShots->playing.size() >= MaxOneShots) return;
        ALuint source = 0;
        alGetError();
        alGenSources(1, &source);
        if (alGetError() != AL_NO_ERROR) return;
        alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
        alSourcei(source, AL_BUFFER, static_cast<ALint>(m_buffers->buffers[static_cast<std::size_t>(entry)]));
        alSourcef(source, AL_GAIN, std::max(volume, 0.0f));
        alSourcef(source, AL_PITCH, PitchFactor(pitch));
        PlaceSource(source, pan);
        alSourcePlay(source);
        m_oneShots->playing.push_back({source, m_buffers});
    }

    std::unique_ptr<SoundInstance> CreateInstance(int entry) override
    {
        if (entry < 0 || static_cast<std::size_t>(entry) >= m_buffers->buffers.size())
            return std::make_unique<SilentInstance>();
        return std::make_unique<AlSoundInstance>(m_buffers, m_buffers->buffers[static_cast<std::size_t>(entry)]);
    }

private:
    std::shared_ptr<AlBuffers> m_buffers;
    std::shared_ptr<OneShots> m_oneShots;
};

class AlAudioEngine final : public AudioEngine
{
public:
    explicit AlAudioEngine(std::shared_ptr<AlDevice> device)
        : m_device(std::move(device)), m_oneShots(std::make_shared<OneShots>())
    {
        alListenerf(AL_GAIN, m_masterVolume);
    }
    ~AlAudioEngine() override
    {
        // Fire-and-forget sounds end with the engine; the banks' sources do not.
        m_oneShots->Reap();
    }

    bool IsAudioDevicePresent() const override { return true; }

    std::unique_ptr<WaveBank> LoadWaveBank(const std::filesystem::path& path) override
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("wave bank: cannot read " + path.string());
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::vector<WaveBankEntry> entries = ParseWaveBank(bytes);

        auto buffers = std::make_shared<AlBuffers>();
        buffers->device = m_device;
        alGetError();
        for (const WaveBankEntry& entry : entries)
        {
            ALuint buffer = 0;
            alGenBuffers(1, &buffer);
            if (alGetError() != AL_NO_ERROR) throw std::runtime_error("wave bank: out of sound buffers");
            buffers->buffers.push_back(buffer);
            alBufferData(buffer, entry.channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16,
                         entry.samples.data(), static_cast<ALsizei>(entry.samples.size() * 2),
                         static_cast<ALsizei>(entry.sampleRate));
            if (alGetError() != AL_NO_ERROR) throw std::runtime_error("wave bank: a sound could not be loaded");
        }
        return std::make_unique<AlWaveBank>(std::move(buffers), m_oneShots);
    }

    void SetMasterVolume(float volume) override
    {
        m_masterVolume = volume;
        alListenerf(AL_GAIN, std::max(volume, 0.0f));
    }
    float GetMasterVolume() const override { return m_masterVolume; }

    void Suspend() override
    {
        if (m_device->pause != nullptr)
            m_device->pause(m_device->device);
        else
            alListenerf(AL_GAIN, 0.0f);
    }
    void Resume() override
    {
        if (m_device->resume != nullptr)
            m_device->resume(m_device->device);
        else
            alListenerf(AL_GAIN, std::max(m_masterVolume, 0.0f));
    }

    void Update() override { m_oneShots->Reap(); }

private:
    std::shared_ptr<AlDevice> m_device;
    std::shared_ptr<OneShots> m_oneShots;
    float m_masterVolume = 1.0f;
};
} // namespace

namespace
{
// A machine without a sound card is the silent mode, which the program logs once:
// the lines ALSA and OpenAL Soft print on standard error while they look for a
// device say nothing more. OpenAL reads its log level at its first call; a level
// the user set stays. Set before main, while no other thread reads the environment.
const bool OpenAlQuiet = ::setenv("ALSOFT_LOGLEVEL", "0", 0) == 0;

extern "C" void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
} // namespace

std::unique_ptr<AudioEngine> CreateAudioEngine()
{
    (void)OpenAlQuiet;
    // OpenAL Soft loads the same ALSA library, so this handler is the one it reaches.
    snd_lib_error_set_handler(IgnoreAlsaError);
    auto device = std::make_shared<AlDevice>();
    device->device = alcOpenDevice(nullptr);
    if (device->device == nullptr) return CreateNullAudioEngine();
    device->context = alcCreateContext(device->device, nullptr);
    if (device->context == nullptr || alcMakeContextCurrent(device->context) == ALC_FALSE)
        return CreateNullAudioEngine();
    if (alcIsExtensionPresent(device->device, "ALC_SOFT_pause_device") == ALC_TRUE)
    {
        device->pause =
            reinterpret_cast<LPALCDEVICEPAUSESOFT>(alcGetProcAddress(device->device, "alcDevicePauseSOFT"));
        device->resume =
            reinterpret_cast<LPALCDEVICERESUMESOFT>(alcGetProcAddress(device->device, "alcDeviceResumeSOFT"));
        if (device->pause == nullptr || device->resume == nullptr) device->pause = nullptr, device->resume = nullptr;
    }
    return std::make_unique<AlAudioEngine>(std::move(device));
}
} // namespace QRX
