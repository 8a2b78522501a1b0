/*
 * Drives the program's entry function in-process and judges a run from outside: by its exit code,
 * its log text, the error boxes it raised and the files it left. A test fills the shared
 * EntryOptions, usually giving it a frame hook that posts the quit message or throws, then calls
 * TarvosetMain and closes the global LogFile before reading the log back. The options point the
 * instance lock at a temporary folder and turn error boxes into records, so a run neither meets a
 * real instance nor waits for a click. Log paths are relative, so the tests depend on the working
 * directory being the fixture's folder.
 */
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/TarvosetMain.h"
#include "Network/Manifest.h"
#include "Network/Update.h"
#include "TestFolder.h"

#include <cstdlib>
#include <fstream>
#include <optional>

namespace
{
class EntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Held in an optional so that TearDown can end the folder's life at a chosen moment, after
        // the log is closed.
        m_testFolder.emplace("qrx-entry-");
        m_folder = m_testFolder->Path();
        std::filesystem::create_directories(m_folder / "run");
        // Replaces the whole permission set, so the parent of the instance folder has mode 0700
        // whatever the umask is. The QRX folder itself is not made here; the run has to create it.
        std::filesystem::permissions(m_folder / "run", std::filesystem::perms::owner_all);
        m_options.instanceFolder = m_folder / "run" / "QRX";
        // Records the box instead of showing it, and samples AppOwner at that very moment. Later
        // the test could no longer tell whether the application was destroyed before or after the
        // box.
        m_options.showErrorBox = [this](std::string_view title, std::string_view text)
        {
            m_boxes.emplace_back(std::string(title), std::string(text));
            m_appAliveAtBox = AppOwner != nullptr;
        };
    }
    void TearDown() override
    {
        // LogFile is global and outlives the test, so it is closed while the folder holding the
        // log still exists.
        LogFile.close();
        m_testFolder.reset();
    }

    // Frames run without sleeping; `frame` runs at the start of each and may throw.
    void OnEachFrame(std::function<void(int)> frame)
    {
        // `frame` is captured by copy because this callback runs later, inside TarvosetMain, when
        // the parameter is gone. Each call builds a new hook, so the frame count starts again for
        // each run within one test.
        m_options.prepareApplication = [frame](QRXGPUBench& app)
        {
            // Starts from the program's own timing and replaces only the sleep, so the real clock
            // stays in use.
            auto timing = ProgramFrameTiming();
            timing.sleep = [](double, bool) {};
            app.SetFrameTiming(timing);
            // The counter lives in the mutable lambda and is raised before the call, so the first
            // frame is number 1.
            app.SetFrameHook([frame, count = 0]() mutable { frame(++count); });
        };
    }

    static std::string Read(const std::string& path) { return ReadText(path); }

    static int Count(const std::string& text, const std::string& part)
    {
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    EntryOptions m_options;
    std::vector<std::pair<std::string, std::string>> m_boxes;
    // Starts as true so that a check for false also fails when no box was raised at all.
    bool m_appAliveAtBox = true;
    std::optional<TestFolder> m_testFolder;
    std::filesystem::path m_folder;
};

void QuitOnFirstFrame(int)
{
    // Zero becomes the exit code of an orderly run.
    PostQuitMessage(0);
}
} // namespace

