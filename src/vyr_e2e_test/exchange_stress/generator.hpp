// The stress random generator: a fixed 64-bit mixing generator, so that a
// seed reproduces the same stress application on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vyr_e2e_test::exchange_stress {

class StressRng {
 public:
  explicit StressRng(uint64_t seed) : state_(seed) {}

  uint64_t next();
  bool coin() { return next() % 2 == 0; }
  // Unbiased draw in [0, n) (n > 0) from one 64-bit output per try.
  uint64_t below(uint64_t n);
  // Unbiased draw in [0, n) (n > 0) from the low 32 bits of one output per try.
  uint32_t below32(uint32_t n);

  template <class T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = 1; i < items.size(); ++i) std::swap(items[i], items[below(i + 1)]);
  }

 private:
  uint64_t state_;
};

}  // namespace vyr_e2e_test::exchange_stress
