// The launcher's reading of "rawresults.dat": any file content is decoded as the
// launcher decodes it, and a document that comes out becomes the upload body, which
// must decode back to a JSON object carrying the program version.
#include "Core/PayloadCodec.h"
#include "Core/ResultFile.h"
#include "Flow/ResultSubmission.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // As the engine wrote it, and the raw bytes as a document (the file's payload
    // may inflate to anything).
    for (const std::optional<std::string>& document :
         {DecodeResultFile(text), std::optional<std::string>(std::string(text))})
    {
        if (!document || document->empty()) continue;
        const std::vector<std::uint8_t> bytes(document->begin(), document->end());
        const auto body =
            UploadBodyOf(bytes, [](nlohmann::json& d) { d["systemInfo"]["qrxVersion"] = "5.33"; });
        if (!body) continue;
        if (body->rfind("payload=", 0) != 0) std::abort();
        bool complete = false;
        const std::vector<std::uint8_t> back = InflateBytes(DecodeBase64Url(body->substr(8)), &complete);
        if (!complete) std::abort();
        const nlohmann::json sent = nlohmann::json::parse(back.begin(), back.end(), nullptr, false);
        if (!sent.is_object() || sent["systemInfo"]["qrxVersion"] != "5.33") std::abort();
    }
    return 0;
}
