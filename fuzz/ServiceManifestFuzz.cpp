// The manifests the web service reads from files: a fixed release manifest file
// ({"manifest": {...}}) with the patch made from it for any patch list, and the data
// folder's "manifest.json" that a version check offers. The first byte chooses; for
// the release manifest the rest is the file's text and the patch list, split at the
// first zero byte.
//
// A release manifest either gives a manifest, its tag and patches or throws; every
// patch holds only files of the release folder that the list asked for, each once.
// What the version check offers is an object, and the reply holding it reads back
// at the client as JSON.
#include "FuzzScratch.h"
#include "Network/MemoryZipReader.h"
#include "Network/ReplyParsing.h"
#include "StandIns/WebService/HttpRequest.h"
#include "StandIns/WebService/Release.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace
{
namespace fs = std::filesystem;

// A release of three files and the manifest file, removed when the process ends.
struct Folders
{
    FuzzScratch scratch{"manifest"};
    fs::path release = scratch.Path() / "release";
    fs::path manifest = scratch.Path() / "manifest.json";
    Folders()
    {
        fs::create_directories(release / "App");
        fs::create_directories(release / "Media");
        std::ofstream(release / "Tarvoset") << "program";
        std::ofstream(release / "App/engine") << "engine";
        std::ofstream(release / "Media/font.dat") << "font";
        // Outside the release: no patch may carry it.
        std::ofstream(scratch.Path() / "secret") << "secret";
    }
};

const Folders& TheFolders()
{
    static const Folders folders;
    return folders;
}

void ReleaseManifest(std::string_view text, const std::string& list)
{
    const Folders& folders = TheFolders();
    std::ofstream(folders.manifest, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    const Release release({folders.release, folders.manifest, ""});
    std::string zip;
    try
    {
        if (release.Manifest() != ReleaseManifestOf(text)) std::abort();
        release.Tag();
        zip = release.Patch(list);
    }
    catch (const HttpError& refused)
    {
        if (refused.status != 400) std::abort();
        return;
    }
    catch (const std::exception&)
    {
        return; // answered 500: the service's own file is broken
    }
    const nlohmann::json asked = nlohmann::json::parse(list);
    if (asked["files"].empty()) return; // an archive of nothing, which no client asks for
    std::set<std::string> names;
    MemoryZipReader reader(std::vector<std::uint8_t>(zip.begin(), zip.end()));
    for (const ZipEntryInfo& entry : reader.Entries())
    {
        if (entry.name != "Tarvoset" && entry.name != "App/engine" && entry.name != "Media/font.dat") std::abort();
        if (!names.insert(entry.name).second) std::abort();
        bool listed = false;
        for (const auto& item : asked["files"])
            listed = listed || item == entry.name;
        if (!listed) std::abort();
    }
}

void OfferedManifest(std::string_view text)
{
    const nlohmann::json manifest = OfferedManifestOf(text);
    if (!manifest.is_object()) std::abort();
    // The reply as the version check makes it.
    const nlohmann::json reply = {{"STATUS", {{"GCPostCheckVersion", "notok"}}}, {"manifest", manifest}};
    const std::string body = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    try
    {
        ParseReplyJson(std::vector<std::uint8_t>(body.begin(), body.end()));
    }
    catch (const std::exception&)
    {
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
    {
        OfferedManifest(rest);
        return 0;
    }
    const std::string_view text = NextPiece(rest);
    ReleaseManifest(text, std::string(rest));
    return 0;
}
