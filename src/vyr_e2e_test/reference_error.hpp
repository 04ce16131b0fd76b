// The error of comparing device outputs with the host reference.
#pragma once

#include <cstdint>
#include <expected>
#include <tuple>
#include <vector>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// (element index, reference value, device value, absolute difference)
using Mismatch = std::tuple<uint64_t, float, float, float>;

// One error type covers every reference-check failure. The kind decides which payload fields are
// read, and the private constructor leaves the factories as the only way to create one.
class ReferenceError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    NoOutputMetadata,
    NoHostOutput,
    ChangedOutput,  // inference number
    InitialOutputTruncated,
    OutputTruncated,
    OutputExceedsHost,
    InconsistentMetadata,
    MissingElement,  // element
    NumericalMismatch,
    NoFeatureDimension,
    InvalidEmbedding,
    NonFiniteEmbedding,  // embedding
    ZeroNorm,            // embedding
    CosineTooLow,
  };

  // Every payload field stays at zero or empty, so a numbered kind built this way reports number
  // 0.
  static ReferenceError plain(Kind kind) { return ReferenceError(kind); }
  // ChangedOutput, MissingElement, NonFiniteEmbedding and ZeroNorm.
  static ReferenceError numbered(Kind kind, uint64_t number) {
    ReferenceError e(kind);
    e.number_ = number;
    return e;
  }
  // number_ is reused for the mismatch count, and `first` is kept as the list returned by
  // first_mismatches().
  static ReferenceError numerical_mismatch(uint64_t mismatches, uint64_t visited, float maximum,
                                           std::vector<Mismatch> first) {
    ReferenceError e(Kind::NumericalMismatch);
    e.number_ = mismatches;
    e.visited_ = visited;
    e.maximum_ = maximum;
    e.first_ = std::move(first);
    return e;
  }
  static ReferenceError cosine_too_low(double smallest, double minimum) {
    ReferenceError e(Kind::CosineTooLow);
    e.smallest_ = smallest;
    e.minimum_ = minimum;
    return e;
  }

  Kind kind() const { return kind_; }
  uint64_t number() const { return number_; }
  const std::vector<Mismatch>& first_mismatches() const { return first_; }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  // Defaulted equality compares the kind and every payload field, including the whole mismatch
  // list. A NaN in maximum_, smallest_ or minimum_ makes an error unequal to itself.
  bool operator==(const ReferenceError&) const = default;

 private:
  explicit ReferenceError(Kind kind) : kind_(kind) {}
  Kind kind_;
  // These zero defaults are what payload fields a kind never sets read as.
  uint64_t number_ = 0;
  uint64_t visited_ = 0;
  float maximum_ = 0.0f;
  std::vector<Mismatch> first_;
  double smallest_ = 0.0;
  double minimum_ = 0.0;
};

// `e` as the error value of a failed check.
inline std::unexpected<vyr_support::AnyError> reference_failure(ReferenceError e) {
  return std::unexpected(vyr_support::AnyError(std::move(e)));
}

}  // namespace vyr_e2e_test
