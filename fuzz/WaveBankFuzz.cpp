// Wave-bank files: bytes in, entries or a clear error out; every entry read back
// must encode to a bank that parses to the same entries.
#include "Platform/WaveBankFile.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const auto entries = QRX::ParseWaveBank({data, size});
        const auto again = QRX::ParseWaveBank(QRX::EncodeWaveBank(entries));
        if (again.size() != entries.size()) __builtin_trap();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (again[i].samples != entries[i].samples) __builtin_trap();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
