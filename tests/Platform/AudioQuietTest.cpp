// The OpenAL back-end looking for a sound card through ALSA on a machine that may have
// none: whatever it finds, nothing reaches standard error (the program says "silent
// mode" in its own log instead).
#include "Platform/Audio.h"
#include "tests/TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(AudioOpenAL, LookingForASoundCardPrintsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder("qrx-audio-quiet-");
    std::ofstream(folder.Path() / "alsoft.conf") << "drivers = alsa\n";
    ::setenv("ALSOFT_CONF", (folder.Path() / "alsoft.conf").c_str(), 1);
    EXPECT_EXIT(
        {
            const auto engine = QRX::CreateAudioEngine();
            // The child ran the test from its start and made a folder of its own, which
            // no destructor removes after _exit.
            std::error_code ignored;
            std::filesystem::remove_all(folder.Path(), ignored);
            ::_exit(engine != nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}
