/*
 * Turns kernel binding values into debug text and KernelError alternatives into messages, and
 * derives the scalar arguments that kernel calls carry. Errors are handled by two visitor structs
 * dispatched through std::visit: one builds a message, the other writes a debug form.
 * fp8_arguments checks an F16-to-F8F143 Gelu, BiasGelu or LayerNorm operation and packs rows,
 * width, scale and a layout flag into four words. f16_row_width checks an F16 operation and
 * returns its last-axis logical width. Both report most shape or format disagreements as a
 * requirement mismatch.
 */
#include "vyr_codegen/kernel/binding.hpp"

#include <limits>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::kernel::binding {

using tensor::layout::AmpOrder;

void PaddingRequirement::debug_fmt(vyr_support::DebugWriter& w) const {
  // Prints Regions or Operands by their fields; any other held alternative prints as None.
  if (const auto* r = std::get_if<Regions>(&value)) {
    w.tuple("Regions").field(r->regions).finish();
  } else if (const auto* o = std::get_if<Operands>(&value)) {
    w.record("Operands").field("left", o->left).field("right", o->right).finish();
  } else {
    w.write("None");
  }
}

void MemoryOperand::debug_fmt(vyr_support::DebugWriter& w) const {
  // Every kind other than Output prints as Input.
  w.tuple(kind == Kind::Output ? "Output" : "Input").field(index).finish();
}

void KernelRequirements::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("KernelRequirements")
      .field("inputs", inputs)
      .field("outputs", outputs)
      .field("operand_groups", operand_groups)
      .finish();
}

namespace {

// Has one overload per KernelError alternative, because std::visit does not compile unless every
// alternative has a match. A new alternative therefore needs an overload here and in ErrorDebug.
struct ErrorMessage {
  std::string operator()(const KernelError::RequirementMismatch&) const {
    return "kernel requirements do not match the tile-kernel family";
  }
  std::string operator()(const KernelError::Fp8Scale& e) const {
    return fmt::format("FP8 hardware scale {} is outside -32..=31", e.scale);
  }
  std::string operator()(const KernelError::PointerArity& e) const {
    return fmt::format("kernel run has {} pointer operands, ABI requires {}", e.actual, e.expected);
  }
  std::string operator()(const KernelError::Unavailable& e) const {
    return fmt::format("kernel {} has no device implementation", vyr_support::dbg(e.kind));
  }
  std::string operator()(const KernelError::MissingRearrangement& e) const {
    return fmt::format("missing rearrangement kernel for {}: {} -> {}", vyr_support::dbg(e.precision),
                       vyr_support::dbg(e.from), vyr_support::dbg(e.to));
  }
  std::string operator()(const KernelError::MissingGemmRows&) const {
    return "GEMM output view does not have a matrix row axis";
  }
  std::string operator()(const KernelError::ElementCountOverflow&) const { return "kernel element count overflowed"; }
  std::string operator()(const KernelError::UnsupportedElementCount& e) const {
    return fmt::format("kernel {} requires an element count divisible by {}, got {}", e.symbol, e.divisor, e.count);
  }
  // Storage and Address errors pass through the wrapped error's own message.
  std::string operator()(const KernelError::Storage& e) const { return e.error.message(); }
  std::string operator()(const KernelError::Address& e) const { return e.error.message(); }
  std::string operator()(const KernelError::FragmentedView& e) const {
    return fmt::format("kernel operand view of shard {} has {} physical byte spans", e.shard, e.spans);
  }
};

// Holds the writer by reference, so the writer must outlive the visit.
struct ErrorDebug {
  vyr_support::DebugWriter& w;
  void operator()(const KernelError::RequirementMismatch&) const { w.write("RequirementMismatch"); }
  void operator()(const KernelError::Fp8Scale& e) const { w.tuple("Fp8Scale").field(e.scale).finish(); }
  void operator()(const KernelError::PointerArity& e) const {
    w.record("PointerArity").field("expected", e.expected).field("actual", e.actual).finish();
  }
  void operator()(const KernelError::Unavailable& e) const { w.tuple("Unavailable").field(e.kind).finish(); }
  void operator()(const KernelError::MissingRearrangement& e) const {
    w.record("MissingRearrangement").field("precision", e.precision).field("from", e.from).field("to", e.to).finish();
  }
  void operator()(const KernelError::MissingGemmRows&) const { w.write("MissingGemmRows"); }
  void operator()(const KernelError::ElementCountOverflow&) const { w.write("ElementCountOverflow"); }
  void operator()(const KernelError::UnsupportedElementCount& e) const {
    w.record("UnsupportedElementCount")
        .field("symbol", e.symbol)
        .field("count", e.count)
        .field("divisor", e.divisor)
        .finish();
  }
  void operator()(const KernelError::Storage& e) const { w.tuple("Storage").field(e.error).finish(); }
  void operator()(const KernelError::Address& e) const { w.tuple("Address").field(e.error).finish(); }
  void operator()(const KernelError::FragmentedView& e) const {
    w.record("FragmentedView").field("shard", e.shard).field("spans", e.spans).finish();
  }
};

std::unexpected<KernelError> mismatch() { return std::unexpected(KernelError::requirement_mismatch()); }

// Same axis, start, logical and physical end.
bool same_extent(const ShardExtent& a, const ShardExtent& b) { return a == b; }

}  // namespace

std::string KernelError::message() const { return std::visit(ErrorMessage{}, value_); }

