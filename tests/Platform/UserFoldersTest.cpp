// Where the programs write: the program folder when its user can write it, else the
// user's XDG folders under "QRX"; the web service's data folder by the same rule.
#include "Platform/UserFolders.h"
#include "tests/TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Sets or removes an environment variable for one scope.
class ScopedVariable
{
public:
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned. A null value removes the variable.
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is removed again, not left behind with an empty value.
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the callers pass string
    // literals.
    const char* m_name;
    // Without a value the variable did not exist, which differs from existing with an empty value.
    std::optional<std::string> m_old;
};

// Serves as both user and group id below.
constexpr uid_t Nobody = 65534;
} // namespace

TEST(UserFolders, XdgVariablesCountWhenAbsolute)
{
    // Fixes the base of the fallback paths, so the results don't depend on who runs the tests.
    const ScopedVariable home("HOME", "/home/tester");
    struct Case
    {
        const char* variable;
        const char* value;
        UserFolderKind kind;
        const char* expected;
    };
    // An absolute value is used with QRX appended. An unset or relative one falls back to the
    // kind's default below HOME, as in relative/state giving /home/tester/.local/state/QRX.
    const Case cases[] = {
        {"XDG_CONFIG_HOME", "/cfg", UserFolderKind::Config, "/cfg/QRX"},
        {"XDG_CONFIG_HOME", nullptr, UserFolderKind::Config, "/home/tester/.config/QRX"},
        {"XDG_STATE_HOME", "/st", UserFolderKind::State, "/st/QRX"},
        {"XDG_STATE_HOME", "relative/state", UserFolderKind::State, "/home/tester/.local/state/QRX"},
        {"XDG_DATA_HOME", "/d", UserFolderKind::Data, "/d/QRX"},
        {"XDG_DATA_HOME", "", UserFolderKind::Data, "/home/tester/.local/share/QRX"},
        {"XDG_CACHE_HOME", "/c", UserFolderKind::Cache, "/c/QRX"},
        {"XDG_CACHE_HOME", nullptr, UserFolderKind::Cache, "/home/tester/.cache/QRX"},
    };
    for (const Case& c : cases)
    {
        // Lives for one pass of the loop, so the variable is restored before the next case sets
        // its own.
        const ScopedVariable variable(c.variable, c.value);
        EXPECT_EQ(UserFolder(c.kind), fs::path(c.expected)) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

TEST(UserFolders, WritableFolders)
{
    TempFolder folder("qrx-user-folders-");
    std::ofstream(folder.Path() / "file") << "x";
    EXPECT_TRUE(CanWriteFolder(folder.Path()));
    EXPECT_TRUE(CanWriteFolder(folder.Path() / "not" / "yet")) << "made when needed";
    EXPECT_FALSE(CanWriteFolder(folder.Path() / "file")) << "a file is no folder";
    // Nothing can be created below a plain file, so here a missing path does not count as
    // writable, unlike not/yet above.
    EXPECT_FALSE(CanWriteFolder(folder.Path() / "file" / "below"));
    EXPECT_EQ(EngineResultFolder(folder.Path()), folder.Path()) << "a writable engine folder keeps its layout";
    EXPECT_EQ(WebServiceDataFolder(folder.Path()), folder.Path() / "Data") << "so does the web service's";

    std::string reason;
    EXPECT_TRUE(PrepareUserFolder(folder.Path() / "a" / "b" / "", reason)) << reason;
    EXPECT_TRUE(fs::is_directory(folder.Path() / "a" / "b"));
    // The parent made along the way is private to its owner too (0700). The mask leaves out bits
    // beyond the nine permission bits, such as a set-group-ID bit inherited from the folder above.
    EXPECT_EQ(fs::status(folder.Path() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(PrepareUserFolder(folder.Path() / "file" / "x", reason));
    EXPECT_FALSE(reason.empty());
}

TEST(UserFolders, AFolderOfAnotherUserSendsTheResultsToTheUsersOwn)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // In this style the child process runs the test again from its start up to EXPECT_EXIT, so it
    // has a temporary folder and variables of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder("qrx-user-folders-");
    // An installed engine folder and web service folder: root's, readable by all. The
    // user's state and data folders.
    for (const char* program : {"engine", "WebService"})
    {
        fs::create_directories(folder.Path() / program);
        fs::permissions(folder.Path() / program, fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec);
    }
    // The other user needs execute permission here to reach anything below; add leaves the present
    // bits alone.
    fs::permissions(folder.Path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(folder.Path() / "home");
    // Owned by the other user, so that user can make the state and data folders inside it.
    ASSERT_EQ(::chown((folder.Path() / "home").c_str(), Nobody, Nobody), 0);
    // The path is a temporary that ends with this statement, which is enough because setenv copies
    // the value.
    const ScopedVariable state("XDG_STATE_HOME", (folder.Path() / "home" / "state").c_str());
    const ScopedVariable data("XDG_DATA_HOME", (folder.Path() / "home" / "data").c_str());
    EXPECT_EXIT(
        {
            // The checks run as the other user in a process of their own; this one
            // removes the folder the test's run in this child made.
            const pid_t user = ::fork();
            if (user == 0)
            {
                // Groups go first and the user id last: after setuid the process no longer has the
                // right to change its groups. A failed assertion in this process would not reach
                // the test, so the result travels as an exit code: 2 for a failed switch, 3 for a
                // failed check, 4 when the process died without exiting, 0 for success.
                if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) ::_exit(2);
                const bool engineFolderRefused = !CanWriteFolder(folder.Path() / "engine");
                const bool toTheUser = EngineResultFolder(folder.Path() / "engine") ==
                                       folder.Path() / "home" / "state" / "QRX" / "RunEngine";
                std::string reason;
                // Must succeed as the other user, which shows that the chosen folder can be made
                // and is not just a well-formed path.
                const bool made = PrepareUserFolder(EngineResultFolder(folder.Path() / "engine"), reason);
                const bool notMadeThere = !PrepareUserFolder(folder.Path() / "engine" / "x", reason);
                const bool serviceToTheUser = WebServiceDataFolder(folder.Path() / "WebService") ==
                                              folder.Path() / "home" / "data" / "QRX" / "WebService";
                ::_exit(engineFolderRefused && toTheUser && made && notMadeThere && serviceToTheUser ? 0 : 3);
            }
            int status = 0;
            ::waitpid(user, &status, 0);
            std::error_code ignored;
            fs::remove_all(folder.Path(), ignored);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
        },
        ::testing::ExitedWithCode(0), "");
}
