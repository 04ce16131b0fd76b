// Deterministic filler bytes for the benchmarks' synthetic inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyr_bench {

// `size` pseudo-random bytes of a xorshift stream seeded by `seed`.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace vyr_bench
