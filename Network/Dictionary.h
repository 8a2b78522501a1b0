// Decompression with the dictionary shared with the web service and the game server
// ("Media/QRX/QRXD1.dat"): recorded flights and web replies are zstd frames without
// magic number, compressed against that dictionary.
//
//     std::vector<std::uint8_t> raw = DecompressPayload(ReadFile(path));
//
// The dictionary codec is not built yet: DecompressPayload throws std::runtime_error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

std::vector<std::uint8_t> DecompressPayload(std::span<const std::uint8_t> bytes);
