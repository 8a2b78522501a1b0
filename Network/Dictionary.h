// The dictionary codec of game-server payloads and recorded flights, and the tag
// of game-server datagrams.
//
//     std::vector<std::uint8_t> frame = CompressPayload(bytes);
//     std::vector<std::uint8_t> back = DecompressPayload(frame);          // at most 1 MiB
//     std::vector<std::uint8_t> file = DecompressPayload(data, 64 << 20); // a recording
//     auto signed = SignDatagram(key, datagram);        // datagram + 4-byte HMAC-MD5 tag;
//                                                       // null when it cannot be made
//
// Frames are zstd level 19 against the shared dictionary "Media/QRX/QRXD1.dat"
// (relative to the program's folder), without magic number, checksum or
// dictionary id; the header carries the content size. Every peer must use the same
// dictionary file.
//
// Compression keeps its state per thread; decompression keeps one state for the
// process and must be called from one thread (the main thread). Both are built on
// first use from the dictionary file, whose read error (std::runtime_error) leaves
// the call and is tried again by the next one.
//
// Errors: a frame whose header cannot be read gives an empty result; a header
// without a content size, a size above the caller's cap, or any zstd error throws
// std::runtime_error naming the problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

inline constexpr std::size_t DatagramPayloadCap = 1u << 20;
inline constexpr const char* DictionaryFile = "Media/QRX/QRXD1.dat";

// The file the codec reads its dictionary from; for tests and tools. The next codec
// call of each state reads it (again), so a call from the thread that uses the codec
// changes the dictionary for later calls.
void UseDictionaryFile(std::string path);

std::vector<std::uint8_t> CompressPayload(std::span<const std::uint8_t> input);
std::vector<std::uint8_t> DecompressPayload(std::span<const std::uint8_t> frame,
                                            std::size_t cap = DatagramPayloadCap);

// The first out.size() bytes of HMAC(key, data) with `digest`, through an HMAC context
// each thread keeps per digest, its digest looked up once (OpenSSL's one-shot HMAC()
// looks it up at every call, more than the rest of a short datagram's tag costs).
// False, with `out` zeroed, when the tag cannot be made: an empty key (OpenSSL would
// take the thread's last key for it), out longer than the digest, or OpenSSL fails
// (a digest the loaded providers do not offer, for one). A tag that could not be made
// is no tag: the result must be looked at.
enum class HmacDigest
{
    Md5,
    Sha256,
};
[[nodiscard]] bool HmacInto(HmacDigest digest, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                            std::span<std::uint8_t> out);
// The first 4 bytes of HMAC-MD5(key, data); empty when the tag cannot be made.
std::vector<std::uint8_t> HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Appends the tag of `datagram` and moves it into a shared vector for sending and
// resending. Null, with `datagram` left as it was, when the tag cannot be made: the
// datagram must not go.
std::shared_ptr<std::vector<std::uint8_t>> SignDatagram(std::span<const std::uint8_t> key,
                                                        std::vector<std::uint8_t>& datagram);
