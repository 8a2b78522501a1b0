// The payload codec: zlib at level 9, then URL-safe base64 with "*" as the fill
// character. Every compressed text exchanged with the web service and the run
// engine's result file use it; client, run engine and stand-ins share this one copy.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The URL- and file-name-safe alphabet of RFC 4648, section 5.
inline constexpr std::string_view Base64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr char Base64UrlFill = '*';

// Replaces `out` with a complete zlib stream (level 9, 15-bit window) of the input.
// Throws std::bad_alloc when zlib cannot set up its stream.
void DeflateBytes(const void* data, std::uint32_t size, std::string& out);

// URL-safe base64 with "*" fill; the empty input gives the empty text.
std::string EncodeBase64Url(const void* data, std::uint32_t size);

// DeflateBytes, then EncodeBase64Url.
std::string EncodePayload(std::string_view text);

// Decodes up to the first "*" or the first character outside the alphabet;
// whatever follows is ignored. A single leftover character decodes to nothing.
std::string DecodeBase64Url(std::string_view text);

// Inflates one zlib stream. Returns what could be decoded; bytes after the end
// of the stream are ignored. When `complete` is given it is set to true only when
// the stream ended properly (checksum included): corrupt or truncated input gives
// the decodable prefix and false. At most `limit` bytes come out: a stream that
// would give more (zlib expands up to about 1000:1) stops there, incomplete.
std::vector<std::uint8_t> InflateBytes(const std::uint8_t* begin, const std::uint8_t* end,
                                       bool* complete = nullptr, std::size_t limit = SIZE_MAX);
std::vector<std::uint8_t> InflateBytes(std::string_view bytes, bool* complete = nullptr,
                                       std::size_t limit = SIZE_MAX);
