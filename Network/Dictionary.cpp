#define ZSTD_STATIC_LINKING_ONLY
#include "Network/Dictionary.h"

#include "Core/Assets.h"

#include <atomic>
#include <climits>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>
#include <utility>
#include <zstd.h>

namespace
{
constexpr int CompressionLevel = 19;
std::string DictionaryPath = DictionaryFile;
// Counts the calls of UseDictionaryFile: a state built before the last one is built anew.
std::atomic<unsigned> DictionaryGeneration{0};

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
        ZSTD_freeCCtx(std::exchange(context, nullptr));
        ZSTD_freeCDict(std::exchange(dictionary, nullptr));
    }
};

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
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, CompressionLevel},
                                           std::pair{ZSTD_c_checksumFlag, 0}, std::pair{ZSTD_c_dictIDFlag, 0},
                                           std::pair{ZSTD_c_format, static_cast<int>(ZSTD_f_zstd1_magicless)}})
    {
        const std::size_t r = ZSTD_CCtx_setParameter(context, parameter, value);
        if (ZSTD_isError(r)) ZstdFailure("CompressPayload", r);
    }
    const std::size_t r = ZSTD_CCtx_refCDict(context, dictionary);
    if (ZSTD_isError(r)) ZstdFailure("CompressPayload", r);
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
    DictionaryPath = std::move(path);
    ++DictionaryGeneration;
}

std::vector<std::uint8_t> CompressPayload(std::span<const std::uint8_t> input)
{
    CompressionState& state = Compressor();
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
    if (ZSTD_getFrameHeader_advanced(&header, frame.data(), frame.size(), ZSTD_f_zstd1_magicless) != 0) return {};
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
        throw std::runtime_error("DecompressPayload: frame without a content size");
    if (header.frameContentSize > cap)
        throw std::runtime_error("DecompressPayload: frame of " + std::to_string(header.frameContentSize) +
                                 " bytes above the cap of " + std::to_string(cap));
    std::vector<std::uint8_t> output(static_cast<std::size_t>(header.frameContentSize));
    const std::size_t size = ZSTD_decompressDCtx(state.context, output.data(), output.size(), frame.data(), frame.size());
    if (ZSTD_isError(size)) ZstdFailure("DecompressPayload", size);
    if (size != output.size()) throw std::runtime_error("DecompressPayload: frame shorter than its header says");
    return output;
}

std::vector<std::uint8_t> HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (key.size() > INT_MAX ||
        !HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), digest, &length) ||
        length < 4)
        return std::vector<std::uint8_t>(4, 0);
    return {digest, digest + 4};
}

std::shared_ptr<std::vector<std::uint8_t>> SignDatagram(std::span<const std::uint8_t> key,
                                                        std::vector<std::uint8_t>& datagram)
{
    const std::vector<std::uint8_t> tag = HmacMd5(key, datagram);
    datagram.insert(datagram.end(), tag.begin(), tag.end());
    return std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
}
