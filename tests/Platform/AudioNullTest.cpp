/*
 * Checks that the null audio engine reports no device yet still hands out banks and instances, and
 * that these keep their state without making a sound.
 */
#include "Platform/Audio.h"

#include <gtest/gtest.h>

TEST(AudioNull, IsSilentAndAcceptsEveryCall)
{
    auto engine = QRX::CreateNullAudioEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(engine->IsAudioDevicePresent());
    engine->SetMasterVolume(0.25f);
    EXPECT_EQ(engine->GetMasterVolume(), 0.25f);

    auto bank = engine->LoadWaveBank("Media/QRX/wbank.xwb");
    ASSERT_NE(bank, nullptr);
    bank->Play(18, 1.0f, 0.0f, 0.0f);
    auto slot = bank->CreateInstance(15);
    ASSERT_NE(slot, nullptr);
    slot->Play(true);
    // Playing is plain state here, held from Play until Stop.
    EXPECT_TRUE(slot->IsPlaying());
    slot->SetVolume(0.5f);
    slot->SetPitch(-1.0f);
    slot->SetPan(0.0f);
    slot->Stop();
    EXPECT_FALSE(slot->IsPlaying());

    engine->Suspend();
    engine->Resume();
    engine->Update();
    // Banks and instances may outlive the engine.
    engine.reset();
    // Must not reach back into the destroyed engine.
    slot->Play(false);
    bank.reset();
}
