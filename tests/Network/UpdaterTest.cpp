// The self-update's file work: the server manifest's checks, and installing a
// release over a program folder, which either ends as the release or stays byte for
// byte as it was.
#include "Network/Manifest.h"
#include "Network/MemoryZipReader.h"
#include "Network/Updater.h"
#include "StandIns/WebService/ZipWriter.h"
#include "tests/TempFolder.h"

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <gtest/gtest.h>
#include <sstream>

namespace
{
namespace fs = std::filesystem;

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text can be read back from the next line on. Binary mode keeps the bytes, and so the digests,
// the same on every platform.
void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, just like an empty file.
std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry below `root` (links not followed): its kind and content or target.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    // Sorted by relative path, so two trees compare equal whatever order the file system lists
    // them in. Times and permissions are not recorded.
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        // Links are tested for first: is_directory follows a link and would report one to a folder
        // as a plain folder.
        if (it->is_symlink())
            tree[relative] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[relative] = "folder";
        else
            tree[relative] = "file:" + Read(it->path());
    }
    return tree;
}

std::string Digest(const std::string& text)
{
    return Sha1Hex(text);
}

class UpdaterTest : public ::testing::Test
{
public:
    // Each test starts from a fresh pair of folders; the test of failures calls Fresh again for
    // each of its cases.
    void SetUp() override { Fresh(); }

    // The installed program and its release: App/a changed, App/b renamed, Media/c
    // removed, Media/new added, the program file changed, Media/d kept.
    void Fresh()
    {
        m_root = std::make_unique<TempFolder>("qrx-updater-");
        // Both trees start out identical and only the release is edited afterwards, so whatever is
        // not touched below has the same digest on both sides.
        for (const fs::path& root : {Install(), ReleaseFolder()})
        {
            Write(root / "Tarvoset", "program 1");
            Write(root / "App/a.glsl", "shader a 1");
            Write(root / "App/b.dat", "data b");
            Write(root / "Media/c.dds", "texture c");
            Write(root / "Media/QRX/d.dat", "data d");
        }
        Write(ReleaseFolder() / "Tarvoset", "program 2");
        Write(ReleaseFolder() / "App/a.glsl", "shader a 2");
        fs::create_directories(ReleaseFolder() / "App/sub");
        // The content stays the same, and with it the digest: for the update this is a move within
        // the installation, not a file to fetch.
        fs::rename(ReleaseFolder() / "App/b.dat", ReleaseFolder() / "App/sub/b2.dat");
        fs::remove(ReleaseFolder() / "Media/c.dds");
        Write(ReleaseFolder() / "Media/QRX/new.dat", "new file");
    }

    fs::path Root() const { return m_root->Path(); }
    fs::path Install() const { return Root() / "install"; }
    fs::path ReleaseFolder() const { return Root() / "release"; }
    // The functions under test take the folder as text with the slash at its end.
    std::string InstallText() const { return Install().string() + "/"; }

    // Built from the disk at each call, so after an update it describes the new state.
    Manifest Local() const { return BuildInstallManifest(InstallText(), "Tarvoset"); }
    Manifest Server() const { return BuildInstallManifest(ReleaseFolder().string() + "/", "Tarvoset"); }

    // The patch entries of the server's missing files as the release holds them.
    std::vector<ZipWriterEntry> PatchEntries(const Manifest& server) const
    {
        std::vector<ZipWriterEntry> entries;
        // The server's manifest maps digest to path, so each missing digest leads to the file's
        // name in the release. With the folders as Fresh leaves them this gives three entries.
        for (const std::string& digest : MissingDigests(Local(), server))
            entries.push_back({server.at(digest), Read(ReleaseFolder() / server.at(digest))});
        return entries;
    }

    std::unique_ptr<TempFolder> m_root;
};
} // namespace

TEST(ServerManifestTest, RefusesAnythingOutsideTheInstallation)
{
    const std::string d1 = Digest("1"), d2 = Digest("2");
    const Manifest good{{d1, "Tarvoset"}, {d2, "App/RunEngine/x"}};
    EXPECT_NO_THROW(CheckServerManifest(good, "Tarvoset"));

    // Each pair is added to a manifest that is otherwise accepted, so it alone causes the refusal.
    // The 40 letters have a digest's length but are lower case. The explicit length 7 keeps the
    // NUL inside the path, where a plain literal would end. "App/" and 252 letters make a path of
    // 256 characters.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"abc", "App/x"},
        {std::string(40, 'a'), "App/x"},
        {d2, "../x"},
        {d2, "App/../../x"},
        {d2, "App/../Tarvoset2"},
        {d2, "/etc/passwd"},
        {d2, "C:/x"},
        {d2, "App\\..\\x"},
        {d2, "User/settings.ini"},
        {d2, "Tarvoset2"},
        {d2, "App/"},
        {d2, "App"},
        {d2, "App/./x"},
        {d2, std::string("App/x\0y", 7)},
        {d2, "App/" + std::string(252, 'x')},
        {d2, "Tarvoset"}, // listed twice
    };
    for (const auto& [digest, path] : refused)
    {
        Manifest m{{d1, "Tarvoset"}};
        // The digest is the key, so the last pair puts the program file under both d1 and d2
        // instead of replacing an entry.
        m[digest] = path;
        EXPECT_THROW(CheckServerManifest(m, "Tarvoset"), std::runtime_error) << digest << " " << path;
    }
    EXPECT_THROW(CheckServerManifest({{d2, "App/x"}}, "Tarvoset"), std::runtime_error) << "no program file";
}

