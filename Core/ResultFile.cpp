/*
 * Wraps a run document as prefix plus encoded payload and unwraps it again. DecodeResultFile
 * reports any bad content as nullopt, while ReadableRunDocument builds on it and throws a message
 * for each stage that can fail: prefix, payload, JSON.
 */
#include "Core/ResultFile.h"

#include "Core/PayloadCodec.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

std::string EncodeResultFile(std::string_view documentText)
{
    std::string file(ResultFilePrefix);
    file += EncodePayload(documentText);
    return file;
}

std::optional<std::string> DecodeResultFile(std::string_view fileText)
{
    // substr shortens its result for a text shorter than the prefix, so an empty or cut-off file
    // fails the comparison instead of throwing.
    if (fileText.substr(0, ResultFilePrefix.size()) != ResultFilePrefix) return std::nullopt;
    const std::string packed = DecodeBase64Url(fileText.substr(ResultFilePrefix.size()));
    bool complete = false;
    const std::vector<std::uint8_t> text = InflateBytes(packed, &complete, MaxResultDocumentBytes);
    if (!complete) return std::nullopt;
    return std::string(text.begin(), text.end());
}

std::string ReadableRunDocument(std::string_view fileText)
{
    if (fileText.substr(0, ResultFilePrefix.size()) != ResultFilePrefix)
        throw std::runtime_error("not a run result file: it does not start with \"rawBenchData=\"");
    const std::optional<std::string> text = DecodeResultFile(fileText);
    if (!text) throw std::runtime_error("the run result file is damaged: its payload does not unpack");
    // With exceptions turned off a syntax error gives a discarded value, and ordered_json keeps
    // the keys in the document's order.
    const auto document = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (document.is_discarded()) throw std::runtime_error("the run result file's document is not JSON");
    return document.dump(2) + "\n";
}
