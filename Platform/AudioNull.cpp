// The silent back-end: no device, every call accepted, nothing played.
#include "Platform/Audio.h"

namespace QRX
{
namespace
{
class NullSoundInstance final : public SoundInstance
{
public:
    void Play(bool) override { m_playing = true; }
    void Stop() override { m_playing = false; }
    bool IsPlaying() const override { return m_playing; }
    void SetVolume(float) override {}
    void SetPitch(float) override {}
    void SetPan(float) override {}

private:
    bool m_playing = false;
};

class NullWaveBank final : public WaveBank
{
public:
    std::size_t EntryCount() const override { return 0; }
    void Play(int, float, float, float) override {}
    std::unique_ptr<SoundInstance> CreateInstance(int) override
    {
        return std::make_unique<NullSoundInstance>();
    }
};

class NullAudioEngine final : public AudioEngine
{
public:
    bool IsAudioDevicePresent() const override { return false; }
    // Without a device there is nothing to load the sounds into; the bank is
    // not read at all.
    std::unique_ptr<WaveBank> LoadWaveBank(const std::filesystem::path&) override
    {
        return std::make_unique<NullWaveBank>();
    }
    void SetMasterVolume(float volume) override { m_masterVolume = volume; }
    float GetMasterVolume() const override { return m_masterVolume; }
    void Suspend() override {}
    void Resume() override {}
    void Update() override {}

private:
    float m_masterVolume = 1.0f;
};
} // namespace

std::unique_ptr<AudioEngine> CreateNullAudioEngine()
{
    return std::make_unique<NullAudioEngine>();
}
} // namespace QRX
