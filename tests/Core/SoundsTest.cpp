/*
 * Runs the sound functions against fakes that play nothing and write each call as text into one
 * shared list. The fixture puts a fake bank and ten fake slots into the program's globals, and the
 * tests compare the list with the expected calls in order. Since those globals outlive a test,
 * TearDown puts back their starting values.
 */
#include "Core/Sounds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Both fakes append here, so the order between bank and slot calls is checked too.
std::vector<std::string> Calls;

class RecordingInstance final : public QRX::SoundInstance
{
public:
    explicit RecordingInstance(int slot) : m_slot(slot) {}
    void Play(bool loop) override { Calls.push_back(fmt::format("slot{} play {}", m_slot, loop)); }
    void Stop() override { Calls.push_back(fmt::format("slot{} stop", m_slot)); }
    bool IsPlaying() const override { return false; }
    void SetVolume(float v) override { Calls.push_back(fmt::format("slot{} volume {}", m_slot, v)); }
    void SetPitch(float p) override { Calls.push_back(fmt::format("slot{} pitch {}", m_slot, p)); }
    void SetPan(float p) override { Calls.push_back(fmt::format("slot{} pan {}", m_slot, p)); }

private:
    int m_slot;
};

class RecordingBank final : public QRX::WaveBank
{
public:
    std::size_t EntryCount() const override { return 30; }
    void Play(int entry, float volume, float pitch, float pan) override
    {
        Calls.push_back(fmt::format("bank play {} {} {} {}", entry, volume, pitch, pan));
    }
    std::unique_ptr<QRX::SoundInstance> CreateInstance(int entry) override
    {
        return std::make_unique<RecordingInstance>(entry);
    }
};

class SoundsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Calls.clear();
        AppWaveBank = std::make_unique<RecordingBank>();
        for (int i = 0; i < 10; ++i)
            SoundSlots[static_cast<std::size_t>(i)] = std::make_unique<RecordingInstance>(i);
    }
    void TearDown() override
    {
        AppWaveBank.reset();
        for (auto& slot : SoundSlots)
            slot.reset();
        // Silent at volume 0.5 is the starting state StartsSilentAtHalfVolume expects, so that
        // test passes in any order.
        AudioOff = true;
        MasterVolume = 0.5f;
    }
    static void PlayEverything()
    {
        PlayWaveSound(3, 0.8f, -0.5f, 0.25f);
        SetSoundSlot(2, 0.4f, 0.1f, -1.0f);
        PlayClickSound();
        PlaySoftClickSound();
        PlayConfirmSound();
        PlayErrorSound();
    }
};
} // namespace

TEST_F(SoundsTest, StartsSilentAtHalfVolume)
{
    EXPECT_TRUE(AudioOff);
    EXPECT_EQ(MasterVolume, 0.5f);
}

TEST_F(SoundsTest, AudioOffTouchesNothing)
{
    AudioOff = true;
    PlayEverything();
    EXPECT_TRUE(Calls.empty());
}

TEST_F(SoundsTest, VolumesScaleWithMasterVolume)
{
    AudioOff = false;
    PlayEverything();
    // Only volume is scaled: 0.8 x 0.5 = 0.4 for the bank and 0.4 x 0.5 = 0.2 for the slot, while
    // pitch and pan pass unchanged. Both clicks use entry 18; the soft one is quieter and has
    // pitch 1.
    const std::vector<std::string> expected{
        "bank play 3 0.4 -0.5 0.25", "slot2 volume 0.2",       "slot2 pitch 0.1",      "slot2 pan -1",
        "bank play 18 0.5 0 0",      "bank play 18 0.125 1 0", "bank play 13 0.5 0 0", "bank play 6 0.5 0 0",
    };
    EXPECT_EQ(Calls, expected);

    Calls.clear();
    // Volume zero still starts the sound; only AudioOff suppresses the call.
    MasterVolume = 0.0f;
    PlayClickSound();
    EXPECT_EQ(Calls, std::vector<std::string>{"bank play 18 0 0 0"});
}

TEST_F(SoundsTest, MissingAudioObjectsAreSkipped)
{
    AudioOff = false;
    AppWaveBank.reset();
    // Slot 2 is the one PlayEverything sets.
    SoundSlots[2].reset();
    PlayEverything();
    EXPECT_TRUE(Calls.empty());
}

TEST_F(SoundsTest, SlotsOutsideTheTenDoNothing)
{
    AudioOff = false;
    // -1 and 10 lie just outside the valid range 0 to 9.
    for (const int slot : {-1, 10, 1 << 30})
        SetSoundSlot(slot, 1.0f, 0.0f, 0.0f);
    EXPECT_TRUE(Calls.empty());
}
