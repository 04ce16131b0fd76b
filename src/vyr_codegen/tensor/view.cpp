/*
 * Maps shapes and slices through an axis-factor view. output_shape derives the viewed shape.
 * map_slice first re-derives that shape to check the caller's pair, then turns an output box into
 * the matching input box. debug_fmt and hash_append cover the same four fields that the defaulted
 * equality compares.
 */
#include "vyr_codegen/tensor/view.hpp"

#include "vyr_support/checked.hpp"

namespace vyr_codegen::tensor::view {

using vyr_support::checked_add;
using vyr_support::checked_mul;

std::optional<TensorShape> AxisFactorView::output_shape(const TensorShape& shape) const {
  // Reversed swaps the roles, so the merge axis is the one divided. For example, heads4 on
  // {2,8,12} divides axis 2 to 3 and multiplies axis 0 to 8, giving {8,8,3}.
  const uint64_t divided = reversed ? merge_axis : split_axis;
  const uint64_t multiplied = reversed ? split_axis : merge_axis;
  if (factor == 0 || split_axis == merge_axis) return std::nullopt;
  if (divided >= shape.rank() || multiplied >= shape.rank()) return std::nullopt;
  // The divided extent must split evenly, or some elements would have no place in the output.
  if (shape.dims[divided] % factor != 0) return std::nullopt;
  std::optional<uint32_t> grown = checked_mul(shape.dims[multiplied], factor);
  if (!grown) return std::nullopt;
  TensorShape out = shape;
  out.dims[divided] /= factor;
  out.dims[multiplied] = *grown;
  return out;
}

std::optional<std::vector<AxisRange>> AxisFactorView::map_slice(const TensorShape& input, const TensorShape& output,
                                                                std::span<const AxisRange> ranges) const {
  std::optional<TensorShape> expected = output_shape(input);
  // Recomputing the shape ties the output to the input, so the extents read below from both sides
  // agree with the view.
  if (!expected || *expected != output || ranges.size() != output.rank()) return std::nullopt;
  for (size_t axis = 0; axis < ranges.size(); ++axis) {
    auto [start, end] = ranges[axis];
    if (!(start < end && end <= output.dims[axis])) return std::nullopt;
  }
  // Both directions read one index on the merge axis.
  const AxisRange merge = ranges[merge_axis];
  // Without reversal, merge indexes 4 and 5 would read split ranges {1,3} and {4,6}, which are not
  // contiguous and so do not form one box; that is why only a single merge index is accepted.
  if (merge.second - merge.first != 1) return std::nullopt;
  const AxisRange split = ranges[split_axis];

  std::vector<AxisRange> result(ranges.begin(), ranges.end());
  if (!reversed) {
    // Output merge index y reads chunk y mod f of input merge index y / f.
    const uint32_t out = output.dims[split_axis];
    const uint32_t q = merge.first / factor;
    // For example, with y = 5, factor 4 and out 3: q = 1, r = 1 and shift 3, so split {1,3}
    // becomes {4,6} on input merge index 1.
    const uint32_t r = merge.first % factor;
    std::optional<uint32_t> shift = checked_mul(r, out);
    if (!shift) return std::nullopt;
    std::optional<uint32_t> start = checked_add(split.first, *shift);
    std::optional<uint32_t> end = checked_add(split.second, *shift);
    if (!start || !end) return std::nullopt;
    result[merge_axis] = {q, q + 1};
    result[split_axis] = {*start, *end};
  } else {
    // The output split axis is f chunks of c input elements; the range must
    // stay inside one chunk q, which becomes input merge index m x f + q.
    const uint32_t c = input.dims[split_axis];
    const uint32_t q = split.first / c;
    // The last index (end minus 1) must fall in the same chunk as the first. With c = 3, the range
    // {2,4} spans chunks 0 and 1 and is refused.
    if ((split.second - 1) / c != q) return std::nullopt;
    std::optional<uint32_t> scaled = checked_mul(merge.first, factor);
    std::optional<uint32_t> index = scaled ? checked_add(*scaled, q) : std::nullopt;
    std::optional<uint32_t> index_end = index ? checked_add(*index, uint32_t{1}) : std::nullopt;
    if (!index_end) return std::nullopt;
    // For example, with merge index 1, split {3,6}, c = 3 and factor 4: q = 1, the input merge
    // index is 1 x 4 + 1 = 5, and the split range becomes {0,3}.
    result[split_axis] = {split.first % c, (split.second - 1) % c + 1};
    result[merge_axis] = {*index, *index_end};
  }
  return result;
}

void AxisFactorView::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("AxisFactorView")
      .field("split_axis", split_axis)
      .field("merge_axis", merge_axis)
      .field("factor", factor)
      .field("reversed", reversed)
      .finish();
}

void AxisFactorView::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, split_axis);
  vyr_support::hash_append(h, merge_axis);
  vyr_support::hash_append(h, factor);
  // The flag is hashed as one byte after the three numbers, in the same field order that debug_fmt
  // prints.
  vyr_support::hash_append(h, uint8_t{reversed});
}

}  // namespace vyr_codegen::tensor::view
