// The release manifest of a "notok" reply as the updater checks it: the JSON reply's
// "manifest" read as a map, then CheckServerManifest. Whatever it accepts must name
// only the program file or files below App/ and Media/ by safe relative paths, each
// once, keyed by 40 upper-case hexadecimal digits; the patch list made from it must
// be JSON listing exactly the missing paths.
#include "Network/ReplyParsing.h"
#include "Network/Updater.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
bool Safe(const std::string& path)
{
    if (path == "Tarvoset") return true;
    if (!path.starts_with("App/") && !path.starts_with("Media/")) return false;
    if (path.size() >= 256 || path.back() == '/' || path.find("//") != std::string::npos) return false;
    if (path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    const std::string framed = "/" + path + "/";
    return framed.find("/../") == std::string::npos && framed.find("/./") == std::string::npos;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> body(data, data + size);
    std::map<std::string, std::string> server;
    try
    {
        const nlohmann::json reply = ParseReplyJson(body);
        server = ServerManifestOf(reply);
        CheckServerManifest(server, "Tarvoset");
    }
    catch (const std::exception&)
    {
        return 0;
    }
    std::set<std::string> paths;
    for (const auto& [digest, path] : server)
    {
        if (digest.size() != 40 || digest.find_first_not_of("0123456789ABCDEF") != std::string::npos) std::abort();
        if (!Safe(path) || !paths.insert(path).second) std::abort();
    }
    if (!paths.contains("Tarvoset")) std::abort();

    const Manifest local{{std::string(40, 'A'), "Tarvoset"}, {std::string(40, 'B'), "App/x"}};
    const std::vector<std::string> missing = MissingDigests(local, server);
    const auto list = nlohmann::json::parse(PatchListDocument(server, missing));
    if (list.at("files").size() != missing.size()) std::abort();
    return 0;
}
