// The three workloads of the CPU benchmark: a URL-safe Base64 codec and a small
// floating-point kernel. They are the measured work itself, so their source file
// is built without optimisation: every step runs as written, intermediate values
// pass through memory and the discarded maths calls are made. Pure functions,
// thread-safe.
#pragma once

#include "Core/PayloadCodec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The alphabet and fill character are the payload codec's (Base64UrlAlphabet,
// Base64UrlFill); the codec's own encoder is not used here because this one must
// stay unoptimised.
std::string Base64Encode(const std::uint8_t* bytes, std::size_t count);
// Stops at the first '*' or character outside the alphabet.
std::vector<std::uint8_t> Base64Decode(const std::string& text);
bool IsBase64UrlChar(char c);

// The square root of 42.823062..., found the slow way; returns 6.543933...
float FloatKernel();
