/*
 * Packs and unpacks payloads with zstd and a dictionary file, and computes the HMAC tags that sign
 * datagrams. Both directions build their context and dictionary on first use and keep them until
 * UseDictionaryFile raises the generation; the next call then builds them anew. The HMAC functions
 * go through HmacInto, which keeps a context per digest in each thread, and they report failure by
 * false, an empty vector or null instead of throwing. The macro must be defined before zstd.h is
 * included, since it exposes the advanced declarations used here.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "Network/Dictionary.h"

#include "Core/Assets.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string>
#include <stdexcept>
#include <utility>
#include <zstd.h>

namespace
{
constexpr int CompressionLevel = 19;
std::string DictionaryPath = DictionaryFile;
// Counts the calls of UseDictionaryFile: a state built before the last one is built anew.
std::atomic<unsigned> DictionaryGeneration{0};

// `code` must be a zstd result for which ZSTD_isError is true; `operation` becomes the start of
// the message.
[[noreturn]] void ZstdFailure(const char* operation, std::size_t code)
{
    throw std::runtime_error(std::string(operation) + ": " + ZSTD_getErrorName(code));
}

struct CompressionState
{
    ZSTD_CCtx* context = nullptr;
    ZSTD_CDict* dictionary = nullptr;
    unsigned generation = 0;
    ~CompressionState() { Free(); }
    void Free()
    {
        // The exchange leaves null behind, so a later Free or the destructor has nothing left to
        // release; zstd accepts null here.
        ZSTD_freeCCtx(std::exchange(context, nullptr));
        ZSTD_freeCDict(std::exchange(dictionary, nullptr));
    }
};

// Gives the calling thread's own state, built on the first call and again after a dictionary
// change. Reading the file and digesting it at level 19 is costly, which is why the result is
// kept.
CompressionState& Compressor()
{
    thread_local CompressionState state;
    if (state.context && state.generation == DictionaryGeneration) return state;
    state.Free();
    const unsigned generation = DictionaryGeneration;
    const std::vector<std::uint8_t> bytes = ReadFile(DictionaryPath);
    ZSTD_CDict* dictionary = ZSTD_createCDict(bytes.data(), bytes.size(), CompressionLevel);
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (!dictionary || !context)
    {
        ZSTD_freeCDict(dictionary);
        ZSTD_freeCCtx(context);
        throw std::runtime_error("CompressPayload: cannot prepare the dictionary");
    }
    // Leaves out the checksum, the dictionary id and the magic number to make small frames
    // shorter. The frame therefore does not say which dictionary it needs: both sides must use the
    // same file, and the reader must expect the magicless format.
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, CompressionLevel},
                                           std::pair{ZSTD_c_checksumFlag, 0}, std::pair{ZSTD_c_dictIDFlag, 0},
                                           std::pair{ZSTD_c_format, static_cast<int>(ZSTD_f_zstd1_magicless)}})
    {
        const std::size_t r = ZSTD_CCtx_setParameter(context, parameter, value);
        if (ZSTD_isError(r)) ZstdFailure("CompressPayload", r);
    }
    // The context only refers to the dictionary and does not copy it, so the two are kept and
    // released together.
    const std::size_t r = ZSTD_CCtx_refCDict(context, dictionary);
    if (ZSTD_isError(r)) ZstdFailure("CompressPayload", r);
    // Filled in last: after a failure above, the state's context is still null and the next call
    // starts over.
    state.context = context;
    state.dictionary = dictionary;
    state.generation = generation;
    return state;
}

struct DecompressionState
{
    ZSTD_DCtx* context = nullptr;
    ZSTD_DDict* dictionary = nullptr;
    unsigned generation = 0;
};

DecompressionState& Decompressor()
{
    // Lives for the whole process.
    static DecompressionState state;
    if (state.context && state.generation == DictionaryGeneration) return state;
    ZSTD_freeDCtx(std::exchange(state.context, nullptr));
    ZSTD_freeDDict(std::exchange(state.dictionary, nullptr));
    const unsigned generation = DictionaryGeneration;
    const std::vector<std::uint8_t> bytes = ReadFile(DictionaryPath);
    ZSTD_DDict* dictionary = ZSTD_createDDict(bytes.data(), bytes.size());
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (!dictionary || !context)
    {
        ZSTD_freeDDict(dictionary);
        ZSTD_freeDCtx(context);
        throw std::runtime_error("DecompressPayload: cannot prepare the dictionary");
    }
    std::size_t r = ZSTD_DCtx_refDDict(context, dictionary);
    // Must agree with the format set in Compressor, or its frames would not be recognised.
    if (!ZSTD_isError(r)) r = ZSTD_DCtx_setParameter(context, ZSTD_d_format, ZSTD_f_zstd1_magicless);
    if (ZSTD_isError(r)) ZstdFailure("DecompressPayload", r);
    state.context = context;
    state.dictionary = dictionary;
    state.generation = generation;
    return state;
}
} // namespace

void UseDictionaryFile(std::string path)
{
    // The file is not read here but at the next compression or decompression, so a problem with it
    // shows up there.
    DictionaryPath = std::move(path);
    ++DictionaryGeneration;
}

std::vector<std::uint8_t> CompressPayload(std::span<const std::uint8_t> input)
{
    CompressionState& state = Compressor();
    // The bound is the largest size a frame of this input can take, so the output cannot run out
    // of room; the vector is cut to the real size afterwards.
    std::vector<std::uint8_t> output(ZSTD_compressBound(input.size()));
    const std::size_t written =
        ZSTD_compress2(state.context, output.data(), output.size(), input.data(), input.size());
    if (ZSTD_isError(written)) ZstdFailure("CompressPayload", written);
    output.resize(written);
    return output;
}

std::vector<std::uint8_t> DecompressPayload(std::span<const std::uint8_t> frame, std::size_t cap)
{
    DecompressionState& state = Decompressor();
    ZSTD_frameHeader header{};
    // Anything but 0 means a broken header or too few bytes to read one, and gives an empty result
    // instead of an exception. A valid frame of empty content also gives an empty vector.
    if (ZSTD_getFrameHeader_advanced(&header, frame.data(), frame.size(), ZSTD_f_zstd1_magicless) != 0) return {};
    // Tested before the cap because the marker for an unknown size is itself a huge number and
    // would be reported as an oversized frame.
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
        throw std::runtime_error("DecompressPayload: frame without a content size");
    // Checked before the allocation, so the size named in the header cannot ask for more than
    // `cap` bytes of memory.
    if (header.frameContentSize > cap)
        throw std::runtime_error("DecompressPayload: frame of " + std::to_string(header.frameContentSize) +
                                 " bytes above the cap of " + std::to_string(cap));
    std::vector<std::uint8_t> output(static_cast<std::size_t>(header.frameContentSize));
    const std::size_t size = ZSTD_decompressDCtx(state.context, output.data(), output.size(), frame.data(), frame.size());
    if (ZSTD_isError(size)) ZstdFailure("DecompressPayload", size);
    if (size != output.size()) throw std::runtime_error("DecompressPayload: frame shorter than its header says");
    return output;
}

namespace
{
// An HMAC context with its digest set, kept for the thread's later calls.
class HmacContext
{
public:
    explicit HmacContext(const char* digest)
    {
        // A copy, because the OpenSSL parameter takes a pointer to non-const characters; the
        // length 0 has it measure the string itself.
        std::string name = digest;
        const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                                         OSSL_PARAM_construct_end()};
        // m_mac is already fetched here, as member initialisers run before the constructor's body.
        // If any step fails, m_context stays or becomes null and Tag returns false.
        if (m_mac) m_context = EVP_MAC_CTX_new(m_mac);
        if (m_context && EVP_MAC_CTX_set_params(m_context, parameters) != 1)
        {
            EVP_MAC_CTX_free(m_context);
            m_context = nullptr;
        }
    }
    ~HmacContext()
    {
        EVP_MAC_CTX_free(m_context);
        EVP_MAC_free(m_mac);
    }
    // A copy would release the same OpenSSL objects twice.
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;

    // Writes the first out.size() bytes of the HMAC. An `out` longer than the digest fails: MD5
    // gives at most 16 bytes, SHA-256 at most 32. On failure `out` is left untouched.
    bool Tag(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<std::uint8_t> out)
    {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
        std::size_t length = 0;
        // Each init starts a new computation with this key; the null parameters keep the digest
        // chosen in the constructor.
        if (!m_context || EVP_MAC_init(m_context, key.data(), key.size(), nullptr) != 1 ||
            EVP_MAC_update(m_context, data.data(), data.size()) != 1 ||
            EVP_MAC_final(m_context, mac.data(), &length, mac.size()) != 1 || length < out.size())
            return false;
        std::copy_n(mac.begin(), out.size(), out.begin());
        return true;
    }

private:
    EVP_MAC* m_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* m_context = nullptr;
};
} // namespace

bool HmacInto(HmacDigest digest, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
              std::span<std::uint8_t> out)
{
    thread_local HmacContext md5("MD5");
    thread_local HmacContext sha256("SHA256");
    // An empty key would have the context keep the key of the thread's last call.
    if (!key.empty() && (digest == HmacDigest::Md5 ? md5 : sha256).Tag(key, data, out)) return true;
    // A caller that overlooks the false result finds zeros and not old bytes in `out`.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return false;
}

// A datagram's tag: the first bytes of its HMAC-MD5.
constexpr std::size_t TagBytes = 4;

// Returns the shortened tag of 4 bytes and not the full 16 of the digest; empty on failure, as
// with an empty key.
std::vector<std::uint8_t> HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> tag(TagBytes);
    if (!HmacInto(HmacDigest::Md5, key, data, tag)) tag.clear();
    return tag;
}

// Appends the tag and moves the bytes into the returned buffer: 100 bytes become 104. After
// success the caller's vector must not be relied on for its contents; on failure it is unchanged
// and the result is null.
std::shared_ptr<std::vector<std::uint8_t>> SignDatagram(std::span<const std::uint8_t> key,
                                                        std::vector<std::uint8_t>& datagram)
{
    std::array<std::uint8_t, TagBytes> tag{};
    // Computed before the tag is appended, so the tag covers the original bytes only and a
    // receiver must leave out the last 4 when checking.
    if (!HmacInto(HmacDigest::Md5, key, datagram, tag)) return nullptr;
    datagram.insert(datagram.end(), tag.begin(), tag.end());
    return std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
}
