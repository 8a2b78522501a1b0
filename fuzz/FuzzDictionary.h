// The dictionary codec for fuzz targets run from anywhere: the build's dictionary
// when the working folder has it, otherwise a small fixed one written to a
// temporary file, loaded once and removed at once (the codec keeps its states).
#pragma once

#include "Network/Dictionary.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

inline void PrepareFuzzDictionary()
{
    static const bool ready = []
    {
        if (std::filesystem::exists(DictionaryFile)) return true;
        const std::string path = "/tmp/qrx-fuzz-dictionary-" + std::to_string(getpid()) + ".dat";
        std::vector<unsigned char> bytes(4096);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>((i * 131 + (i >> 5)) & 0xFF);
        if (std::FILE* f = std::fopen(path.c_str(), "wb"))
        {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        UseDictionaryFile(path);
        DecompressPayload(CompressPayload(std::vector<std::uint8_t>{1, 2, 3}));
        std::remove(path.c_str());
        return true;
    }();
    (void)ready;
}
