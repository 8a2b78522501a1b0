// The OpenAL back-end, heard: OpenAL Soft's wave driver (chosen by a config file that
// ALSOFT_CONF names, read once per process) writes what the device plays to a WAV
// file, which sox measures. Also the built wave bank: every entry the application
// plays is there and audible.
#include "Platform/Audio.h"
#include "Platform/WaveBankFile.h"
#include "tests/TempFolder.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

namespace
{
TempFolder* Output = nullptr;

class WaveDriver : public ::testing::Environment
{
public:
    void SetUp() override
    {
        Output = &m_folder;
        std::ofstream(m_folder.Path() / "alsoft.conf")
            << "drivers = wave\n[wave]\nfile = " << (m_folder.Path() / "out.wav").string() << "\n";
        ::setenv("ALSOFT_CONF", (m_folder.Path() / "alsoft.conf").c_str(), 1);
    }
    void TearDown() override { Output = nullptr; }

private:
    TempFolder m_folder{"qrx-audio-"};
};
[[maybe_unused]] const auto* const Registered = ::testing::AddGlobalTestEnvironment(new WaveDriver);

const std::filesystem::path BankPath = std::filesystem::path(QRX_TEST_BIN_DIR) / "Media/QRX/wbank.xwb";

// sox's "stat" figures of the recorded output (`effects` picks a channel).
std::map<std::string, double> Measure(const std::string& effects = "")
{
    const std::string command =
        "sox '" + (Output->Path() / "out.wav").string() + "' -n " + effects + " stat 2>&1";
    std::map<std::string, double> figures;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return figures;
    char line[256];
    const std::regex row(R"(^([A-Za-z ()]+?)\s*:\s*(-?[0-9.]+))");
    while (std::fgets(line, sizeof line, pipe) != nullptr)
    {
        std::cmatch m;
        if (std::regex_search(line, m, row)) figures[m[1].str()] = std::stod(m[2].str());
    }
    ::pclose(pipe);
    return figures;
}

// Plays entry `entry` once through a fresh engine, lets it sound, and closes the
// device so the WAV file is complete.
void PlayOnce(int entry, float volume, float pitch, float pan, float master = 1.0f)
{
    auto engine = QRX::CreateAudioEngine();
    ASSERT_TRUE(engine->IsAudioDevicePresent());
    engine->SetMasterVolume(master);
    auto bank = engine->LoadWaveBank(BankPath);
    bank->Play(entry, volume, pitch, pan);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}
} // namespace

TEST(WaveBank, EveryEntryTheApplicationPlaysIsThereAndAudible)
{
    std::ifstream in(BankPath, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto entries = QRX::ParseWaveBank(bytes);
    ASSERT_GE(entries.size(), 27u);
    for (const int played : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 18, 19, 20, 21, 23, 24, 25, 26})
    {
        const auto& samples = entries[static_cast<std::size_t>(played)].samples;
        int peak = 0;
        for (const std::int16_t s : samples)
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        EXPECT_GT(peak, 8000) << "entry " << played;
    }
    // The looping entries join without a jump: the last sample leads into the first.
    for (const int looped : {4, 5, 15, 19, 21, 23, 24, 25})
    {
        const auto& samples = entries[static_cast<std::size_t>(looped)].samples;
        const int seam = std::abs(samples.back() - samples.front());
        const int step = std::abs(samples[1] - samples[0]) + std::abs(samples.back() - samples[samples.size() - 2]);
        EXPECT_LE(seam, step + 200) << "entry " << looped;
    }
}

TEST(AudioOpenAL, PlaysAtItsVolumePitchAndMasterVolume)
{
    // Entry 3 is a 1760 Hz ping; sox's rough frequency counts zero crossings over the
    // whole recording, silence included, so only the ratio between two runs is exact.
    PlayOnce(3, 1.0f, 0.0f, 0.0f);
    auto heard = Measure();
    EXPECT_GT(heard["Maximum amplitude"], 0.1);
    const double asRecorded = heard["Rough   frequency"];
    EXPECT_GT(asRecorded, 500.0);

    PlayOnce(3, 0.25f, 0.0f, 0.0f); // a quarter as loud
    EXPECT_NEAR(Measure()["Maximum amplitude"], heard["Maximum amplitude"] / 4, heard["Maximum amplitude"] / 20);

    PlayOnce(3, 1.0f, -1.0f, 0.0f); // an octave down
    EXPECT_NEAR(Measure()["Rough   frequency"], asRecorded / 2, asRecorded / 20);

    PlayOnce(3, 1.0f, 0.0f, 0.0f, 0.0f); // master volume 0
    EXPECT_LT(Measure()["Maximum amplitude"], 0.001);
}

TEST(AudioOpenAL, PanPlacesTheSoundLeftOrRight)
{
    for (const float pan : {-1.0f, 1.0f})
    {
        SCOPED_TRACE(pan);
        PlayOnce(3, 1.0f, 0.0f, pan);
        const double left = Measure("remix 1")["RMS     amplitude"];
        const double right = Measure("remix 2")["RMS     amplitude"];
        if (pan < 0)
            EXPECT_GT(left, 3.0 * right);
        else
            EXPECT_GT(right, 3.0 * left);
    }
}

TEST(AudioOpenAL, InstancesLoopStopAndOutliveTheEngine)
{
    auto engine = QRX::CreateAudioEngine();
    auto bank = engine->LoadWaveBank(BankPath);
    auto slot = bank->CreateInstance(24);
    slot->SetVolume(0.5f);
    slot->Play(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(slot->IsPlaying());
    engine->Suspend();
    engine->Resume();
    slot->Stop();
    EXPECT_FALSE(slot->IsPlaying());

    // Entries the bank does not hold play nothing and give silent instances.
    bank->Play(-1, 1.0f, 0.0f, 0.0f);
    bank->Play(1000, 1.0f, 0.0f, 0.0f);
    auto missing = bank->CreateInstance(1000);
    missing->Play(true);
    EXPECT_FALSE(missing->IsPlaying());

    // A burst of fire-and-forget sounds beyond what the device holds is dropped,
    // not an error.
    for (int i = 0; i < 300; ++i)
        bank->Play(18, 0.1f, 0.0f, 0.0f);
    engine->Update();

    engine.reset();
    slot->Play(false);
    EXPECT_TRUE(slot->IsPlaying());
    slot.reset();
    bank.reset();
}

TEST(AudioOpenAL, ADamagedBankIsAClearError)
{
    auto engine = QRX::CreateAudioEngine();
    std::ofstream(Output->Path() / "bad.xwb") << "QRXWBNK1";
    EXPECT_THROW(engine->LoadWaveBank(Output->Path() / "bad.xwb"), std::runtime_error);
    EXPECT_THROW(engine->LoadWaveBank(Output->Path() / "missing.xwb"), std::runtime_error);
}