TEST_F(UpdaterTest, InstallsTheReleaseAndAsksForExactlyTheMissingFiles)
{
    const Manifest server = Server();
    const auto missing = MissingDigests(Local(), server);
    std::set<std::string> asked;
    const auto list = nlohmann::json::parse(PatchListDocument(server, missing));
    for (const auto& path : list.at("files"))
        asked.insert(path.get<std::string>());
    // App/sub/b2.dat is not asked for, since its content is already installed as App/b.dat;
    // Media/QRX/d.dat is unchanged.
    EXPECT_EQ(asked, (std::set<std::string>{"Tarvoset", "App/a.glsl", "Media/QRX/new.dat"}));

    MemoryZipReader patch(WriteZip(PatchEntries(server)));
    // The installation proper, without the update's own staging and backup folders.
    const auto installed = [this]
    {
        auto files = Snapshot(Install());
        std::erase_if(files, [](const auto& entry)
                      { return entry.first.starts_with("UpdateStaging") || entry.first.starts_with("UpdateBackup"); });
        return files;
    };
    const auto before = installed();
    int installs = 0;
    UpdateHooks hooks;
    // Runs inside ApplyUpdate, when the update's own folders may already exist; that is why the
    // comparison leaves them out.
    hooks.beforeInstall = [&]
    {
        ++installs;
        EXPECT_EQ(installed(), before); // nothing has changed yet
    };
    ApplyUpdate(InstallText(), Local(), server, &patch, hooks);
    EXPECT_EQ(installs, 1);
    // Compared without the filter: the staging and backup folders must be gone by now, too.
    EXPECT_EQ(Snapshot(Install()), Snapshot(ReleaseFolder()));
    EXPECT_EQ(Local(), server);
}

TEST_F(UpdaterTest, MovesAloneNeedNoPatchAndMaySwapFiles)
{
    fs::remove_all(ReleaseFolder());
    fs::copy(Install(), ReleaseFolder(), fs::copy_options::recursive);
    // The detour over a third name is needed because renaming straight onto App/b.dat would
    // overwrite it. Afterwards the two files have exchanged contents: the digests are the same and
    // only their paths differ, so a null patch is enough.
    fs::rename(ReleaseFolder() / "App/a.glsl", ReleaseFolder() / "swap");
    fs::rename(ReleaseFolder() / "App/b.dat", ReleaseFolder() / "App/a.glsl");
    fs::rename(ReleaseFolder() / "swap", ReleaseFolder() / "App/b.dat");
    fs::remove(ReleaseFolder() / "Media/c.dds");
    ApplyUpdate(InstallText(), Local(), Server(), nullptr, {});
    EXPECT_EQ(Snapshot(Install()), Snapshot(ReleaseFolder()));

    // Nothing left to change is refused rather than restarting into the same answer.
    EXPECT_THROW(ApplyUpdate(InstallText(), Local(), Server(), nullptr, {}), std::runtime_error);
}

