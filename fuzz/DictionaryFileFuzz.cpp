// The codec's dictionary file ("Media/QRX/QRXD1.dat", an installed data file): any
// content gives a codec whose frames decompress back to what was compressed, or a
// std::runtime_error from the codec call; a frame made with another dictionary
// decompresses to something of its stated size or fails the same way. The content is
// written to a file of this process's own (in /dev/shm) that the codec is pointed at
// for each input.
#include "FuzzScratch.h"
#include "Network/Dictionary.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

const fs::path& DictionaryFileOfThisProcess()
{
    static const FuzzScratch scratch("dictionary");
    static const fs::path file = scratch.Path() / "QRXD1.dat";
    return file;
}

// A frame of 300 bytes made with a dictionary of its own (raw content, zstd's magic-
// less format as the codec writes it).
std::vector<std::uint8_t> ForeignFrame()
{
    std::vector<std::uint8_t> dictionary(2048);
    for (std::size_t i = 0; i < dictionary.size(); ++i)
        dictionary[i] = static_cast<std::uint8_t>(i * 7 + (i >> 3));
    const fs::path path = DictionaryFileOfThisProcess();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(dictionary.data()), 2048);
    UseDictionaryFile(path.string());
    return CompressPayload(std::vector<std::uint8_t>(dictionary.begin() + 100, dictionary.begin() + 400));
}

// What a login answer's payload looks like: small numbers and names.
const std::vector<std::uint8_t> Sample = {2, 1, 5, 'A', 'l', 'i', 'c', 'e', 0, 0, 3, 3, 'B', 'o', 'b', 0, 0, 1,
                                          2, 1, 5, 'A', 'l', 'i', 'c', 'e', 0, 0, 4, 3, 'E', 'v', 'e', 0, 0, 2};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<std::uint8_t> foreign = ForeignFrame();
    const fs::path& path = DictionaryFileOfThisProcess();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    UseDictionaryFile(path.string());
    try
    {
        if (DecompressPayload(CompressPayload(Sample)) != Sample) __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    try
    {
        if (DecompressPayload(foreign).size() != 300) __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
