#include "Network/Dictionary.h"

#include <stdexcept>

std::vector<std::uint8_t> DecompressPayload(std::span<const std::uint8_t> /*bytes*/)
{
    throw std::runtime_error("DecompressPayload: no dictionary codec in this build");
}
