// The three SSE2 kernels of the RAM throughput benchmark. Each works in steps of
// 128 bytes (count / 128 steps): reads with a non-temporal prefetch of the next
// step and eight aligned 16-byte loads, writes with eight non-temporal 16-byte
// stores of a fixed non-zero pattern (different in each register), copies with
// both. Nothing else runs in the loops.
//
// Addresses must be 16-byte aligned and counts positive multiples of 128. The
// loads are kept although their values are unused; the stores bypass the caches
// and are fenced before a kernel returns. Thread-safe on disjoint ranges.
#pragma once

#include <cstddef>
#include <cstdint>

void ReadKernel(const std::uint8_t* address, std::size_t count);
void WriteKernel(std::uint8_t* address, std::size_t count);
void CopyKernel(std::uint8_t* destination, const std::uint8_t* source, std::size_t count);
