// The OpenAL back-end on a machine without an audio device (OpenAL Soft told to use a
// driver that does not exist): silent mode, never an error.
#include "Platform/Audio.h"
#include "tests/TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

TEST(AudioOpenAL, NoDeviceMeansSilentModeAndEveryCallSucceeds)
{
    TempFolder folder("qrx-audio-silent-");
    std::ofstream(folder.Path() / "alsoft.conf") << "drivers = no-such-driver\n";
    ::setenv("ALSOFT_CONF", (folder.Path() / "alsoft.conf").c_str(), 1);

    auto engine = QRX::CreateAudioEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(engine->IsAudioDevicePresent());
    engine->SetMasterVolume(0.5f);
    EXPECT_EQ(engine->GetMasterVolume(), 0.5f);
    auto bank = engine->LoadWaveBank(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media/QRX/wbank.xwb");
    ASSERT_NE(bank, nullptr);
    bank->Play(18, 1.0f, 0.0f, 0.0f);
    auto slot = bank->CreateInstance(15);
    slot->Play(true);
    slot->SetVolume(0.0f);
    engine->Suspend();
    engine->Resume();
    engine->Update();
}
