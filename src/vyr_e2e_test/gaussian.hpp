// The seeded standard-normal sampler behind every Gaussian test input. A
// sample is a pure function of (seed, index), so a tensor's elements can be
// drawn independently, in any order and on any thread, and a run reproduces
// bit for bit.
#pragma once

#include <array>
#include <cstdint>

namespace vyr_e2e_test {

// One standard-normal sample: SplitMix64 feeding the 256-layer Ziggurat of
// Marsaglia and Tsang, in f64 until the final rounding to f32.
float gaussian(uint64_t seed, uint64_t index);

// The Ziggurat's layer edges X and the density at them F (257 entries each).
struct ZigguratTables {
  std::array<double, 257> x;
  std::array<double, 257> f;
};
const ZigguratTables& ziggurat_tables();

}  // namespace vyr_e2e_test
