#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/QRXGPUBench.h"
#include "Core/WebReplies.h"
#include "Flow/SessionFlow.h"
#include "Network/NetClient.h"
#include "Network/Update.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace
{
constexpr const char* Word = "CheckVersion";

// The manifest document's tag: the upper-case SHA-1 of its bytes.
std::string ManifestTag(const std::string& document)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(document.data(), document.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1 failed");
    std::string tag;
    for (unsigned int i = 0; i < size; ++i)
        tag += fmt::format("{:02X}", digest[i]);
    return tag;
}
} // namespace

void RunUpdate(QRXGPUBench& application, bool genManifest,
               const std::map<std::string, std::string>* serverManifest, MemoryZipReader* patch)
{
    if (serverManifest != nullptr || patch != nullptr)
        throw std::runtime_error("Incremental update not possible: no updater in this build");
    // The manifest of the installed files comes with the updater; until then the
    // check describes an empty installation.
    const std::string document = "{\n \"manifest\": {}\n}";
    if (genManifest)
    {
        LogLine("W: {} skipped: no updater in this build (manifest:{})", Word, genManifest);
        return;
    }
    static bool firstCheck = true;
    try
    {
        const std::string tag = ManifestTag(document);
        LogLine("D: {} manifest sha1:{}", Word, tag);
        LogLine("I: Checking version");
        std::string body;
        if (firstCheck)
        {
            firstCheck = false;
            body += "pbpayload=" + EncodePayload(BuildPreBenchRequest()) + "&";
        }
        if (EventTrail::Record().TakeCount() > 0) body += "cepayload=" + EncodePayload(EventTrail::Take()) + "&";
        LogLine("D: Send version check with payload:{} tag:{}", !body.empty(), tag);
        std::make_shared<HttpsGCPostCheckVersion>(NetClient->IoContext(), &application, tag,
                                                  body.empty() ? nullptr : &body)
            ->Run(true);
    }
    catch (const std::exception& e)
    {
        LogLine("E: {} parse manifest exception: {}", Word, e.what());
        if (Session) Session->SetState(SessionState::AutoUpgradeFailed);
    }
}

void RunUpdatePatch(QRXGPUBench& /*application*/, const std::vector<std::uint8_t>& /*archive*/)
{
    throw std::runtime_error("Error loading zip in memory!");
}
