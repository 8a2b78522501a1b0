// The release the web service offers for self-updates: a program folder laid out as
// an installation (the program file "Tarvoset", App/, Media/).
//
//     Release release({"/srv/release", "", ""});
//     nlohmann::json manifest = release.Manifest();     // {"<SHA-1>": "App/x", ...}
//     bool current = release.Tag() == tagOfTheClient;   // "ok" or "notok"
//     std::string zip = release.Patch(R"({"files": ["App/x"]})");
//
// The manifest is made from the folder at each call (the folder may change between
// requests); Check tells at the start whether it can be served at all. For tests a fixed
// manifest file may stand in for it (one that lies about
// a file's content or names a path outside the installation), and a fixed archive for
// every patch (a zip bomb). A patch holds exactly the files asked for, each a path
// that the manifest names and that lies in the folder; anything else is refused with
// 400. Thread-safe: nothing is kept between calls.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

struct ReleaseOptions
{
    std::filesystem::path folder;       // empty: no release
    std::filesystem::path manifestFile; // a {"manifest": {...}} file served instead
    std::filesystem::path patchArchive; // a file served for every patch request
};

// The "manifest" of a manifest file's text ({"manifest": {...}}), as a fixed manifest
// file gives it; throws the JSON library's errors for a text without one.
nlohmann::json ReleaseManifestOf(std::string_view text);
// The manifest a version check offers from the data folder's "manifest.json" text:
// its "manifest" object, an empty object for any other text.
nlohmann::json OfferedManifestOf(std::string_view text);

class Release
{
public:
    explicit Release(ReleaseOptions options) : m_options(std::move(options)) {}
    bool Enabled() const { return !m_options.folder.empty() || !m_options.manifestFile.empty(); }
    // Throws std::runtime_error saying why where an enabled release cannot be served: a
    // folder without its program file, App/ or Media/, a manifest file that does not
    // read, a patch archive that cannot be opened.
    void Check() const;

    // The manifest object served with "notok"; throws when it cannot be made.
    nlohmann::json Manifest() const;
    // The SHA-1 tag of the manifest document the client makes for this release.
    std::string Tag() const;
    // The patch archive for the patch list document; throws HttpError(400) for a
    // list it refuses.
    std::string Patch(const std::string& listDocument) const;

private:
    ReleaseOptions m_options;
};
