// The release the web service offers: its manifest and tag as the client makes them,
// patches that hold exactly the files asked for and nothing the release does not name,
// and a release that cannot be served told at the start.
#include "Network/Manifest.h"
#include "Network/MemoryZipReader.h"
#include "StandIns/WebService/HttpRequest.h"
#include "StandIns/WebService/Release.h"
#include "tests/StandIns/ProgramRun.h"
#include "tests/TempFolder.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace
{
// Creates the parent folders first, since an ofstream does not make them. The stream is a
// temporary, closed at the end of its statement, so the text is in the file before the caller goes
// on. Writing to an existing path replaces its content.
void Write(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
} // namespace

TEST(ReleaseTest, ServesTheFoldersManifestAndExactlyTheFilesAskedFor)
{
    TempFolder folder;
    Write(folder.Path() / "Tarvoset", "program");
    // An ofstream creates files without execute bits, so they are set by hand: the patch's entry
    // for this file is expected to be executable, and that of Media/b.dat, left as created, is
    // not.
    std::filesystem::permissions(folder.Path() / "Tarvoset", std::filesystem::perms(0755));
    Write(folder.Path() / "App/a.glsl", "shader");
    Write(folder.Path() / "Media/b.dat", "data");
    Write(folder.Path() / "User/settings.ini", "not offered");

    const Release release({folder.Path(), "", ""});
    const Manifest expected = BuildInstallManifest(folder.Path().string() + "/", "Tarvoset");
    EXPECT_EQ(release.Manifest(), nlohmann::json(expected));
    EXPECT_EQ(release.Tag(), Sha1Hex(SerialiseManifest(expected)));

    // The names are asked for out of alphabetical order, so the indexed checks below also hold the
    // patch to the order of the request. App/a.glsl is offered but not asked for, and a count of
    // two shows it was left out.
    const std::string zip = release.Patch(R"({"files": ["Tarvoset", "Media/b.dat"]})");
    MemoryZipReader reader(std::vector<std::uint8_t>(zip.begin(), zip.end()));
    const auto entries = reader.Entries();
    // An ASSERT, as the indexing below would run past the end of a shorter list.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Tarvoset");
    EXPECT_TRUE(entries[0].executable);
    EXPECT_EQ(entries[1].name, "Media/b.dat");
    EXPECT_FALSE(entries[1].executable);
    std::ostringstream data;
    ASSERT_TRUE(reader.Locate("Media/b.dat"));
    EXPECT_EQ(reader.ExtractToStream(data, entries[1]), 0);
    EXPECT_EQ(data.str(), "data");

    // In turn: a file in the folder that the release does not offer, the same file twice, a number
    // as a name, a string where the array belongs, an array where the object belongs, and text
    // that does not parse.
    for (const char* list : {R"({"files": ["User/settings.ini"]})", R"({"files": ["App/a.glsl", "App/a.glsl"]})",
                             R"({"files": [1]})", R"({"files": "App/a.glsl"})", R"(["App/a.glsl"])", "not json"})
    {
        try
        {
            // Returning at all is the failure. The try block is used instead of EXPECT_THROW
            // because the status has to be read from the exception; one of another type is not
            // caught here and fails the test through gtest.
            release.Patch(list);
            ADD_FAILURE() << list;
        }
        catch (const HttpError& e)
        {
            EXPECT_EQ(e.status, 400) << list;
        }
    }

    // A manifest file that names a path outside the folder is never served from it.
    Write(folder.Path() / "escape.txt", "outside");
    Write(folder.Path() / "manifest.json",
          nlohmann::json{{"manifest", {{Sha1Hex("outside"), "App/../escape.txt"}}}}.dump());
    const Release spoiled({folder.Path() / "App", folder.Path() / "manifest.json", ""});
    EXPECT_THROW(spoiled.Patch(R"({"files": ["App/../escape.txt"]})"), HttpError);
}

TEST(ReleaseTest, OffersOnlyRegularFilesThatLieInTheFolder)
{
    TempFolder outside;
    Write(outside.Path() / "secret.txt", "not part of any release");
    Write(outside.Path() / "Other/b.dat", "another folder");
    TempFolder folder;
    Write(folder.Path() / "Tarvoset", "program");
    Write(folder.Path() / "App/a.glsl", "shader");
    Write(folder.Path() / "Media/kept.dat", "data");
    // Three ways a link can bring in a file: a link to a file outside, a link to a file that is
    // itself offered, and a regular file reached through a linked directory.
    std::filesystem::create_symlink(outside.Path() / "secret.txt", folder.Path() / "App/link.txt");
    std::filesystem::create_symlink(folder.Path() / "App/a.glsl", folder.Path() / "Media/same.glsl");
    std::filesystem::create_directory_symlink(outside.Path() / "Other", folder.Path() / "Media/Other");

    const Release release({folder.Path(), "", ""});
    std::set<std::string> offered;
    // The manifest maps digest to path, so equal contents share one key. Media/same.glsl has the
    // digest of App/a.glsl and could not appear beside it; the requests below therefore ask for
    // each linked path by name.
    for (const auto& [digest, path] : release.Manifest().get<std::map<std::string, std::string>>())
        offered.insert(path);
    EXPECT_EQ(offered, (std::set<std::string>{"Tarvoset", "App/a.glsl", "Media/kept.dat"}));
    for (const char* path : {"App/link.txt", "Media/same.glsl", "Media/Other/b.dat"})
    {
        const std::string list = nlohmann::json{{"files", {path}}}.dump();
        try
        {
            release.Patch(list);
            ADD_FAILURE() << path << " was shipped";
        }
        catch (const HttpError& e)
        {
            EXPECT_EQ(e.status, 400) << path;
        }
    }
    // A manifest file that names the link is not served from the folder either.
    Write(folder.Path() / "manifest.json",
          nlohmann::json{{"manifest", {{Sha1Hex("x"), "App/link.txt"}}}}.dump());
    EXPECT_THROW(
        Release({folder.Path(), folder.Path() / "manifest.json", ""}).Patch(R"({"files": ["App/link.txt"]})"),
        HttpError);

    // A program file that is a link makes no release at all.
    std::filesystem::remove(folder.Path() / "Tarvoset");
    // The old file has to go first, as a symlink cannot be created over an existing name. The
    // link's target exists, so the refusal is not due to a dangling link.
    std::filesystem::create_symlink(outside.Path() / "secret.txt", folder.Path() / "Tarvoset");
    // The same Release object served a manifest earlier in the test, so this also expects the
    // folder to be looked at again on a later call.
    EXPECT_THROW(release.Manifest(), std::runtime_error);
}

TEST(ReleaseTest, AReleaseThatCannotBeServedEndsTheServicesStartSayingWhy)
{
    // Each release as the options give it: what a start says of it (nothing: it starts).
    TempFolder root;
    // Makes a complete release folder. Each "no-" folder then loses just one part, so the error
    // can be pinned to that part.
    const auto whole = [&](const std::string& name)
    {
        const std::filesystem::path folder = root.Path() / name;
        Write(folder / "Tarvoset", "program");
        Write(folder / "App/a.glsl", "shader");
        Write(folder / "Media/b.dat", "data");
        return folder;
    };
    const std::filesystem::path served = whole("served");
    const std::filesystem::path noMedia = whole("no-media");
    std::filesystem::remove_all(noMedia / "Media");
    const std::filesystem::path noApp = whole("no-app");
    std::filesystem::remove_all(noApp / "App");
    const std::filesystem::path noProgram = whole("no-program");
    std::filesystem::remove(noProgram / "Tarvoset");
    // This file also stands as the patch archive in a row that is expected to start, so the check
    // at the start must not demand a real zip there.
    Write(root.Path() / "manifest.json", nlohmann::json{{"manifest", {{Sha1Hex("x"), "App/a.glsl"}}}}.dump());
    Write(root.Path() / "broken.json", "{\"manifest\": ");
    const struct
    {
        // Filled in the order folder, manifest file, patch archive. A manifest file without a
        // folder is expected to start, and so is a release with all three empty; a folder that
        // does not exist is reported by its missing program file.
        ReleaseOptions release;
        const char* said; // in the error, or nothing where it is served
    } cases[] = {
        {{served, "", ""}, nullptr},
        {{"", root.Path() / "manifest.json", ""}, nullptr},
        {{served, "", root.Path() / "manifest.json"}, nullptr},
        {{"", "", ""}, nullptr},
        {{noMedia, "", ""}, "Media/ not found"},
        {{noApp, "", ""}, "App/ not found"},
        {{noProgram, "", ""}, "no program file"},
        {{root.Path() / "nowhere", "", ""}, "no program file"},
        {{"", root.Path() / "broken.json", ""}, "the release manifest"},
        {{"", root.Path() / "absent.json", ""}, "cannot read"},
        {{served, "", root.Path() / "absent.zip"}, "the patch archive"},
    };
    for (const auto& c : cases)
    {
        const std::string row = c.release.folder.string() + " " + c.release.manifestFile.string() + " " +
                                c.release.patchArchive.string();
        if (!c.said)
        {
            EXPECT_NO_THROW(Release(c.release).Check()) << row;
            continue;
        }
        try
        {
            // Construction and Check() share the try block, so a refusal from either counts.
            Release(c.release).Check();
            ADD_FAILURE() << row << ": served";
        }
        catch (const std::runtime_error& refused)
        {
            const std::string said = refused.what();
            // The reason is matched as a part of the message, because the full text carries paths
            // of the temporary folder: "Media/ not found" is found in ".../no-media/Media/ not
            // found". The word "cannot" is required separately in each refusal.
            EXPECT_NE(said.find(c.said), std::string::npos) << row << ": " << said;
            EXPECT_NE(said.find("cannot"), std::string::npos) << row << ": " << said;
        }
    }

    // The program says it in one line on its error output and ends with 1, listening never.
    const std::string program = std::string(QRX_TEST_BIN_DIR) + "/WebService/QRXWebService";
    // Port 0 lets the system pick a free port, so a service that did start would not clash with
    // another. Standard error is joined to standard output so that the message is captured with
    // the rest.
    const std::string command = program + " --port 0 --data " + (root.Path() / "data").string() + " --release " +
                                noMedia.string() + " 2>&1";
    const auto [status, said] = RunProgram(command);
    // The status is in the form wait() gives, where the exit code is meaningful only after a
    // normal exit, so WIFEXITED is tested first; an end by a signal does not pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << said;
    // Compared whole, with its newline: since both outputs are joined, any further line on either
    // would fail this.
    EXPECT_EQ(said, "QRXWebService: the release folder " + noMedia.string() + " cannot be served: " +
                        noMedia.string() + "/Media/ not found\n");
}