TEST_F(EntryTest, CommandWordsChooseTheLogAndKeepThePreviousOne)
{
    struct Case
    {
        std::vector<std::string> words;
        std::string log;
        std::string firstLine;
        bool backup;
    };
    // Only the run that writes User/Tarvoset.log moves the earlier log aside. The monitor words
    // pick a log of their own, so the earlier file needs no backup. The third row puts "monl"
    // first to show that the order of the words does not matter.
    const Case cases[] = {
        {{"headless"}, "User/Tarvoset.log", "I: Running on primary monitor", true},
        {{"headless", "monr"}, "User/TarvosetR.log", "W: Running on right monitor", false},
        {{"monl", "headless"}, "User/TarvosetL.log", "W: Running on left monitor", false},
    };
    for (const auto& c : cases)
    {
        // Starts each case from the same state; a backup left by the first case would otherwise
        // fail the two cases that expect none.
        std::filesystem::remove_all("User");
        std::filesystem::create_directories("User");
        std::ofstream("User/Tarvoset.log") << "previous run\r\n";
        OnEachFrame(QuitOnFirstFrame);
        std::vector<std::string> args{"Tarvoset"};
        args.insert(args.end(), c.words.begin(), c.words.end());

        ASSERT_EQ(TarvosetMain(args, m_options), 0) << c.log;
        // Closing flushes what is still buffered. Without it the last lines, which the checks
        // below need, might not be on disk yet.
        LogFile.close();
        const std::string log = Read(c.log);
        // Position 8 means that only eight characters stand before this text, so nothing was
        // logged ahead of the monitor line.
        EXPECT_EQ(log.find(c.firstLine), 8u) << log;
        EXPECT_NE(log.find("D: Quit ec:"), std::string::npos) << log;
        EXPECT_NE(log.find("D: Released core resources ok\r\n"), std::string::npos) << log;
        // Checked as the end of the file, so a line logged after the farewell would fail too.
        EXPECT_TRUE(log.ends_with("D: Tarvoset clean exit!\r\n")) << log;
        EXPECT_EQ(std::filesystem::exists("User/Tarvoset.log_old"), c.backup) << c.log;
        if (c.backup)
        {
            EXPECT_EQ(Read("User/Tarvoset.log_old"), "previous run\r\n");
        }
        // The next case needs the lock to be free: with it still held, TarvosetMain would hand
        // over to the other instance and return without a log.
        EXPECT_FALSE(std::filesystem::exists(m_options.instanceFolder / "TarvosetInstMutex")) << "released";
    }
}

TEST_F(EntryTest, HelpAndRefusedCommandLinesTouchNothing)
{
    // "--help" and a word the program does not take are answered before the instance,
    // the log or a window: the previous run's log stays as it was.
    struct Case
    {
        std::vector<std::string> args;
        int code;
    };
    // One unknown word refuses the whole line even after a valid one, and words are
    // case-sensitive: "Headless" is refused where "headless" is accepted.
    const Case cases[] = {
        {{"Tarvoset", "--help"}, 0},
        {{"Tarvoset", "headless", "bogus"}, 1},
        {{"Tarvoset", "-h"}, 0},
        {{"Tarvoset", "Headless"}, 1},
    };
    for (const Case& c : cases)
    {
        std::filesystem::remove_all("User");
        std::filesystem::create_directories("User");
        std::ofstream("User/Tarvoset.log") << "previous run\r\n";
        // If a command line were accepted by mistake, this ends the run on its first frame, so the
        // test fails instead of hanging.
        OnEachFrame(QuitOnFirstFrame);
        EXPECT_EQ(TarvosetMain(c.args, m_options), c.code) << c.args[1];
        EXPECT_FALSE(LogFile.is_open()) << c.args[1];
        EXPECT_EQ(Read("User/Tarvoset.log"), "previous run\r\n") << c.args[1];
        EXPECT_FALSE(std::filesystem::exists("User/Tarvoset.log_old")) << c.args[1];
        EXPECT_FALSE(std::filesystem::exists(m_options.instanceFolder / "TarvosetInstMutex")) << c.args[1];
        EXPECT_TRUE(m_boxes.empty()) << c.args[1];
    }
}

