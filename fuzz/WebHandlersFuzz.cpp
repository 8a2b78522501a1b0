// The web service's request handlers after the form: uploads (full and selective)
// with their result page, messages, the version check, guest credentials, the patch
// of a small release, and result pages by any id. The first byte picks the request
// (bits 0-2) and whether the rest goes in as the payload codec's text of itself (bit
// 3; otherwise it is the whole form) and, for the version check, whether the tag is
// the release's (bit 4). A version check's payloads are split at the first zero byte.
//
// A request is answered or refused with a 4xx HttpError, never anything else; a JSON
// reply parses; the reply's head is well formed. An upload that is JSON has every
// '<', '"' and '\'' of its texts (keys too) followed by a marker before it goes in,
// so that any of them reaching the result page unescaped shows as the marker behind
// the character: the page must hold none.
//
// A fresh service per input (its data folder in /dev/shm, certificates kept, the
// database made anew), so that one input's runs never change the next one's page.
#include "Core/PayloadCodec.h"
#include "FuzzScratch.h"
#include "StandIns/WebService/Release.h"
#include "StandIns/WebService/WebService.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace
{
namespace fs = std::filesystem;

// The data folder and a release of three files, removed when the process ends.
struct Folders
{
    FuzzScratch scratch{"web"};
    fs::path data = scratch.Path() / "Data";
    fs::path release = scratch.Path() / "release";
    Folders()
    {
        fs::create_directories(data);
        fs::create_directories(release / "App");
        fs::create_directories(release / "Media");
        std::ofstream(release / "Tarvoset") << "program";
        std::ofstream(release / "App/engine") << "engine";
        std::ofstream(release / "Media/font.dat") << "font";
    }
};

const Folders& TheFolders()
{
    static const Folders folders;
    return folders;
}

std::unique_ptr<WebService> FreshService()
{
    const Folders& folders = TheFolders();
    for (const char* name : {"runs.db", "runs.db-wal", "runs.db-shm", "runs.db-journal"})
    {
        std::error_code ignored;
        fs::remove(folders.data / name, ignored);
    }
    ServiceOptions options;
    options.dataFolder = folders.data;
    options.port = 0;
    options.host = "bench.example";
    options.release.folder = folders.release;
    return std::make_unique<WebService>(options);
}

// Every '<', '"' and '\'' of the texts followed by a marker the page itself never holds.
constexpr std::string_view Markers[] = {"<qrxLT", "\"qrxQT", "'qrxAP"};

std::string Marked(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        out += c;
        if (c == '<') out += "qrxLT";
        if (c == '"') out += "qrxQT";
        if (c == '\'') out += "qrxAP";
    }
    return out;
}

nlohmann::json Marked(const nlohmann::json& value)
{
    if (value.is_string()) return Marked(value.get<std::string>());
    if (value.is_array())
    {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value)
            out.push_back(Marked(item));
        return out;
    }
    if (value.is_object())
    {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, item] : value.items())
            out[Marked(key)] = Marked(item);
        return out;
    }
    return value;
}

RequestHead Head(const std::string& method, const std::string& target)
{
    RequestHead head;
    head.method = method;
    head.target = target;
    head.version = "HTTP/1.0";
    return head;
}

// Handles the request; the reply, or nothing when it was refused as it may be.
std::optional<ServiceReply> Answer(WebService& service, const RequestHead& head, const std::string& body)
{
    try
    {
        ServiceReply reply = service.Handle(head, body);
        if (reply.contentType == "application/json" &&
            nlohmann::json::parse(reply.body, nullptr, false).is_discarded())
            std::abort();
        const std::string bytes = service.Serialise(reply);
        const std::size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos) std::abort();
        for (std::size_t at = 0; at < end;)
        {
            const std::size_t lineEnd = bytes.find("\r\n", at);
            const std::string_view line(bytes.data() + at, lineEnd - at);
            if (line.find_first_of("\r\n") != std::string_view::npos || line.empty()) std::abort();
            at = lineEnd + 2;
        }
        return reply;
    }
    catch (const HttpError& refused)
    {
        if (refused.status < 400 || refused.status > 499) std::abort();
        return std::nullopt;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    static const std::string releaseTag = Release({TheFolders().release, "", ""}).Tag();
    const std::uint8_t selector = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool encoded = selector & 8;
    const auto form = [&](const std::string& text) { return encoded ? "payload=" + EncodePayload(text) : text; };

    const std::unique_ptr<WebService> service = FreshService();
    switch (selector & 7)
    {
    case 0:
    case 1: {
        const bool full = (selector & 7) == 0;
        const nlohmann::json document = nlohmann::json::parse(rest, nullptr, false);
        const bool marked = encoded && !document.is_discarded();
        const std::string body = marked ? "payload=" + EncodePayload(Marked(document).dump()) : form(rest);
        const auto reply = Answer(*service, Head("POST", full ? "/apilog/fullbench/GCPostFullBenchmarks/blank"
                                                              : "/apilog/selbench/GCPostSelBenchmarks/blank"),
                                  body);
        if (!reply || service->Store().RunCount() == 0) break;
        const auto page = Answer(*service, Head("GET", "/UserRun/1"), "");
        if (!page || page->status != 200) std::abort();
        if (marked)
            for (const std::string_view marker : Markers)
                if (page->body.find(marker) != std::string::npos) std::abort();
        break;
    }
    case 2:
        Answer(*service, Head("POST", "/api/GCPostMsg/blank"), form(rest));
        break;
    case 3: {
        const std::size_t zero = rest.find('\0');
        const std::string pb = rest.substr(0, zero);
        const std::string body =
            encoded ? "pbpayload=" + EncodePayload(pb) +
                          (zero == std::string::npos ? "" : "&cepayload=" + EncodePayload(rest.substr(zero + 1)))
                    : rest;
        const std::string tag = selector & 16 ? releaseTag : std::string(40, '0');
        Answer(*service, Head("POST", "/api/GCPostCheckVersion/" + tag), body);
        break;
    }
    case 4:
        Answer(*service, Head("POST", "/api/GCPostAimtrixResults/blank"), form(rest));
        break;
    case 5:
        Answer(*service, Head("POST", "/api/GCPostPatch/blank"), form(rest));
        break;
    case 6: {
        // Any target the request head lets through.
        try
        {
            const RequestHead head = ParseRequestHead("GET /UserRun/" + rest + " HTTP/1.0\r\n\r\n", 0);
            Answer(*service, head, "");
        }
        catch (const HttpError&)
        {
        }
        break;
    }
    default:
        // The form as sent to the upload, fields and all.
        Answer(*service, Head("POST", "/apilog/fullbench/GCPostFullBenchmarks/blank"), rest);
        break;
    }
    return 0;
}
