// Tarvoset updating itself as a program: an installed folder and a release folder
// made from the same build (the program stripped, as installed), the web service serving the release, the old program
// installing the patch and starting its new self; and patches that must be refused
// (a file that is not what the manifest says, a path that leaves the folder, a zip
// bomb), each leaving the installation byte for byte as it was.
#include "Network/Manifest.h"
#include "StandIns/WebService/WebService.h"
#include "StandIns/WebService/ZipWriter.h"
#include "tests/TempFolder.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Write(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
}

// Every entry of the installation proper (the program file, App/, Media/), links
// not followed, with its content.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree{{"Tarvoset", Read(root / "Tarvoset")}};
    for (const char* part : {"App", "Media"})
        for (auto it = fs::recursive_directory_iterator(root / part); it != fs::recursive_directory_iterator(); ++it)
        {
            const std::string relative = it->path().lexically_relative(root).generic_string();
            tree[relative] = it->is_symlink() ? "link" : it->is_directory() ? "folder" : Read(it->path());
        }
    return tree;
}

class SelfUpdateProgramTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The restarted program is a grandchild: it comes back to us to be reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void SetUp() override
    {
        fs::create_directories(Run());
        fs::permissions(Run(), fs::perms::owner_all);
        for (const fs::path& root : {Old(), Release()})
        {
            fs::create_directories(root);
            fs::copy_file(QRX_TEST_RELEASED_PROGRAM, root / "Tarvoset");
            fs::copy(fs::path(QRX_TEST_BIN_DIR) / "Media", root / "Media", fs::copy_options::recursive);
            Write(root / "App/Shaders/Scene.glsl", "#version 450\n// scene 1\n");
            Write(root / "App/Data/table.dat", "table of values");
            Write(root / "App/RunEngine/readme.txt", "run engine notes");
        }
        // The release: the program file and a shader changed, a file added, one
        // renamed and one removed.
        Write(Release() / "Tarvoset", "\nrelease 2\n", std::ios::app);
        Write(Release() / "App/Shaders/Scene.glsl", "#version 450\n// scene 2\n");
        Write(Release() / "Media/QRX/added.dat", "added in release 2");
        fs::create_directories(Release() / "App/Tables");
        fs::rename(Release() / "App/Data/table.dat", Release() / "App/Tables/table-renamed.dat");
        fs::remove(Release() / "App/RunEngine/readme.txt");

        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry = *e;
            if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
                entry.starts_with("XDG_RUNTIME_DIR="))
                continue;
            m_environment.push_back(entry);
        }
        m_environment.push_back("XDG_RUNTIME_DIR=" + Run().string());
    }

    void TearDown() override
    {
        StopInstance();
        for (pid_t pid : m_started)
        {
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        m_service.reset();
    }

    fs::path Old() const { return m_root.Path() / "old"; }
    fs::path Release() const { return m_root.Path() / "release"; }
    fs::path Run() const { return m_root.Path() / "run"; }
    std::string Log() const { return Read(Old() / "User/Tarvoset.log"); }

    void StartService(std::vector<std::string> options)
    {
        options.insert(options.end(), {"--port", "0", "--connection-seconds", "120", "--data", (m_root.Path() / "service").string(), "--release",
                                       Release().string()});
        m_service = std::make_unique<WebService>(std::get<ServiceOptions>(ParseServiceOptions(options)));
        m_service->Start();
        Write(Old() / "User/settings.ini", "[web]\r\nhost=localhost\r\nport=" + std::to_string(m_service->Port()) +
                                               "\r\ncafile=" + m_service->Certificates().caCertificate.string() + "\r\n");
    }

    pid_t StartOld()
    {
        const std::string path = (Old() / "Tarvoset").string();
        std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("headless"), nullptr};
        std::vector<char*> envp;
        for (auto& e : m_environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, Old().c_str());
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        m_started.push_back(pid);
        return pid;
    }

    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
        {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    bool WaitForLog(const std::string& text) const
    {
        return WaitFor([&] { return Log().find(text) != std::string::npos; });
    }

    int WaitForExit(pid_t pid)
    {
        int status = -1;
        const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        std::erase(m_started, pid);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The process that owns the instance socket now (the peer of a connection to it).
    pid_t InstanceOwner() const
    {
        const std::string path = (Run() / "QRX" / "TarvosetInstMutex").string();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ucred peer{};
        socklen_t size = sizeof peer;
        pid_t pid = -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            pid = peer.pid;
        ::close(fd);
        return pid;
    }

    // Ends whatever instance runs from the test's runtime folder, through SIGTERM.
    void StopInstance()
    {
        const pid_t pid = InstanceOwner();
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (std::find(m_started.begin(), m_started.end(), pid) == m_started.end()) m_started.push_back(pid);
        EXPECT_EQ(WaitForExit(pid), 0);
    }

    // The old program asks, fails, and leaves its installation as it was.
    void ExpectRefused(const std::string& reason)
    {
        const auto before = Snapshot(Old());
        const pid_t old = StartOld();
        ASSERT_TRUE(WaitForLog("-> AutoUpgradeFailed")) << Log();
        EXPECT_NE(Log().find(reason), std::string::npos) << Log();
        EXPECT_EQ(Snapshot(Old()), before);
        EXPECT_FALSE(fs::exists(Old() / "UpdateStaging"));
        EXPECT_FALSE(fs::exists(Old() / "UpdateBackup"));
        EXPECT_FALSE(fs::exists(m_root.Path() / "escaped.txt"));
        ASSERT_EQ(::kill(old, SIGTERM), 0);
        EXPECT_EQ(WaitForExit(old), 0);
    }

    // The release's manifest as the service would send it, for a test to spoil.
    nlohmann::json ReleaseManifest() const
    {
        return nlohmann::json(BuildInstallManifest(Release().string() + "/", "Tarvoset"));
    }

    TempFolder m_root{"qrx-selfupdate-"};
    std::unique_ptr<WebService> m_service;
    std::vector<std::string> m_environment;
    std::vector<pid_t> m_started;
};
} // namespace

