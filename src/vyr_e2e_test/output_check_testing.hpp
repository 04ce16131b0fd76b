// What the output check's tests share: counting values, the reference as a
// function instead of a list, the check's result as one line, and a run of
// the check on a given number of threads.
#pragma once

#include <fmt/format.h>
#include <tbb/global_control.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vyr_e2e_test/output_check.hpp"

namespace vyr_e2e_test::testing {

// 1, 2, ..., n: element e holds e + 1.
inline std::vector<float> counting_values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

// The reference as a function of the element index, like the GEMM smoke's.
inline ReferenceValues computed_reference(const std::vector<float>& values) {
  return ReferenceValues(values.size(), [&values](uint64_t first, uint64_t step, std::span<float> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = values.at(first + i * step);
  });
}

// "maximum {}", or the error's message.
inline std::string check_outcome(const std::expected<float, AnyError>& r) {
  return r ? "maximum " + fmt::format("{}", *r) : r.error().message();
}

// `check()` with the pool held to `threads` threads.
template <class Check>
auto on_threads(size_t threads, const Check& check) {
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  return check();
}

}  // namespace vyr_e2e_test::testing
