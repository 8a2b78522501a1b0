// The three workloads of the CPU benchmark: a URL-safe Base64 codec and a small
// floating-point kernel. They are the measured work itself, so their source file
// is built without optimisation: every step runs as written, intermediate values
// pass through memory and the discarded maths calls are made. Pure functions,
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Position = 6-bit value; a short last group is filled with '*'.
inline constexpr std::string_view Base64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr char Base64Fill = '*';

std::string Base64Encode(const std::uint8_t* bytes, std::size_t count);
// Stops at the first '*' or character outside the alphabet.
std::vector<std::uint8_t> Base64Decode(const std::string& text);
bool IsBase64UrlChar(char c);

// The square root of 42.823062..., found the slow way; returns 6.543933...
float FloatKernel();