TEST_F(SelfUpdateProgramTest, TheOldProgramInstallsTheReleaseAndStartsItsNewSelf)
{
    StartService({});
    const pid_t old = StartOld();
    EXPECT_EQ(WaitForExit(old), 0);

    // The new program runs from the same folder (its start kept the old run's log as
    // the previous one), and the service finds it current.
    ASSERT_TRUE(WaitForLog("I: CH:GCPostCheckVersion Result ok")) << Log();
    const std::string oldLog = Read(Old() / "User/Tarvoset.log_old");
    EXPECT_NE(oldLog.find("I: CheckVersion request patch files:"), std::string::npos) << oldLog;
    EXPECT_NE(oldLog.find("I: CheckVersion upgrade completed ok, restarting:" + Old().string() + "/Tarvoset"),
              std::string::npos)
        << oldLog;
    const pid_t current = InstanceOwner();
    EXPECT_GT(current, 0);
    EXPECT_NE(current, old);
    EXPECT_EQ(BuildInstallManifest(Old().string() + "/", "Tarvoset"),
              BuildInstallManifest(Release().string() + "/", "Tarvoset"));
    EXPECT_EQ(Snapshot(Old()), Snapshot(Release()));
    EXPECT_FALSE(fs::exists(Old() / "UpdateStaging"));
    EXPECT_FALSE(fs::exists(Old() / "UpdateBackup"));
    StopInstance();
}

TEST_F(SelfUpdateProgramTest, AFileThatIsNotWhatTheManifestSaysIsRefused)
{
    nlohmann::json manifest = ReleaseManifest();
    const std::string shader = Sha1Hex(Read(Release() / "App/Shaders/Scene.glsl"));
    manifest.erase(shader);
    manifest[Sha1Hex("what the manifest claims")] = "App/Shaders/Scene.glsl";
    Write(m_root.Path() / "manifest.json", nlohmann::json{{"manifest", manifest}}.dump());
    StartService({"--release-manifest", (m_root.Path() / "manifest.json").string()});
    ExpectRefused("E: CHGCPostPatch Apply patch failed: patch file App/Shaders/Scene.glsl has digest " + shader);
}

TEST_F(SelfUpdateProgramTest, APathOutsideTheInstallationIsRefused)
{
    // In the release's manifest: refused before anything is asked for.
    nlohmann::json manifest = ReleaseManifest();
    manifest[Sha1Hex("escaped")] = "../escaped.txt";
    Write(m_root.Path() / "manifest.json", nlohmann::json{{"manifest", manifest}}.dump());
    StartService({"--release-manifest", (m_root.Path() / "manifest.json").string()});
    ExpectRefused("E: CHGCPostCheckVersion server manifest: path refused '../escaped.txt'");
    EXPECT_EQ(Log().find("request patch files"), std::string::npos);
}

TEST_F(SelfUpdateProgramTest, APatchEntryOutsideTheInstallationIsRefused)
{
    // In the patch: the requested files, one of them named "../escaped.txt".
    std::vector<ZipWriterEntry> entries{{"Tarvoset", Read(Release() / "Tarvoset")},
                                        {"App/Shaders/Scene.glsl", Read(Release() / "App/Shaders/Scene.glsl")},
                                        {"../escaped.txt", Read(Release() / "Media/QRX/added.dat")}};
    const auto zip = WriteZip(entries);
    Write(m_root.Path() / "patch.zip", std::string(zip.begin(), zip.end()));
    StartService({"--patch-archive", (m_root.Path() / "patch.zip").string()});
    ExpectRefused("E: CHGCPostPatch Apply patch failed: entry not requested '../escaped.txt'");
}

TEST_F(SelfUpdateProgramTest, AZipBombIsRefused)
{
    std::vector<ZipWriterEntry> entries{{"Tarvoset", Read(Release() / "Tarvoset")},
                                        {"App/Shaders/Scene.glsl", "", true, 300u << 20},
                                        {"Media/QRX/added.dat", Read(Release() / "Media/QRX/added.dat")}};
    const auto zip = WriteZip(entries);
    Write(m_root.Path() / "patch.zip", std::string(zip.begin(), zip.end()));
    StartService({"--patch-archive", (m_root.Path() / "patch.zip").string()});
    ExpectRefused("E: CHGCPostPatch Error, zip entry 'App/Shaders/Scene.glsl' of 314572800 bytes refused");
}
