/*
 * Serves one release in three forms: its manifest, a SHA-1 tag of that manifest, and a zip of the
 * files a client asks for. Check, Tag and, without a fixed archive, Patch all go through Manifest,
 * which reads the disk anew, so a changed folder shows in the next call. A fixed manifest file or
 * patch archive takes precedence over the folder. OfferedFile decides for both the manifest and
 * the patch which folder entries count.
 */
#include "StandIns/WebService/Release.h"

#include "Core/JsonV1.h"
#include "Network/Manifest.h"
#include "Network/MemoryZipReader.h"
#include "StandIns/WebService/HttpRequest.h"
#include "StandIns/WebService/ZipWriter.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace
{
constexpr const char* ProgramFile = "Tarvoset";

// Binary mode keeps the bytes as they are on disk, which a zip entry needs. An empty file gives an
// empty string, not an error.
std::string ReadWhole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file the release may offer: a regular file itself, not a link to one, whose real
// place lies inside the folder (no folder link on its way leads out).
bool OfferedFile(const std::filesystem::path& folder, const std::string& relative)
{
    std::error_code error;
    const std::filesystem::path path = folder / relative;
    // symlink_status looks at the entry itself, where status would follow a link and report its
    // target. A missing entry has another type and is refused here too.
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::regular || error)
        return false;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) return false;
    const std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error) return false;
    // Compares whole path components, not characters: against the root /srv/release, the path
    // /srv/release2/x differs at "release2" and is refused. The second condition refuses the root
    // itself.
    const auto [inRoot, inReal] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return inRoot == root.end() && inReal != real.end();
}

// The manifest document of the release as the client serialises its own.
std::string Document(const nlohmann::json& manifest)
{
    // The map orders the entries by key, so equal manifests give equal text and thus equal tags. A
    // value that is not a string makes get throw.
    return SerialiseManifest(manifest.get<std::map<std::string, std::string>>());
}
} // namespace

nlohmann::json ReleaseManifestOf(std::string_view text)
{
    return nlohmann::json::parse(text).at("manifest");
}

nlohmann::json OfferedManifestOf(std::string_view text)
{
    // With exceptions off, a malformed text yields a discarded value, which is no object and so
    // falls through to the empty one.
    const auto read = nlohmann::json::parse(text, nullptr, false);
    if (read.is_object() && read.contains("manifest") && read["manifest"].is_object()) return read["manifest"];
    return nlohmann::json::object();
}

void Release::Check() const
{
    if (!Enabled()) return;
    const std::string what =
        m_options.manifestFile.empty() ? "the release folder " + m_options.folder.string()
                                       : "the release manifest " + m_options.manifestFile.string();
    try
    {
        // The result is dropped; what counts is whether making it throws.
        Manifest();
    }
    catch (const std::exception& error)
    {
        throw std::runtime_error(what + " cannot be served: " + error.what());
    }
    if (!m_options.patchArchive.empty() && !std::ifstream(m_options.patchArchive, std::ios::binary))
        throw std::runtime_error("the patch archive " + m_options.patchArchive.string() + " cannot be read");
}

nlohmann::json Release::Manifest() const
{
    if (!m_options.manifestFile.empty()) return ReleaseManifestOf(ReadWhole(m_options.manifestFile));
    std::string folder = m_options.folder.generic_string();
    // "/srv/release" becomes "/srv/release/" before the walk.
    if (!folder.ends_with('/')) folder += "/";
    // Walked as the client walks its installation, but only regular files that lie in
    // the folder are offered: a link would ship whatever it points at.
    return nlohmann::json(BuildInstallManifest(folder, ProgramFile, [&](const std::string& relative)
                                               { return OfferedFile(m_options.folder, relative); }));
}

std::string Release::Tag() const
{
    return Sha1Hex(Document(Manifest()));
}

std::string Release::Patch(const std::string& listDocument) const
{
    // With a fixed archive the list is not even parsed.
    if (!m_options.patchArchive.empty()) return ReadWhole(m_options.patchArchive);

    nlohmann::json list;
    try
    {
        list = ParseJsonLimited(listDocument);
    }
    catch (const std::exception&)
    {
        throw HttpError(400, "Bad Request");
    }
    if (!list.is_object() || !list.contains("files") || !list["files"].is_array())
        throw HttpError(400, "Bad Request");
    std::set<std::string> offered;
    // Made outside the try block, so a release that cannot be read is not reported as a bad
    // request.
    const nlohmann::json manifest = Manifest();
    // The manifest maps digest to path, so the names to look up are its values.
    for (const auto& [digest, path] : manifest.items())
        if (path.is_string()) offered.insert(path.get<std::string>());

    std::vector<ZipWriterEntry> entries;
    std::set<std::string> taken;
    for (const auto& item : list["files"])
    {
        // Only files the release names, each once: the list never reaches the file
        // system as a path of its own.
        if (!item.is_string() || !offered.contains(item.get<std::string>()) || !taken.insert(item).second)
            throw HttpError(400, "Bad Request");
        const std::string path = item.get<std::string>();
        // A fixed manifest file may name anything, so being named there is not enough; the path
        // must also pass these two checks.
        if (!IsSafeRelativeName(path)) throw HttpError(400, "Bad Request");
        const std::filesystem::path file = m_options.folder / path;
        if (!OfferedFile(m_options.folder, path)) throw HttpError(400, "Bad Request");
        entries.push_back({path, ReadWhole(file)});
        // Carries the owner's execute bit over to the zip entry.
        entries.back().executable =
            (std::filesystem::status(file).permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
    }
    const auto zip = WriteZip(entries);
    return std::string(zip.begin(), zip.end());
}
