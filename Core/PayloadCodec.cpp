/*
 * Packs text for a web request and unpacks such data again. EncodePayload runs DeflateBytes and
 * then EncodeBase64Url; DecodeBase64Url and InflateBytes are the matching steps back, called
 * separately. The compressed form is a zlib stream with its header and checksum, so InflateBytes
 * can tell a complete stream from a cut one. Nothing is shared between calls.
 */
#include "Core/PayloadCodec.h"

#include <array>
#include <new>
#include <zlib.h>

namespace
{
constexpr std::size_t DeflateChunk = 131072;
constexpr std::size_t InflateChunk = 32768;

// Value of a base64url character, or -1 when it ends the input.
int Base64UrlValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
} // namespace

// The result is built aside and swapped in at the end, so data may point into out, and out is
// unchanged if an exception is thrown. Empty input still gives a valid, short zlib stream.
void DeflateBytes(const void* data, std::uint32_t size, std::string& out)
{
    std::string result;
    // The chunk lives on the heap rather than the stack: callers run on worker
    // threads with small stacks too.
    std::vector<unsigned char> buffer(DeflateChunk);

    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::bad_alloc();
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = size;
    stream.next_out = buffer.data();
    stream.avail_out = DeflateChunk;

    // Feeds the input without forcing output; zlib may hold much of it back until the finishing
    // loop.
    while (stream.avail_in != 0)
    {
        deflate(&stream, Z_NO_FLUSH);
        if (stream.avail_out == 0)
        {
            result.append(reinterpret_cast<const char*>(buffer.data()), DeflateChunk);
            stream.next_out = buffer.data();
            stream.avail_out = DeflateChunk;
        }
    }
    int status = Z_OK;
    // Z_OK from Z_FINISH means that more output room is needed, so the full chunk is saved and the
    // call repeated until Z_STREAM_END.
    while (status == Z_OK)
    {
        if (stream.avail_out == 0)
        {
            result.append(reinterpret_cast<const char*>(buffer.data()), DeflateChunk);
            stream.next_out = buffer.data();
            stream.avail_out = DeflateChunk;
        }
        status = deflate(&stream, Z_FINISH);
    }
    result.append(reinterpret_cast<const char*>(buffer.data()), DeflateChunk - stream.avail_out);
    deflateEnd(&stream);
    out.swap(result);
}

std::string EncodeBase64Url(const void* data, std::uint32_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    if (size == 0) return text;
    text.reserve((size + 2) / 3 * 4);
    std::uint32_t i = 0;
    // Three bytes make 24 bits, split into four 6-bit values: 77, 97, 110 become 19, 22, 5, 46.
    for (; i + 3 <= size; i += 3)
    {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        text += Base64UrlAlphabet[b0 >> 2];
        text += Base64UrlAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        text += Base64UrlAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        text += Base64UrlAlphabet[b2 & 63];
    }
    const std::uint32_t left = size - i;
    // The text is filled up to a multiple of four. A single byte 77 gives the values 19 and 16,
    // then two fill characters, at which the decoder stops because they have no value.
    if (left == 1)
    {
        const unsigned b0 = bytes[i];
        text += Base64UrlAlphabet[b0 >> 2];
        text += Base64UrlAlphabet[(b0 & 3) << 4];
        text += "**";
    }
    else if (left == 2)
    {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1];
        text += Base64UrlAlphabet[b0 >> 2];
        text += Base64UrlAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        text += Base64UrlAlphabet[(b1 & 15) << 2];
        text += Base64UrlFill;
    }
    return text;
}

// Both lengths are narrowed to 32 bits, so the text must be shorter than 4 GiB.
std::string EncodePayload(std::string_view text)
{
    std::string compressed;
    DeflateBytes(text.data(), static_cast<std::uint32_t>(text.size()), compressed);
    return EncodeBase64Url(compressed.data(), static_cast<std::uint32_t>(compressed.size()));
}

// Decoding ends at the first character outside the alphabet, without an error, and returns what
// was read so far.
std::string DecodeBase64Url(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::array<int, 4> group{};
    std::size_t n = 0;
    for (const char ch : text)
    {
        const int value = Base64UrlValue(static_cast<unsigned char>(ch));
        if (value < 0) break;
        group[n++] = value;
        if (n == 4)
        {
            bytes += static_cast<char>((group[0] << 2) | (group[1] >> 4));
            bytes += static_cast<char>(((group[1] << 4) | (group[2] >> 2)) & 0xFF);
            bytes += static_cast<char>(((group[2] << 6) | group[3]) & 0xFF);
            n = 0;
        }
    }
    // Two leftover characters hold one byte and three hold two: 19 and 16 give 76 | 1 = 77. A
    // single leftover has only 6 bits and is dropped.
    if (n >= 2) bytes += static_cast<char>((group[0] << 2) | (group[1] >> 4));
    if (n == 3) bytes += static_cast<char>(((group[1] << 4) | (group[2] >> 2)) & 0xFF);
    return bytes;
}

// Returns what could be unpacked even when the stream is cut or damaged, so callers that need all
// of it must look at complete. Bytes after the end of the stream are ignored.
std::vector<std::uint8_t> InflateBytes(const std::uint8_t* begin, const std::uint8_t* end, bool* complete,
                                       std::size_t limit)
{
    std::vector<std::uint8_t> result;
    if (complete) *complete = false;

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
    stream.next_in = const_cast<Bytef*>(begin);
    stream.avail_in = static_cast<uInt>(end - begin);

    std::vector<unsigned char> buffer(InflateChunk);
    int status = Z_OK;
    do
    {
        stream.next_out = buffer.data();
        stream.avail_out = InflateChunk;
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = InflateChunk - stream.avail_out;
        // The subtraction cannot wrap, as the result never grows past limit. An oversized chunk is
        // dropped whole: with a limit of 40000, 32768 bytes are kept and a second chunk of 10000
        // is refused, since only 7232 would fit.
        if (produced > limit - result.size())
        {
            status = Z_BUF_ERROR; // more than the caller accepts: incomplete
            break;
        }
        result.insert(result.end(), buffer.data(), buffer.data() + produced);
    } while (status == Z_OK);
    inflateEnd(&stream);

    // Cut input ends the loop with Z_BUF_ERROR and damaged input with Z_DATA_ERROR, so only a
    // stream read to its end counts as complete.
    if (complete) *complete = status == Z_STREAM_END;
    return result;
}

std::vector<std::uint8_t> InflateBytes(std::string_view bytes, bool* complete, std::size_t limit)
{
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return InflateBytes(begin, begin + bytes.size(), complete, limit);
}
