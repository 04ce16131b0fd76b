// The graph's one reshaping view: a factor of one axis moves into another
// without moving data in the row-major order of the chunks involved, e.g.
// a channel axis split into attention heads stacked on the batch axis.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/tensor.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::tensor::view {

// Half-open range [first, second) of indexes on one axis.
using AxisRange = std::pair<uint32_t, uint32_t>;

// Not reversed: the extent of `split_axis` is divided by `factor` and that of
// `merge_axis` multiplied by it; output (y on the merge axis, j on the split
// axis) is input (y / factor, (y mod factor) x out + j), out being the output
// split extent. Reversed: the inverse view with the same fields.
struct AxisFactorView {
  uint64_t split_axis = 0;
  uint64_t merge_axis = 0;
  uint32_t factor = 0;
  bool reversed = false;

  // Nothing when the factor is 0, the axes are equal or not below the rank,
  // the factor does not divide the divided axis, or the multiplied axis
  // overflows 32 bits.
  std::optional<TensorShape> output_shape(const TensorShape& shape) const;

  // The input box that holds exactly the elements of the output box `ranges`
  // (one nonempty in-range range per output axis), or nothing when that set is
  // not a box or the arguments do not fit the view.
  std::optional<std::vector<AxisRange>> map_slice(const TensorShape& input, const TensorShape& output,
                                                  std::span<const AxisRange> ranges) const;

  bool operator==(const AxisFactorView&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
  void hash_append(vyr_support::SipHasher13& h) const;
};

}  // namespace vyr_codegen::tensor::view