TEST_F(EntryTest, ManifestModeWritesTheManifestWithoutAWindow)
{
    // The install directory is shared by the whole process, so it is put back at the end for the
    // tests that follow.
    const std::string savedInstall = InstallDirectory();
    SetInstallDirectory(m_folder.string());
    std::filesystem::create_directories(m_folder / "App" / "RunEngine");
    std::filesystem::create_directories(m_folder / "Media");
    std::ofstream(m_folder / "Tarvoset", std::ios::binary) << "program";
    std::ofstream(m_folder / "App" / "RunEngine" / "x", std::ios::binary) << "x";
    std::ofstream(m_folder / "Media" / "y", std::ios::binary) << "y";

    // Capture starts just before the call and the text is compared whole, so any further output on
    // standard output would fail the test.
    testing::internal::CaptureStdout();
    ASSERT_EQ(TarvosetMain({"Tarvoset", "genManifest"}, m_options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Tarvoset: manifest written to " + m_folder.string() + "/User/manifest.dat\n");
    LogFile.close();
    std::string log = Read("User/Tarvoset.log");
    // This line must be absent, while the exit line below must be present: the mode leaves through
    // the normal shutdown and not by a shortcut.
    EXPECT_EQ(log.find("D: Created p0"), std::string::npos);
    EXPECT_NE(log.find("D: Application exit s:0 me:0"), std::string::npos);
    EXPECT_TRUE(log.ends_with("D: Tarvoset clean exit!\r\n"));
    // The file holds the document whose SHA-1 is the logged tag.
    const std::string manifest = Read("User/manifest.dat");
    const Manifest expected{{Sha1Hex("program"), "Tarvoset"}, {Sha1Hex("x"), "App/RunEngine/x"}, {Sha1Hex("y"), "Media/y"}};
    // Compares the serialised text and not a parsed manifest, so a change in layout or order shows
    // up as well.
    EXPECT_EQ(manifest, SerialiseManifest(expected));
    // The tag is the hash of the file's entire text, recomputed here from what was read back from
    // disk.
    EXPECT_NE(log.find("D: CheckVersion manifest sha1:" + Sha1Hex(manifest) + "\r\n"), std::string::npos) << log;

    // A manifest that cannot be written (a folder in its place) fails the run, and
    // so does a manifest that cannot be made (no Media/); neither leaves a file. The
    // reason is said on standard error, without a crash box: the program is sound.
    std::filesystem::remove(m_folder / "User" / "manifest.dat");
    // The folder gets a child on purpose: a folder that is not empty can neither be opened for
    // writing nor be replaced by renaming a file over it.
    std::filesystem::create_directories(m_folder / "User" / "manifest.dat" / "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(TarvosetMain({"Tarvoset", "genManifest"}, m_options), 1);
    std::string errors = testing::internal::GetCapturedStderr();
    LogFile.close();
    log = Read("User/Tarvoset.log");
    const std::string unwritable =
        "CheckVersion parse manifest exception: cannot write " + m_folder.string() + "/User/manifest.dat";
    EXPECT_NE(log.find("E: " + unwritable), std::string::npos) << log;
    EXPECT_NE(errors.find("Tarvoset: Error: " + unwritable), std::string::npos) << errors;
    EXPECT_NE(errors.find("Tarvoset: the manifest was not written (log: User/Tarvoset.log)\n"), std::string::npos)
        << errors;
    EXPECT_TRUE(log.ends_with("D: Tarvoset exit with error:1\r\n")) << log;
    // The failed run must not clear away what stood in its path.
    EXPECT_TRUE(std::filesystem::exists(m_folder / "User" / "manifest.dat" / "x"));
    // Removes the first obstacle, so the missing Media folder is the only reason left for the next
    // run to fail.
    std::filesystem::remove_all(m_folder / "User" / "manifest.dat");
    std::filesystem::remove_all(m_folder / "Media");
    testing::internal::CaptureStderr();
    EXPECT_EQ(TarvosetMain({"Tarvoset", "genManifest"}, m_options), 1);
    errors = testing::internal::GetCapturedStderr();
    LogFile.close();
    log = Read("User/Tarvoset.log");
    EXPECT_NE(log.find("E: CheckVersion failed to build local manifest: Media/ not found"), std::string::npos) << log;
    EXPECT_NE(errors.find("Tarvoset: Error: CheckVersion failed to build local manifest: Media/ not found"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(std::filesystem::exists(m_folder / "User" / "manifest.dat"));
    EXPECT_TRUE(m_boxes.empty());
    // Matching by prefix also catches a leftover whose name is manifest.dat plus a suffix, which
    // the exact check above would miss.
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "User"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("manifest.dat")) << entry.path();
    SetInstallDirectory(savedInstall);
}

TEST_F(EntryTest, SecondStartHandsOverWithoutTouchingTheLog)
{
    // Holds the lock under the same name and folder that TarvosetMain uses, which makes the call
    // below the second start.
    SingleInstance first("TarvosetInstMutex", m_options.instanceFolder);
    ASSERT_TRUE(first.Acquire("x"));
    // Handing over counts as success, hence 0. No frame hook is set because the run must end
    // before there are any frames.
    EXPECT_EQ(TarvosetMain({"Tarvoset", "headless"}, m_options), 0);
    EXPECT_FALSE(std::filesystem::exists("User"));
    std::vector<std::string> messages;
    // The message may arrive a little late, so this polls up to 100 times with 2 ms between tries,
    // about 0.2 s, and stops at the first delivery.
    for (int i = 0; i < 100 && messages.empty(); ++i)
    {
        messages = first.PollMessages();
        ::usleep(2000);
    }
    EXPECT_EQ(messages, std::vector<std::string>{"TarvosetInstLaunchedMsg"});
}

TEST_F(EntryTest, ASecondStartDuringTheRunIsHandedToTheWindowOnce)
{
    OnEachFrame(
        [this](int frame)
        {
            // The second start lives only inside this frame. Quitting waits until frame 6, which
            // leaves frames 3 to 5 for the message to be picked up and for a wrong repeat to show
            // in the log.
            if (frame == 2)
            {
                SingleInstance second("TarvosetInstMutex", m_options.instanceFolder);
                // False means that the lock is held elsewhere; the text passed here is what the
                // running instance receives.
                EXPECT_FALSE(second.Acquire("TarvosetInstLaunchedMsg"));
            }
            if (frame == 6) PostQuitMessage(0);
        });
    ASSERT_EQ(TarvosetMain({"Tarvoset", "headless"}, m_options), 0);
    LogFile.close();
    EXPECT_EQ(Count(Read("User/Tarvoset.log"), "D: OnInstLaunched"), 1);
    // The instance is given up at exit with nothing left: its folder is gone too.
    EXPECT_FALSE(std::filesystem::exists(m_options.instanceFolder));
}

TEST_F(EntryTest, TheSoundBankIsLoadedOrItsDamageCostsOnlyTheSound)
{
    // Headless starts load the bank too (and then switch the audio off). OpenAL Soft's
    // wave driver stands in for a sound card; it reads its settings once per process,
    // so a process that already started OpenAL may run silent, which skips the bank.
    std::filesystem::create_directories("Media/QRX");
    // Sends the sound to a file in the test folder, so no sound hardware is needed.
    std::ofstream("alsoft.conf") << "drivers = wave\n[wave]\nfile = " << (m_folder / "out.wav").string() << "\n";
    ::setenv("ALSOFT_CONF", (m_folder / "alsoft.conf").c_str(), 1);
    const struct
    {
        bool damaged;
        const char* line;
    } cases[] = {{false, "Sound bank"}, {true, "E: Sound bank Media/QRX/wbank.xwb not loaded (wave bank: "}};
    for (const auto& c : cases)
    {
        // The damaged bank is only a short run of text, so loading must fail on its content and
        // not because the file is missing.
        if (c.damaged)
            std::ofstream("Media/QRX/wbank.xwb", std::ios::binary) << "QRXWBNK1 and then nothing";
        else
            std::filesystem::copy_file(std::filesystem::path(QRX_TEST_BIN_DIR) / "Media/QRX/wbank.xwb",
                                       "Media/QRX/wbank.xwb", std::filesystem::copy_options::overwrite_existing);
        OnEachFrame(QuitOnFirstFrame);
        ASSERT_EQ(TarvosetMain({"Tarvoset", "headless"}, m_options), 0);
        LogFile.close();
        const std::string log = Read("User/Tarvoset.log");
        const bool silent = log.find("I: We are in silent mode") != std::string::npos;
        // Both sides are truth values. The intact bank must leave no "Sound bank" line at all; the
        // damaged one must log its error, unless the run was silent and skipped the bank.
        EXPECT_EQ(log.find(c.line) != std::string::npos, c.damaged && !silent) << log;
        EXPECT_NE(log.find("D: Tarvoset clean exit!"), std::string::npos);
    }
    ::unsetenv("ALSOFT_CONF");
}

TEST_F(EntryTest, NinetyNineFrameErrorsKeepItRunning)
{
    OnEachFrame(
        [](int frame)
        {
            // Frame 100 posts the quit and does not throw, so exactly frames 1 to 99 fail, one
            // short of the limit that the next test reaches.
            if (frame == 100) PostQuitMessage(0);
            if (frame < 100) throw std::runtime_error("boom");
        });
    EXPECT_EQ(TarvosetMain({"Tarvoset", "headless"}, m_options), 0);
    LogFile.close();
    const std::string log = Read("User/Tarvoset.log");
    EXPECT_EQ(Count(log, "E: Unexpected error: boom\r\n"), 99);
    EXPECT_TRUE(log.ends_with("D: Tarvoset clean exit!\r\n"));
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(EntryTest, TheHundredthFrameErrorEndsWithCodeOneAfterAnOrderlyTeardown)
{
    OnEachFrame([](int) { throw std::runtime_error("boom"); });
    EXPECT_EQ(TarvosetMain({"Tarvoset", "headless"}, m_options), 1);
    LogFile.close();
    const std::string log = Read("User/Tarvoset.log");
    // The hundredth error is still logged like the others, and the line about multiple errors
    // comes on top of it.
    EXPECT_EQ(Count(log, "E: Unexpected error: boom\r\n"), 100);
    EXPECT_NE(log.find("E: Multiple unexpected errors: boom, aborting\r\n"), std::string::npos);
    EXPECT_NE(
        log.find(
            "E: MsgBox application crashed error:Multiple unexpected errors: boom, aborting. Reinstalling"),
        std::string::npos);
    EXPECT_TRUE(log.ends_with("D: Tarvoset exit with error:1\r\n"));
    // The application object was gone before the box came up, torn down in order.
    EXPECT_FALSE(m_appAliveAtBox);
    // find gives the largest possible value when the text is absent, so a missing OnDeviceLost
    // line fails this comparison as well.
    EXPECT_LT(log.find("D: OnDeviceLost"), log.find("E: MsgBox"));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].first, "Application crashed with error");
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(
        m_boxes[0].second.rfind("Multiple unexpected errors: boom, aborting. Reinstalling Tarvoset from", 0),
        0u);
}

TEST_F(EntryTest, AnyOtherExceptionEndsWithCodeTwo)
{
    // An int does not derive from std::exception, so it misses the counted error path and ends
    // with code 2 instead of 1.
    OnEachFrame([](int) { throw 42; });
    EXPECT_EQ(TarvosetMain({"Tarvoset", "headless"}, m_options), 2);
    LogFile.close();
    const std::string log = Read("User/Tarvoset.log");
    EXPECT_NE(log.find("E: MsgBox application crashed without warnings. Reinstalling"), std::string::npos);
    EXPECT_TRUE(log.ends_with("D: Tarvoset exit with error:2\r\n"));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].first, "Application crashed without warnings");
    EXPECT_EQ(m_boxes[0].second.rfind("Reinstalling Tarvoset from", 0), 0u);
}
