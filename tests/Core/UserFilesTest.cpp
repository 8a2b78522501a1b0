// Where Tarvoset's own files go: as named in the program folder, or, when that cannot
// be written, into the user's XDG folders by kind.
#include "Core/StartupTables.h"
#include "Core/UserFiles.h"
#include "tests/TempFolder.h"

#include <gtest/gtest.h>

// Runs one table twice: first with the program folder ruled out, then with the default places,
// under which each path must come back unchanged. The places are global, so they are saved first
// and put back for the tests that follow.
TEST(UserFiles, ProgramFolderOrTheUsersFoldersByKind)
{
    const UserFilePlaces saved = CurrentUserFilePlaces();
    UseUserFilePlaces({false, "/c/QRX", "/s/QRX", "/d/QRX"});
    // The leading User/ is dropped and the rest of the path kept, so Headless/ survives. The ini
    // files go to the first folder, logs to the second, runs to the third.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(SettingsFilePath), "/c/QRX/settings.ini"},
        {"User/guipos.ini", "/c/QRX/guipos.ini"},
        {std::string(LogFilePath), "/s/QRX/Tarvoset.log"},
        {"User/Tarvoset.log_old", "/s/QRX/Tarvoset.log_old"},
        {"User/TarvosetR.log", "/s/QRX/TarvosetR.log"},
        {"User/Headless/Tarvoset_007.log", "/s/QRX/Headless/Tarvoset_007.log"},
        {std::string(RunHistoryFolder), "/d/QRX/RunHistory"},
        {std::string(RunHistoryRemovedFolder), "/d/QRX/RunHistory/Removed"},
        {"User/PendingRuns", "/d/QRX/PendingRuns"},
        {"Media/QRX/tutorial.dat", "Media/QRX/tutorial.dat"}, // data files stay where they are
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(UserFile(path), expected) << path;

    UseUserFilePlaces({});
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(UserFile(path), path) << "the program folder keeps its layout";
    UseUserFilePlaces(saved);
}

TEST(UserFiles, AWritableProgramFolderIsChosen)
{
    const UserFilePlaces saved = CurrentUserFilePlaces();
    // A fresh temporary folder can be written to, so the program folder must win.
    TempFolder folder("qrx-user-files-");
    EXPECT_TRUE(ChooseUserFiles(folder.Path()).inProgramFolder);
    EXPECT_EQ(UserFile(LogFilePath), LogFilePath);
    UseUserFilePlaces(saved);
}