TEST_F(UpdaterTest, AFailedUpdateLeavesTheInstallationAsItWas)
{
    struct Case
    {
        // Gets the fixture as well, since some failures need a change on disk and not just in the
        // manifest or the patch.
        std::string name;
        // Changes the release (and so the server manifest) and the patch entries.
        std::function<void(UpdaterTest&, Manifest&, std::vector<ZipWriterEntry>&)> change;
        ZipLimits limits;
    };
    const Case cases[] = {
        {"content not matching its digest",
         [](UpdaterTest&, Manifest&, std::vector<ZipWriterEntry>& e) { e.back().data = "tampered"; }, {}},
        {"one entry too many",
         [](UpdaterTest&, Manifest&, std::vector<ZipWriterEntry>& e) { e.push_back({"App/extra", "x"}); }, {}},
        {"one entry missing", [](UpdaterTest&, Manifest&, std::vector<ZipWriterEntry>& e) { e.pop_back(); }, {}},
        {"an entry in place of another",
         [](UpdaterTest&, Manifest&, std::vector<ZipWriterEntry>& e) { e.back().name = "App/other"; }, {}},
        {"an entry named outside",
         [](UpdaterTest&, Manifest&, std::vector<ZipWriterEntry>& e) { e.back().name = "../escape"; }, {}},
        {"a zip bomb",
         [](UpdaterTest&, Manifest&, std::vector<ZipWriterEntry>& e)
         {
             // Each entry gets 4194304 zero bytes, more than the 1048576 and 2097152 set in this
             // case's limits.
             for (auto& entry : e)
                 entry.zeroBytes = 4u << 20;
         },
         ZipLimits{100, 1u << 20, 2u << 20}},
        {"a link on the way",
         [](UpdaterTest& t, Manifest& server, std::vector<ZipWriterEntry>& e)
         {
             // The link sits in the installation and leads out of it, to an empty folder. The
             // release has a real folder of the same name, so a file written by its path alone
             // would land in "elsewhere". Manifest and entries are built again because the release
             // has gained a file.
             fs::create_directories(t.Root() / "elsewhere");
             fs::create_symlink(t.Root() / "elsewhere", t.Install() / "Media/QRX2");
             Write(t.ReleaseFolder() / "Media/QRX2/in-link.dat", "through a link");
             server = t.Server();
             e = t.PatchEntries(server);
         },
         {}},
        {"a folder needed where a file stays",
         [](UpdaterTest&, Manifest& server, std::vector<ZipWriterEntry>& e)
         {
             // The digest is right and the entry is supplied, so only the path is at fault: d.dat
             // remains a file in the release and cannot also be a folder.
             server[Sha1Hex("needs a folder")] = "Media/QRX/d.dat/inner.dat";
             e.push_back({"Media/QRX/d.dat/inner.dat", "needs a folder"});
         },
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fresh();
        Manifest server = Server();
        std::vector<ZipWriterEntry> entries = PatchEntries(server);
        c.change(*this, server, entries);
        // Taken after the change, because the link case adds to the installation itself.
        const auto before = Snapshot(Install());
        // Constructed outside the expectation: the reader must accept even the bad archives here,
        // and the refusal has to come out of ApplyUpdate.
        MemoryZipReader patch(WriteZip(entries), c.limits);
        EXPECT_THROW(ApplyUpdate(InstallText(), Local(), server, &patch, {}), std::runtime_error);
        // The whole tree is compared, so a staging or backup folder left behind fails the case as
        // well.
        EXPECT_EQ(Snapshot(Install()), before);
        // Where "../escape" leads when taken from the installation folder, which the snapshot does
        // not cover.
        EXPECT_FALSE(fs::exists(Root() / "escape"));
        // Exists in the link case only. The snapshot records the link but not what lies behind it,
        // so a file written through it shows up only here.
        if (fs::exists(Root() / "elsewhere"))
        {
            EXPECT_TRUE(fs::is_empty(Root() / "elsewhere"));
        }
    }
}

TEST(ManifestTest, DescribesTheInstallationByContent)
{
    EXPECT_EQ(BytesToHex({0x0A, 0xFF}), "0AFF");
    EXPECT_EQ(SerialiseManifest({}), "{\n \"manifest\": {}\n}");
    // Given in the order b, a and written in the order of the digests, so equal manifests give
    // equal text.
    EXPECT_EQ(SerialiseManifest({{Sha1Hex("b"), "Media/b"}, {Sha1Hex("a"), "App/a"}}),
              "{\n \"manifest\": {\n  \"86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8\": \"App/a\",\n"
              "  \"E9D71F5EE7C92D6DC9E92FFDAD17B8BD49418F98\": \"Media/b\"\n }\n}");
    // The byte 0xFF never occurs in UTF-8, so the path cannot be written as JSON text; it throws
    // instead of being altered.
    EXPECT_THROW(SerialiseManifest({{Sha1Hex("c"), "App/\xff"}}), std::exception);

    TempFolder folder;
    const std::string install = folder.Path().string() + "/";
    // A file that is not there gives this single byte instead of the 20 bytes of a SHA-1, so it
    // cannot be mistaken for a digest.
    EXPECT_EQ(FileSha1(folder.Path() / "none"), std::vector<std::uint8_t>{0x40});
    // The folder is filled step by step: empty it is refused, with the program file and App/ but
    // no Media/ it is refused still, and with all three it is described.
    EXPECT_THROW(BuildInstallManifest(install, "Tarvoset"), std::runtime_error);
    Write(folder.Path() / "Tarvoset", "p");
    Write(folder.Path() / "App/x/one", "same");
    EXPECT_THROW(BuildInstallManifest(install, "Tarvoset"), std::runtime_error) << "no Media/";
    Write(folder.Path() / "Media/two", "same");
    const Manifest m = BuildInstallManifest(install, "Tarvoset");
    // Equal content keeps one entry, the one visited last (Media/ after App/).
    EXPECT_EQ(m, (Manifest{{Sha1Hex("p"), "Tarvoset"}, {Sha1Hex("same"), "Media/two"}}));
}
