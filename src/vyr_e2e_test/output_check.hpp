// The comparison of one inference's "output.0" binding with its reference
// values. The output of a whole board holds over a hundred million elements,
// so the shards are compared side by side on the pool, each element is read
// straight from the host output, and the reference may be a function of the
// element index instead of a list as large as the output; the answer is the
// one a walk of the shards in order would give, whatever the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vyr_codegen/package.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

using vyr_codegen::package::DiagnosticTensor;
using vyr_support::AnyError;

// Every element within |reference| x rtol + atol of its reference.
struct Tolerance {
  float atol = 0.0f;
  float rtol = 0.0f;
};
// Embeddings along the last axis: every element finite and the smallest
// cosine similarity to the reference above `minimum`.
struct Cosine {
  double minimum = 0.0;
};
using OutputCheck = std::variant<Tolerance, Cosine>;

// The larger of the two; a NaN never replaces the maximum.
inline float raise_maximum(float maximum, float value) { return value > maximum ? value : maximum; }

// The name of the graph output's binding.
inline constexpr std::string_view logical_output_binding = "output.0";

// The reference value of each logical element: a list, or a function that
// computes them. The check asks a function for a run of elements at a time
// (the elements first, first + step, ...), never for one element alone.
class ReferenceValues {
 public:
  // out[i] = the value of element first + i x step.
  using Fill = std::function<void(uint64_t first, uint64_t step, std::span<float> out)>;

  ReferenceValues() = default;
  // A view of `values`, which must outlive it and its copies. A list made
  // in the call is refused: it would be gone before the check reads it.
  explicit ReferenceValues(std::span<const float> values) : count_(values.size()), values_(values) {}
  explicit ReferenceValues(const std::vector<float>& values) : ReferenceValues(std::span<const float>(values)) {}
  ReferenceValues(const std::vector<float>&&) = delete;
  ReferenceValues(uint64_t count, Fill fill) : count_(count), fill_(std::move(fill)) {}

  uint64_t size() const { return count_; }
  void fill(uint64_t first, uint64_t step, std::span<float> out) const;
  // Every value in element order: the list itself, or the function's
  // values written into `storage`.
  std::span<const float> list(std::vector<float>& storage) const;

 private:
  uint64_t count_ = 0;
  std::span<const float> values_;
  Fill fill_;
};

// Compares the "output.0" binding of one inference's output bytes with the
// reference values; returns the largest absolute error. Under `Cosine` it
// prints "referenceMinimumCosineSimilarity={:.9}" before deciding. It logs
// "progress" (task "output shards") while it runs.
std::expected<float, AnyError> verify_logical_output(const vyr_package::Application& application,
                                                     const DiagnosticTensor& metadata, std::span<const uint8_t> output,
                                                     const ReferenceValues& reference, const OutputCheck& check);

}  // namespace vyr_e2e_test
