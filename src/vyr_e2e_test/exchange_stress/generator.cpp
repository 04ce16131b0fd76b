/*
 * A 64-bit state counter drives a generator that mixes each step through a 128-bit multiply, plus
 * unbiased bounded draws built on it.
 */
#include "vyr_e2e_test/exchange_stress/generator.hpp"

namespace vyr_e2e_test::exchange_stress {

// Advances the state by a fixed odd constant, multiplies it by a xored copy of itself at 128 bits,
// and folds the high half into the low half.
uint64_t StressRng::next() {
  state_ += 0x2D358DCCAA6C78A5ULL;
  const unsigned __int128 product =
      static_cast<unsigned __int128>(state_) * static_cast<unsigned __int128>(state_ ^ 0x8BB84B93962EACC9ULL);
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

uint64_t StressRng::below(uint64_t n) {
  // The high half of next() × n lies in [0, n). Draws whose low half is under (2^64 − n) mod n are
  // redrawn, so every result is equally likely.
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
  if (static_cast<uint64_t>(m) < n) {
    const uint64_t threshold = (0 - n) % n;
    while (static_cast<uint64_t>(m) < threshold) m = static_cast<unsigned __int128>(next()) * n;
  }
  return static_cast<uint64_t>(m >> 64);
}

uint32_t StressRng::below32(uint32_t n) {
  // The same method on 32-bit halves, using only the low 32 bits of each next() draw.
  uint64_t m = uint64_t{static_cast<uint32_t>(next())} * n;
  if (static_cast<uint32_t>(m) < n) {
    const uint32_t threshold = (0u - n) % n;
    while (static_cast<uint32_t>(m) < threshold) m = uint64_t{static_cast<uint32_t>(next())} * n;
  }
  return static_cast<uint32_t>(m >> 32);
}

}  // namespace vyr_e2e_test::exchange_stress
