// The desktop's programs: the disk tool found among the installed ones in order of
// preference, and a program started from its path with exactly its argument vector.
#include "Platform/Desktop.h"
#include "tests/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace
{
// Writes a small script to usr/bin under the given root and sets its mode. Without execute
// permission the owner keeps read access only, so the file exists but cannot be run.
void Install(const std::filesystem::path& root, const std::string& name, bool executable)
{
    std::filesystem::create_directories(root / "usr" / "bin");
    std::ofstream(root / "usr" / "bin" / name) << "#!/bin/sh\n";
    // The mode comes last because a file left with read permission only could not be opened for
    // writing by an ordinary user.
    std::filesystem::permissions(root / "usr" / "bin" / name, executable ? std::filesystem::perms::owner_all
                                                                         : std::filesystem::perms::owner_read);
}
} // namespace

TEST(DesktopTest, TheDiskToolIsTheFirstInstalledOfThePreferredOnes)
{
    const struct
    {
        // The rows install gparted first and gnome-disks last, so a result of gnome-disks proves
        // that preference decides, not the order of installation.
        std::vector<std::pair<std::string, bool>> installed; // name, executable
        std::string found;
    } cases[] = {
        {{}, ""},
        {{{"gparted", true}}, "gparted"},
        {{{"gparted", true}, {"partitionmanager", true}}, "partitionmanager"},
        {{{"gparted", true}, {"partitionmanager", true}, {"gnome-disks", true}}, "gnome-disks"},
        {{{"gnome-disks", false}, {"gparted", true}}, "gparted"}, // not executable: passed over
        {{{"gnome-disks", false}}, ""},
    };
    for (const auto& c : cases)
    {
        // Each case gets a fresh root; tools left from the case before would change the answer.
        TempFolder root("qrx-disktool-");
        for (const auto& [name, executable] : c.installed)
            Install(root.Path(), name, executable);
        const std::filesystem::path found = Platform::FindDiskTool(root.Path());
        // An empty name stands for an empty path. Joining it to usr/bin would give a folder path
        // instead and the comparison would fail.
        EXPECT_EQ(found, c.found.empty() ? std::filesystem::path() : root.Path() / "usr" / "bin" / c.found)
            << c.found;
    }
}

TEST(DesktopTest, AProgramGetsItsArgumentsWholeAndNoShell)
{
    TempFolder folder("qrx-desktop-");
    const std::filesystem::path program = folder.Path() / "tool";
    const std::filesystem::path out = folder.Path() / "out";
    // Prints its arguments one a line; a shell would have split or expanded them.
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << out.string() << ".tmp\nmv "
                           << out.string() << ".tmp " << out.string() << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The first element is the program's own name, argv[0], which "$@" leaves out. That is why the
    // expected output below starts at "a b".
    ASSERT_TRUE(Platform::StartDesktopProgram(program, {"tool", "a b", "$(touch x);", "*"}));
    // The program runs on its own, so the test polls for up to 500 x 10 ms = 5 s. The script
    // writes to a .tmp file and renames it, so once the output exists it is complete.
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a b", "$(touch x);", "*"}));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "x"));

    // Cleared first, so that a non-zero value afterwards comes from the failed start and not from
    // an earlier call.
    errno = 0;
    EXPECT_FALSE(Platform::StartDesktopProgram(folder.Path() / "missing", {"missing"}));
    EXPECT_NE(errno, 0);
}
