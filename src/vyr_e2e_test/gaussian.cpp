/*
 * Draws standard-normal samples with a 256-layer Ziggurat. The layer edges are built once into a
 * function-local static. Each call seeds a fresh SplitMix64 with seed XOR index, so no state
 * outlives a call. In sample, most 64-bit draws return at once, and the rest go to the tail or to
 * a wedge test that uses further draws.
 */
#include "vyr_e2e_test/gaussian.hpp"

#include <bit>
#include <cmath>

namespace vyr_e2e_test {
namespace {

constexpr double tail_start = 3.654152885361009;    // R: where the tail begins
constexpr double layer_area = 0.00492867323399;     // V: the area of each layer

ZigguratTables build_tables() {
  ZigguratTables t{};
  // x[0] widens the base strip so its rectangle also has area V. Each later edge solves f(x[k+1])
  // = f(x[k]) + V/x[k], so every layer has area V; for example, x[1] = R yields x[2] ≈ 3.4493.
  t.x[0] = layer_area / std::exp(-tail_start * tail_start / 2.0);
  t.x[1] = tail_start;
  for (int k = 1; k <= 254; ++k) {
    t.x[k + 1] = std::sqrt(-2.0 * std::log(std::exp(-t.x[k] * t.x[k] / 2.0) + layer_area / t.x[k]));
  }
  t.x[256] = 0.0;
  for (int k = 0; k <= 256; ++k) t.f[k] = std::exp(-t.x[k] * t.x[k] / 2.0);
  return t;
}

// SplitMix64: every draw advances the state by the golden-ratio increment.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t state) : state_(state) {}
  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// A double in (0, 1) from the top 52 bits of a draw: [1, 2) minus (1 - 2^-53).
double open_unit(uint64_t w) {
  return std::bit_cast<double>((w >> 12) | 0x3FF0000000000000ULL) - (1.0 - 0x1p-53);
}

double sample(SplitMix64& rng, const ZigguratTables& t) {
  for (;;) {
    const uint64_t b = rng.next();
    // The layer comes from the low 8 bits and the position from the top 52, which are disjoint
    // bits of the same draw.
    const size_t i = b & 0xFF;
    // [2, 4) minus 3: a signed uniform in [-1, 1).
    const double u = std::bit_cast<double>((b >> 12) | 0x4000000000000000ULL) - 3.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      double xa = 0.0;
      double yc = 0.0;
      do {
        const uint64_t a = rng.next();
        const uint64_t c = rng.next();
        // Tail method: xa is negative, and the result lies beyond R by |xa|, with the sign of u.
        xa = std::log(open_unit(a)) / tail_start;
        yc = std::log(open_unit(c));
      } while (xa * xa > -2.0 * yc);
      return u < 0.0 ? xa - tail_start : tail_start - xa;
    }
    const double q = static_cast<double>(rng.next() >> 11) * 0x1p-53;
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * q < std::exp(-x * x / 2.0)) return x;
  }
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

float gaussian(uint64_t seed, uint64_t index) {
  SplitMix64 rng(seed ^ index);
  return static_cast<float>(sample(rng, ziggurat_tables()));
}

}  // namespace vyr_e2e_test