void KernelError::debug_fmt(vyr_support::DebugWriter& w) const { std::visit(ErrorDebug{w}, value_); }

void KernelCall::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("KernelCall")
      .field("symbol", symbol)
      .field("scalars", scalars)
      .field("padding", padding)
      .field("cycles", cycles)
      .finish();
}

// The scalars are whole groups of six words and the leftover count, and the cycle cost is 264 plus
// 6 per started group. For example, 14 words gives scalars {2, 2} and 264 + 6 * 3 = 282 cycles.
// The multiply is done in 64 bits.
KernelCall KernelCall::copy_u64(uint32_t words) {
  return make("copy_u64", {words / 6, words % 6}, 264 + 6 * uint64_t{vyr_support::div_ceil(words, 6u)});
}

// Returns nullopt, not an error, when the output is not F8F143 or the kind is not one of the three
// listed. Once the kind qualifies, any shape or format disagreement is an error.
KernelResult<std::optional<std::array<uint32_t, 4>>> fp8_arguments(const MidOperationKind& kind,
                                                                   std::span<const TensorStorage> inputs,
                                                                   const TensorStorage& output) {
  const Precision out_precision = output.format.precision;
  if (out_precision.kind != Precision::Kind::F8F143) return std::nullopt;
  const int8_t scale = out_precision.scale_exponent;
  if (!kind.is<MidOperationKind::Gelu>() && !kind.is<MidOperationKind::BiasGelu>() &&
      !kind.is<MidOperationKind::LayerNorm>()) {
    return std::nullopt;
  }
  if (inputs.empty()) return mismatch();
  const TensorStorage& x = inputs.front();
  if (x.extents.empty() || output.extents.empty()) return mismatch();

  const ShardExtent& x_last = x.extents.back();
  // Rejects an empty or inverted last extent before subtracting, so width cannot wrap.
  if (x_last.physical_end <= x_last.start) return mismatch();
  const uint32_t width = x_last.physical_end - x_last.start;
  // The input's last axis must be a multiple of 4 and have no padding, meaning its logical and
  // physical ends are equal.
  if (width % 4 != 0 || x_last.logical_end != x_last.physical_end) return mismatch();

  const ElementOrder& order = output.format.layout.order;
  const bool amp_left = order.amp() == AmpOrder::Left;
  if (!order.is_row_major() && !amp_left) return mismatch();

  if (x.extents.size() != output.extents.size()) return mismatch();
  const ShardExtent& o_last = output.extents.back();
  // With amp-left order, the output row is padded up to a multiple of 32, so a width of 40 expects
  // 64. A row-major output must match the width exactly.
  const uint64_t expected_width = amp_left ? (uint64_t{width} + 31) / 32 * 32 : width;
  // The span is taken in 64 bits. The explicit ordering check rejects an inverted output extent
  // whose wrapped difference might otherwise match.
  if (uint64_t{o_last.physical_end} - o_last.start != expected_width || o_last.physical_end < o_last.start) {
    return mismatch();
  }
  // Every axis except the last must match exactly; only the last may differ through padding.
  for (size_t i = 0; i + 1 < x.extents.size(); ++i) {
    if (!same_extent(x.extents[i], output.extents[i])) return mismatch();
  }
  // All inputs, not just the first, must be F16 and row-major.
  for (const TensorStorage& input : inputs) {
    if (input.format.precision.kind != Precision::Kind::F16 || !input.format.layout.order.is_row_major()) {
      return mismatch();
    }
  }
  // Multiplies the physical spans with saturation, so an overflowing product ends up above the
  // uint32 limit and is reported. For example, extents of 8 and 40 give 320 elements and 320 / 40
  // = 8 rows.
  uint64_t elements = 1;
  for (const ShardExtent& e : x.extents) {
    elements = vyr_support::saturating_mul<uint64_t>(elements, vyr_support::saturating_sub(e.physical_end, e.start));
  }
  if (elements > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(KernelError::element_count_overflow());
  }
  // The scale is checked only after all shape checks, so a bad shape reports a mismatch even when
  // the scale is also out of range.
  if (scale < -32 || scale > 31) return std::unexpected(KernelError::fp8_scale(scale));
  // Casting the scale through int32 keeps its two's-complement bits, so -3 becomes 0xFFFFFFFD. The
  // last word is 1 for amp-left order and 0 for row-major.
  return std::array<uint32_t, 4>{static_cast<uint32_t>(elements / width), width,
                                 static_cast<uint32_t>(int32_t{scale}), amp_left ? 1u : 0u};
}

KernelResult<uint32_t> f16_row_width(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                                     const TensorStorage& output) {
  // A non-F16 output reports the operation kind as unavailable rather than as a mismatch.
  if (output.format.precision.kind != Precision::Kind::F16) {
    return std::unexpected(KernelError::unavailable(kind));
  }
  if (output.extents.empty()) return mismatch();
  const ShardExtent& last = output.extents.back();
  // Uses the logical width. The saturating subtraction turns an inverted extent into 0, which the
  // next check rejects along with odd widths.
  const uint32_t width = vyr_support::saturating_sub(last.logical_end, last.start);
  if (width == 0 || width % 2 != 0) return mismatch();
  if (!output.format.layout.order.is_row_major()) return mismatch();
  // Only the inputs' precision is checked here, not their layout.
  for (const TensorStorage& input : inputs) {
    if (input.format.precision.kind != Precision::Kind::F16) return mismatch();
  }
  return width;
}

}  // namespace vyr_codegen::kernel::binding
