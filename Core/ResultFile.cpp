#include "Core/ResultFile.h"

#include "Core/PayloadCodec.h"

std::string EncodeResultFile(std::string_view documentText)
{
    std::string file(ResultFilePrefix);
    file += EncodePayload(documentText);
    return file;
}

std::optional<std::string> DecodeResultFile(std::string_view fileText)
{
    if (fileText.substr(0, ResultFilePrefix.size()) != ResultFilePrefix) return std::nullopt;
    const std::string packed = DecodeBase64Url(fileText.substr(ResultFilePrefix.size()));
    bool complete = false;
    const std::vector<std::uint8_t> text = InflateBytes(packed, &complete, MaxResultDocumentBytes);
    if (!complete) return std::nullopt;
    return std::string(text.begin(), text.end());
}
