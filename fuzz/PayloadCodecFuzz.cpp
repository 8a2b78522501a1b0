// The payload codec and the result file: any text from the web service or from a
// "rawresults.dat" decodes to bytes or to nothing, and any text survives the trip
// through the encoder and back unchanged.
#include "Core/PayloadCodec.h"
#include "Core/ResultFile.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // As received: base64 text, a raw zlib stream, a whole result file.
    bool complete = false;
    InflateBytes(DecodeBase64Url(text), &complete);
    InflateBytes(text, &complete);
    DecodeResultFile(text);

    // Round trips.
    const std::vector<std::uint8_t> back = InflateBytes(DecodeBase64Url(EncodePayload(text)), &complete);
    if (!complete || std::string_view(reinterpret_cast<const char*>(back.data()), back.size()) != text) std::abort();
    const std::optional<std::string> document = DecodeResultFile(EncodeResultFile(text));
    if (!document || *document != text) std::abort();
    return 0;
}
